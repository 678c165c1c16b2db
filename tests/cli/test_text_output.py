"""The native text writer (_tracks.TextOutput): BGZF members at fixed text
offsets, byte for byte what the scanner's former writer made (libdeflate's
level 1 through the deflate package, framed here), however the text comes
in and on any number of threads; plain text as it came; into a file (at
offsets) and into a pipe (in order); a reader that went away is a
BrokenPipeError."""

import os
import struct
import tempfile
import threading
import zlib

import deflate
import pytest

from keldra_cli._tracks import TextOutput

BLOCK = 0xFF00
EOF_MEMBER = bytes.fromhex("1f8b08040000000000ff0600424302001b0003000000000000000000")


def reference_bgzf(text: bytes) -> bytes:
    out = bytearray()
    for at in range(0, len(text), BLOCK):
        piece = text[at:at + BLOCK]
        body = deflate.deflate_compress(piece, 1)
        out += bytes.fromhex("1f8b08040000000000ff060042430200")
        out += struct.pack("<H", 16 + 2 + len(body) + 8 - 1) + body
        out += struct.pack("<II", zlib.crc32(piece), len(piece))
    return bytes(out) + EOF_MEMBER


def text_of(size: int) -> bytes:
    rows = b"".join(b"chr%d\t%d\t%d\t%.6g\n" % (i % 3, i, i + 1, (i * 7919 % 1000) / 7.0)
                    for i in range(size // 20 + 1))
    return rows[:size]


def pieces(text: bytes, sizes):
    at, number = 0, 0
    while at < len(text):
        size = sizes[number % len(sizes)]
        yield text[at:at + size]
        at, number = at + size, number + 1


def into_file(text, threads, bgzf, sizes):
    with tempfile.TemporaryFile() as file:
        out = TextOutput(file.fileno(), threads, bgzf)
        for piece in pieces(text, sizes):
            out.write(piece)
        out.finish()
        file.seek(0)
        return file.read()


def into_pipe(text, threads, bgzf, sizes):
    read, write = os.pipe()
    got = []
    reader = threading.Thread(target=lambda: got.append(b"".join(iter(
        lambda: os.read(read, 1 << 16), b""))))
    reader.start()
    try:
        out = TextOutput(write, threads, bgzf)
        for piece in pieces(text, sizes):
            out.write(piece)
        out.finish()
    finally:
        os.close(write)
        reader.join()
        os.close(read)
    return got[0]


@pytest.mark.parametrize("size", [0, 1, BLOCK, 5 * BLOCK + 17, 9_000_000])
def test_bgzf_and_plain_text_as_the_reference_gives(size):
    text = text_of(size)
    want = reference_bgzf(text)
    for sink, threads, sizes in [(into_file, 1, [size or 1]), (into_file, 6, [1, 70_001, 3]),
                                 (into_pipe, 3, [BLOCK + 1, 999])]:
        assert sink(text, threads, True, sizes) == want, (sink.__name__, threads)
        assert sink(text, threads, False, sizes) == text, (sink.__name__, threads)


def test_a_reader_that_went_away_is_a_broken_pipe():
    read, write = os.pipe()
    os.close(read)
    out = TextOutput(write, 2, False)
    try:
        out.write(b"x" * (1 << 20))
        with pytest.raises(BrokenPipeError):
            out.flush()
        with pytest.raises(BrokenPipeError):
            out.write(b"more")  # the failure stays
        with pytest.raises(BrokenPipeError):
            out.finish()
    finally:
        os.close(write)
