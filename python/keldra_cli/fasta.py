"""Input files read as bytes, records normalised for the scorer.

FASTA is read here; GenBank, EMBL and GFF3 with a ##FASTA section are read
by flatfile.py from the same blocks, and inputs.read_records tells the
forms apart by their first line.

The compression is told by the first bytes, not by the name, so a file or
standard input may be plain, gzip (BGZF included), xz or bzip2; Python's
own gzip, lzma and bz2 modules decompress. Anything else that is not text
is refused with what it looks like. Lines may end in LF, CRLF or CR.

Every byte of a record counts: a header line's first word is the record
name (bytes, as written); the rest of the header is its description; all
else up to the next line starting with '>' is sequence, where whitespace is
ignored and any byte that is not a base is an error naming the position.
"""

from __future__ import annotations

import bz2
import errno
import gzip
import io
import lzma
import os
import stat
import sys
import zlib
from collections import Counter
from dataclasses import dataclass, field
from typing import BinaryIO, Callable, Iterator

# The letters the module scores, in either case; the reader gives them upper-case.
BASES = b"ACGTN"
# Ambiguity codes (and U) are scored as N unless the user asks for strictness.
AMBIGUITY_CODES = b"RYKMSWBDHVU"
# Whitespace inside sequence lines is not sequence; CR became LF on reading.
WHITESPACE = b" \t\n\v\f"
BLOCK = 1 << 20

_INVALID = 0
_AMBIGUOUS = 1


def _make_table() -> bytes:
    table = bytearray([_INVALID]) * 256
    for base in BASES:
        table[base] = base
        table[base + 32] = base  # lower case
    for code in AMBIGUITY_CODES:
        table[code] = _AMBIGUOUS
        table[code + 32] = _AMBIGUOUS
    return bytes(table)


_TABLE = _make_table()

COMPRESSIONS = {"gzip": b"\x1f\x8b", "xz": b"\xfd7zXZ\x00", "bzip2": b"BZh"}
# The last 28 bytes of every complete BGZF file: an empty block.
BGZF_EOF = bytes.fromhex("1f8b08040000000000ff0600424302001b0003000000000000000000")
# What a file that is not FASTA text most likely is, by its first bytes.
SIGNATURES = (
    (b"\x28\xb5\x2f\xfd", "zstd-compressed data (decompress it first: zstd -d)"),
    (b"\x89PNG\r\n\x1a\n", "a PNG image"),
    (b"\xff\xd8\xff", "a JPEG image"),
    (b"GIF8", "a GIF image"),
    (b"%PDF", "a PDF document"),
    (b"PK\x03\x04", "a zip archive (unpack it first)"),
    (b"\x7fELF", "an executable program"),
    (b"BAM\x01", "a BAM file"),
    (b"CRAM", "a CRAM file"),
    (b"\x00\x00\xfe\xff", "UTF-32 text (save it as ASCII or UTF-8)"),
    (b"\xff\xfe\x00\x00", "UTF-32 text (save it as ASCII or UTF-8)"),  # before UTF-16's
    (b"\xff\xfe", "UTF-16 text (save it as ASCII or UTF-8)"),
    (b"\xfe\xff", "UTF-16 text (save it as ASCII or UTF-8)"),
)
UTF8_BOM = b"\xef\xbb\xbf"
# Control bytes that text does not hold (whitespace and escape excluded).
CONTROL_BYTES = bytes(c for c in range(32) if c not in b"\t\n\v\f\r\x1b")


class InputError(OSError):
    """A problem with an input file, worded for the user (str() is the
    message). An OSError, as a file that cannot be read is; a missing file,
    a folder and a file without read permission raise the matching
    subclasses of FileNotFoundError, IsADirectoryError and PermissionError."""


class MissingInputError(InputError, FileNotFoundError):
    pass


class InputIsADirectoryError(InputError, IsADirectoryError):
    pass


class InputPermissionError(InputError, PermissionError):
    pass


def _unreadable(label: str, error: OSError) -> InputError:
    """The InputError for an OSError met while opening or reading `label`."""
    if isinstance(error, FileNotFoundError):
        kind, reason = MissingInputError, "no such file"
    else:
        kind = (InputIsADirectoryError if isinstance(error, IsADirectoryError) else
                InputPermissionError if isinstance(error, PermissionError) else InputError)
        from .output import reason as os_reason

        reason = os_reason(error)
    failure = kind(f"{label}: cannot read: {reason}")
    failure.errno = error.errno
    return failure


def display_name(name: bytes | str) -> str:
    """A record name for messages: UTF-8 as is, other bytes as \\xNN."""
    text = name.decode("utf-8", "backslashreplace") if isinstance(name, bytes) else name
    if text.isprintable():
        return text
    return "".join(c if c.isprintable() else repr(c)[1:-1] for c in text)


@dataclass
class Record:
    """One record after normalisation; `sequence` is only A C G T N: bytes,
    or for a record read where the scan asks (fasta_native.FileBases: one
    streamed, or one read through an index) an object that serves them.
    `input`: the number of the scan's input it was read from. `circular`:
    the topology its file gives (GenBank, EMBL, GFF3), None where it gives
    none (FASTA). `description`: the FASTA header after the name."""

    name: bytes
    sequence: bytes
    ambiguity: Counter = field(default_factory=Counter)
    input: int = 0
    circular: bool | None = None
    description: bytes = b""


def _describe_byte(value: int) -> str:
    if 0x21 <= value < 0x7F:
        return f"'{chr(value)}' (byte {value})"
    return f"byte {value}"


def normalise(raw: bytes, *, strict: bool, label: str, name: bytes,
              offset: int = 0) -> tuple[bytes, Counter]:
    """Return the sequence as upper-case ACGTN bytes and the ambiguity counts.

    Error messages start "LABEL: record 'NAME'" (the name made displayable
    only then: it costs microseconds per record). Positions in messages are
    1-based and count bases, not whitespace; `offset`: the bases of the
    record before `raw`.
    """
    mapped = raw.translate(_TABLE, WHITESPACE)
    bad = mapped.find(_INVALID)
    counts: Counter = Counter()
    marked = mapped.count(_AMBIGUOUS)
    if bad < 0 and marked == 0:
        return mapped, counts
    stripped = raw.translate(None, WHITESPACE)
    if bad >= 0:
        raise invalid_base(label, name, offset + bad, stripped[bad])
    if strict:
        first = mapped.find(_AMBIGUOUS)
        raise rejected_code(label, name, offset + first, stripped[first])
    upper = stripped.upper()
    for code in AMBIGUITY_CODES:
        number = upper.count(code)
        if number:
            counts[chr(code)] = number
    return mapped.replace(bytes([_AMBIGUOUS]), b"N"), counts


def invalid_base(label: str, name: bytes, position: int, byte: int) -> InputError:
    """The error for `byte`, no base, at 0-based `position` of record `name`."""
    return InputError(
        f"{label}: record '{display_name(name)}', position {position + 1} (1-based): "
        f"invalid character {_describe_byte(byte)}; allowed are A C G T N, "
        f"the ambiguity codes {' '.join(chr(c) for c in AMBIGUITY_CODES)} "
        "(either case) and whitespace")


def rejected_code(label: str, name: bytes, position: int, byte: int) -> InputError:
    """The error for an ambiguity code where --iupac error refuses them."""
    return InputError(f"{label}: record '{display_name(name)}', position {position + 1} "
                      f"(1-based): ambiguity code '{chr(byte)}' rejected by --iupac error")


class _Rejoined(io.RawIOBase):
    """The bytes already read to tell the format, then the rest of the
    source; remembers the last bytes read, to check a BGZF file's end."""

    def __init__(self, head: bytes, source: BinaryIO):
        self.head = head
        self.source = source
        self.tail = b""

    def readable(self) -> bool:
        return True

    def readinto(self, buffer) -> int:
        if self.head:
            count = min(len(buffer), len(self.head))
            buffer[:count] = self.head[:count]
            self.head = self.head[count:]
        else:
            data = self.source.read(len(buffer))
            count = len(data)
            buffer[:count] = data
        if count:
            keep = len(BGZF_EOF)
            self.tail = (self.tail + bytes(buffer[max(0, count - keep):count]))[-keep:]
        return count


def _read_fully(source: BinaryIO, size: int) -> bytes:
    data = b""
    while len(data) < size:
        more = source.read(size - len(data))
        if not more:
            break
        data += more
    return data


def _not_fasta(head: bytes) -> str | None:
    """What non-text data looks like, or None for anything that may be text."""
    for signature, what in SIGNATURES:
        if head.startswith(signature):
            return what
    for kind, signature in COMPRESSIONS.items():
        if head.startswith(signature):
            return f"{kind}-compressed data inside a compressed file"
    if len(head) > 262 and head[257:262] == b"ustar":
        return "a tar archive (unpack it first)"
    sample = head[:4096]
    odd, even = sample[1:40:2].count(0), sample[0:40:2].count(0)
    if (odd > 15 and even < 3) or (even > 15 and odd < 3):  # ASCII as UTF-16
        return "UTF-16 text (save it as ASCII or UTF-8)"
    if sample[:1] == b">":
        return None  # FASTA; a stray byte in it is reported with its position
    controls = len(sample) - len(sample.translate(None, CONTROL_BYTES))
    if controls * 100 > len(sample):
        return "binary data"
    return None


# Decompressors by format; the benchmark swaps in others.
OPENERS: dict[str, Callable[[BinaryIO], BinaryIO]] = {
    "gzip": lambda raw: gzip.GzipFile(fileobj=raw, mode="rb"),
    "xz": lambda raw: lzma.LZMAFile(raw),
    "bzip2": lambda raw: bz2.BZ2File(raw),
}


def _blocks(path: str, label: str) -> Iterator[bytes]:
    """Decompressed bytes of one input in blocks, CR already turned into LF."""
    return lf_blocks(raw_blocks(path, label))


def lf_blocks(blocks: Iterator[bytes]) -> Iterator[bytes]:
    """`blocks` without a byte-order mark at their start, CR turned into LF."""
    first, cr = True, False
    for block in blocks:
        if first:
            first = False
            if block.startswith(UTF8_BOM):
                block = block[len(UTF8_BOM):]
        if cr and block.startswith(b"\n"):  # a CRLF cut between blocks
            block = block[1:]
        cr = block.endswith(b"\r")
        if cr or b"\r" in block:
            block = block.replace(b"\r\n", b"\n").replace(b"\r", b"\n")
        yield block


def raw_blocks(path: str, label: str,
               on_bgzf: Callable[[object], None] | None = None) -> Iterator[bytes]:
    """Decompressed bytes of one input in blocks, as they are (a plain
    file's blocks are its bytes); the first is checked to be text.
    `on_bgzf`: given the bgzf_reader.ParallelBgzf of a BGZF file."""
    if path == "-":
        from .process import closed_streams

        if 0 in closed_streams or sys.stdin is None:
            raise InputError(f"{label}: cannot read: standard input is closed")
        source = sys.stdin.buffer
    else:
        try:
            info = os.stat(path)
            if stat.S_ISDIR(info.st_mode):
                raise IsADirectoryError(errno.EISDIR, "Is a directory")
            source = open(path, "rb")
        except OSError as error:
            raise _unreadable(label, error) from None
    try:
        try:
            head = _read_fully(source, 18)
            kind = next((k for k, s in COMPRESSIONS.items() if head.startswith(s)), None)
            # BGZF marks its blocks with an extra field 'BC'; a complete file
            # ends in an empty block, so a cut between blocks shows too.
            bgzf = kind == "gzip" and head[3] & 4 and head[12:14] == b"BC"
            _check_ending(source, "bgzf" if bgzf else kind, label)
            if kind:
                raw = _Rejoined(head, source)
                if bgzf:
                    from .bgzf_reader import ParallelBgzf

                    stream, block = ParallelBgzf(raw), b""
                    if on_bgzf is not None:
                        on_bgzf(stream)
                else:
                    stream, block = OPENERS[kind](raw), b""
            else:
                stream, block = source, head
            first = True
            while True:
                block = block + stream.read(BLOCK) if first else stream.read(BLOCK)
                if not block:
                    break
                if first:
                    first = False
                    text = block[len(UTF8_BOM):] if block.startswith(UTF8_BOM) else block
                    what = _not_fasta(text)
                    if what is not None:
                        raise InputError(f"{label}: not a FASTA file: it looks like {what}")
                yield block
            if bgzf and raw.tail != BGZF_EOF:  # read from a pipe: known only now
                raise InputError(_NO_BGZF_EOF.format(label))
        except InputError:
            raise
        except EOFError:
            raise InputError(f"{label}: truncated {kind} file: the data end before "
                             "the compressed stream does") from None
        except (zlib.error, lzma.LZMAError) as error:
            raise InputError(f"{label}: corrupt {kind} file ({error})") from None
        except OSError as error:
            if error.errno is None and kind is not None:  # the decompressor's own
                raise InputError(f"{label}: corrupt {kind} file ({error})") from None
            raise _unreadable(label, error) from None
    finally:
        if source is not sys.stdin.buffer:
            source.close()


_NO_BGZF_EOF = "{}: truncated BGZF file: its end-of-file block is missing"


def _check_ending(source: BinaryIO, kind: str | None, label: str) -> None:
    """Refuse a cut BGZF or xz file before its rows are scanned, where the
    end of the file can be read first (a regular file, not a pipe)."""
    if kind not in ("bgzf", "xz"):
        return
    try:
        descriptor = source.fileno()
        info = os.fstat(descriptor)
        if not stat.S_ISREG(info.st_mode):
            return
        ending = os.pread(descriptor, len(BGZF_EOF), max(0, info.st_size - len(BGZF_EOF)))
    except (OSError, ValueError, io.UnsupportedOperation):
        return
    if kind == "bgzf" and ending != BGZF_EOF:
        raise InputError(_NO_BGZF_EOF.format(label))
    # An xz stream ends in a footer whose last bytes are 'YZ' (zero padding may follow).
    if kind == "xz" and not ending.rstrip(b"\0").endswith(b"YZ"):
        raise InputError(f"{label}: truncated xz file: the data end before the "
                         "compressed stream does")


def _records(blocks: Iterator[bytes], label: str,
             lines_before: int = 0) -> Iterator[tuple[bytes, bytes]]:
    """(header line without '>', raw sequence bytes) of each record;
    `lines_before`: the lines of the file before these blocks."""
    header: bytes | None = None  # of the record being read
    partial: bytearray | None = None  # a header line not ended yet
    pieces: list[bytes] = []
    line_start = True
    # lines before the first record: blank ones, and those before the blocks
    for block in blocks:
        pos, size = 0, len(block)
        while pos < size:
            if partial is not None:
                end = block.find(b"\n", pos)
                if end < 0:
                    partial += block[pos:]
                    break
                partial += block[pos:end]
                if header is not None:
                    yield header, b"".join(pieces)
                header, partial, pieces = bytes(partial), None, []
                pos = end + 1
                line_start = True
                continue
            if line_start and block[pos] == 0x3E:  # '>'
                partial = bytearray()
                pos += 1
                continue
            mark = _next_header(block, pos)
            stop = size if mark < 0 else mark + 1
            piece = block[pos:stop] if pos or stop < size else block
            if header is None:
                text = piece.lstrip()
                if text:
                    line = lines_before + piece[:len(piece) - len(text)].count(b"\n") + 1
                    raise InputError(_before_first_record(label, line, text))
                lines_before += piece.count(b"\n")
            else:
                pieces.append(piece)
            pos = stop
            line_start = mark >= 0
        line_start = block.endswith(b"\n")
    if partial is not None:
        if header is not None:
            yield header, b"".join(pieces)
        header, pieces = bytes(partial), []
    if header is not None:
        yield header, b"".join(pieces)


def _next_header(block: bytes, pos: int) -> int:
    """Index of the newline before the next '>' that starts a line, or -1."""
    # '>' alone is found by memchr, far faster than a two-byte search.
    mark = block.find(b">", pos)
    while mark == 0 or (mark > 0 and block[mark - 1] != 0x0A):
        mark = block.find(b">", mark + 1)
    return mark - 1 if mark > 0 else -1


def _before_first_record(label: str, line: int, text: bytes) -> str:
    if line == 1 and text[:1] == b"@":
        return (f"{label}: looks like FASTQ (records start with '@'); "
                "keldra scan reads FASTA")
    return (f"{label}: line {line}: text before the first record "
            "(a FASTA record starts with '>' and its name)")
