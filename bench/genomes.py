"""The real genomes the benchmarks run on: Klebsiella chromosomes and plasmids
from Debian's kleborate-examples, fetched by fetch_genomes.sh into build/data."""

from __future__ import annotations

import os
import subprocess

HERE = os.path.dirname(os.path.abspath(__file__))
GENOMES = ("Klebs_HS11286", "MGH78578", "Klebs_Kp1084", "NTUH-K2044")


def fetch_genome(genome: str) -> str:
    """Path of the genome's FASTA, fetched on first use."""
    script = os.path.join(HERE, "fetch_genomes.sh")
    folder = subprocess.run(["bash", script], check=True, capture_output=True,
                            text=True).stdout.strip()
    return os.path.join(HERE, "..", folder, f"{genome}.fna")
