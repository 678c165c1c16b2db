"""The annotator's process: reads a gene model file and answers what the
command asks of it: the merged calls its writers send, the summary's
enrichment (enrichment.py) and the report's gene views (gene_views.py).
gene_models.Annotator forks it from a command still on one thread,
else starts it as `python -S -c "...; from keldra_cli.annotator import
serve; serve()"`.

Apart from genes.py (reading) and annotate.py (the answers), so that
neither of them imports the other: the answers need the genes' layout,
the process needs both.
"""

from __future__ import annotations

from .genes import GeneError, read_beside_numpy


def serve(source: int = 0, sink: int = 1) -> None:
    """The annotator's process (gene_models.Annotator), on file descriptors
    `source` and `sink` (standard input and output): the models' file from
    the first message, their reaches from the second, then requests (kind, channel, what), each answered as
    (channel, answer(index, kind, what)). Requests of rows that have come
    together are answered together: one pass over the index for all."""
    import os
    import pickle
    import select
    import signal

    for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGPIPE):
        signal.signal(number, signal.SIG_DFL)  # the command says what stopped it
    # Its own writer: a forked process's sys.stdout holds the command's text.
    out = os.fdopen(sink, "wb", closefd=False)

    def read(size: int) -> bytes:
        # Unbuffered, so that select() sees every request still waiting.
        data = b""
        while len(data) < size:
            piece = os.read(source, size - len(data))
            if not piece:
                break
            data += piece
        return data

    def receive():
        size = read(8)
        if len(size) != 8:
            return None
        return pickle.loads(read(int.from_bytes(size, "little")))

    def send(value):
        data = pickle.dumps(value, pickle.HIGHEST_PROTOCOL)
        out.write(len(data).to_bytes(8, "little") + data)
        out.flush()

    # The file first, read while the command goes on; then the reaches.
    path, label = receive()
    failed = None
    try:
        genes = read_beside_numpy(path, label)
    except GeneError as error:
        failed = str(error)
    except MemoryError:
        failed = f"{label}: out of memory"
    reaches = receive()
    if reaches is None:  # the command ended first
        return
    try:
        if failed is not None:
            raise GeneError(failed)
        # Only now: annotate.py imports NumPy, which the reading overlaps.
        from .annotate import GeneIndex

        index = GeneIndex(genes, *reaches)
    except (GeneError, OverflowError) as error:
        send(str(error))
        return
    except MemoryError:
        send(f"{label}: out of memory")
        return
    send(None)
    asked = receive()
    while asked is not None:
        rows = []
        while asked is not None and asked[0] == "rows":
            rows.append(asked)
            if not select.select([source], [], [], 0)[0]:
                asked = False  # none waiting: answer these
                break
            asked = receive()
        if rows:
            every = answer(index, "rows", [chunk for _, _, chunks in rows for chunk in chunks])
            at = 0
            for _, channel, chunks in rows:
                send((channel, every[at:at + len(chunks)]))
                at += len(chunks)
        if asked is False:
            asked = receive()
        elif asked is not None:
            kind, channel, what = asked
            send((channel, answer(index, kind, what)))
            asked = receive()
    out.flush()
    os._exit(0)  # the models need no tearing down


def answer(index, kind: str, what):
    """A request of the models: "rows", a list of annotate.annotate_rows'
    chunks; "enrichment", the records of enrichment.enrichment_of;
    "views", the report's views of gene_views.views_of."""
    if kind == "rows":
        from .annotate import annotate_rows

        return annotate_rows(index, what)
    if kind == "enrichment":
        from .enrichment import enrichment_of

        return enrichment_of(index, what)
    from .gene_views import views_of

    return views_of(index, what)
