"""Command-line tools around the keldra module: `keldra scan` scores FASTA files."""
