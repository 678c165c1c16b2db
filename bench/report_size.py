"""The --report page's size for inputs from one plasmid to 200,000 records,
at --report-top 50 and 1000 (its cap), every position reported or not, and
with gene models (--genes: a generated GFF3 of a gene every 1.2 kb, three
exons each): the page and what takes it (igv.js, the calls' views, the
genome-wide views, the tables with their downloads). The page is meant to
stay under 8 MB whatever the input.

    python bench/report_size.py            # every input
    python bench/report_size.py --quick    # the inputs of up to 5 Mb

Synthetic inputs are random bases with a (GC)n repeat every few kb, made
with a fixed seed; the bundled examples are read as they are. --report
needs igv-notebook (pip install igv-notebook).
"""

from __future__ import annotations

import argparse
import json
import os
import random
import re
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
EXAMPLES = os.path.join(os.path.dirname(HERE), "examples")
LIMIT_MB = 8.0


def keldra_command() -> list[str]:
    script = os.path.join(os.path.dirname(sys.executable), "keldra")
    return [script] if os.access(script, os.X_OK) else [sys.executable, "-m", "keldra_cli"]


def synthetic(path: str, records: int, length: int, description: str, seed: int = 7) -> None:
    """`records` records of `length` random bases, a (GC)n repeat of 8 to 20
    dinucleotides about every 3 kb (at least one per record)."""
    rng = random.Random(seed)
    with open(path, "w") as out:
        for number in range(records):
            bases = rng.choices("ACGT", k=length)
            for _ in range(max(1, length // 3000)):
                repeat = "GC" * rng.randint(8, 20)
                at = rng.randrange(max(1, length - len(repeat)))
                bases[at:at + len(repeat)] = repeat[:length - at]
            text = "".join(bases)
            out.write(f">contig_{number + 1:06d} {description}\n")
            out.write("\n".join(text[i:i + 80] for i in range(0, len(text), 80)) + "\n")


def gene_models(path: str, records: int, length: int) -> None:
    """A GFF3 of a gene every 1.2 kb of each record (at least one), its
    mRNA of three exons with a CDS, strands alternating."""
    with open(path, "w") as out:
        out.write("##gff-version 3\n")
        for number in range(records):
            seqid = f"contig_{number + 1:06d}"
            for at in range(0, max(1, length - 1_000), 1_200):
                end = min(length, at + 1_000)
                strand = "+-"[(at // 1_200) % 2]
                gene = f"{seqid}_g{at}"
                out.write(f"{seqid}\tb\tgene\t{at + 1}\t{end}\t.\t{strand}\t.\tID={gene};"
                          f"Name=G{at}\n{seqid}\tb\tmRNA\t{at + 1}\t{end}\t.\t{strand}\t.\t"
                          f"ID={gene}.t;Parent={gene}\n")
                third = (end - at) // 3
                for k in range(3):
                    first, last = at + k * third, at + k * third + third // 2
                    out.write(f"{seqid}\tb\texon\t{first + 1}\t{last}\t.\t{strand}\t.\t"
                              f"Parent={gene}.t\n{seqid}\tb\tCDS\t{first + 1}\t{last}\t.\t"
                              f"{strand}\t0\tParent={gene}.t\n")


# (name, records, bases each or an example file, --threshold, slow, --genes)
INPUTS = [
    ("pKPHS4 plasmid", 1, "pKPHS4.fa", "0", False, False),
    ("lambda phage", 1, "lambda_virus.fa", "0", False, False),
    ("5 Mb chromosome", 1, 5_000_000, "0", False, False),
    ("5 Mb chromosome", 1, 5_000_000, "500", False, False),
    ("5 Mb chromosome, genes", 1, 5_000_000, "500", False, True),
    ("20,000 contigs of 1 kb", 20_000, 1_000, "0", False, False),
    ("20,000 contigs of 1 kb", 20_000, 1_000, "500", False, False),
    ("20,000 of 1 kb, genes", 20_000, 1_000, "0", False, True),
    ("200,000 contigs of 300 b", 200_000, 300, "0", True, False),
]
TOPS = (50, 1000)


def parts(text: str) -> dict[str, float]:
    """MB of the page's parts."""
    data = json.loads(re.search(r'<script id="report-data" type="application/json">(.*?)'
                                r"</script>", text, re.S).group(1))
    sizes = {"igv.js": len(max(re.findall(r"<script>(.*?)</script>", text, re.S), key=len)),
             "views": len(json.dumps(data["views"], separators=(",", ":"))),
             "genome": len(json.dumps(data["overviews"], separators=(",", ":"))),
             "tables": sum(len(t) for t in re.findall(r"<table.*?</table>", text, re.S)) +
             sum(len(a) for a in re.findall(r"<a download.*?</a>", text, re.S))}
    return {key: value / 1e6 for key, value in sizes.items()}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="leave out the slow inputs")
    args = parser.parse_args()
    rows = []
    with tempfile.TemporaryDirectory() as folder:
        for name, records, size, threshold, slow, genes in INPUTS:
            if slow and args.quick:
                continue
            if isinstance(size, str):
                fasta = os.path.join(EXAMPLES, size)
            else:
                fasta = os.path.join(folder, f"{records}x{size}.fa")
                if not os.path.exists(fasta):
                    synthetic(fasta, records, size, "synthetic contig of random bases with "
                              "(GC)n repeats, made for bench/report_size.py")
            annotation = []
            if genes:
                models = os.path.join(folder, f"{records}x{size}.gff3")
                if not os.path.exists(models):
                    gene_models(models, records, size)
                annotation = ["-f", "regions", "--genes", models]
            for top in TOPS:
                page = os.path.join(folder, "page.html")
                started = time.perf_counter()
                ring = ["--circular"] if size == "pKPHS4.fa" else []
                subprocess.run(keldra_command() + [
                    "scan", fasta, "--threshold", threshold, *ring, "-q", *annotation,
                    "-o", os.path.join(folder, "t.bed"), "--report", page,
                    "--report-top", str(top)], check=True)
                seconds = time.perf_counter() - started
                with open(page, encoding="utf-8") as handle:
                    text = handle.read()
                calls = int(re.search(r"The (\d+) calls", text)[1]) if "calls with" in text else 0
                rows.append((name, threshold, top, calls, os.path.getsize(page) / 1e6,
                             parts(text), seconds))
    print(f"{'input':<26} {'threshold':>9} {'top':>5} {'calls':>6} {'page MB':>8} "
          f"{'igv.js':>7} {'views':>7} {'genome':>7} {'tables':>7} {'seconds':>8}")
    for name, threshold, top, calls, size, sizes, seconds in rows:
        mark = "" if size <= LIMIT_MB else f"  over {LIMIT_MB:g} MB"
        print(f"{name:<26} {threshold:>9} {top:>5} {calls:>6} {size:8.2f} "
              f"{sizes['igv.js']:7.2f} {sizes['views']:7.2f} {sizes['genome']:7.2f} "
              f"{sizes['tables']:7.2f} {seconds:8.1f}{mark}")


if __name__ == "__main__":
    main()
