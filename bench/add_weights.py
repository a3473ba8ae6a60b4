#!/usr/bin/env python3
"""A copy of a triples file with a seeded weight appended to every line as a
4th field, for `--weights-column 4`.

The weights are log-normal (mu 0, sigma 1, NumPy's PCG64 from the seed),
written with 6 significant digits; about one line in 50 weighs 0, so
weighted runs meet zero weights and nodes whose edges all weigh 0. The same
arguments always give the same bytes. An existing output file is reused,
never overwritten.

    python bench/add_weights.py bench/data/kg-10M-s1.tsv            # bench/data/kg-10M-s1-w1.tsv
    python bench/add_weights.py FILE --out OTHER.tsv --seed 2
"""

from __future__ import annotations

import argparse
import pathlib
import sys

import numpy as np

ZERO_SHARE = 0.02
CHUNK = 1 << 24  # bytes read at a time


def write_weighted(source: pathlib.Path, target: pathlib.Path, seed: int) -> int:
    """Writes `target` (which must not exist) from `source`; the lines written."""
    rng = np.random.default_rng(seed)
    lines = 0
    with open(source, "rb") as inp, open(target, "xb") as out:
        rest = b""
        while True:
            chunk = inp.read(CHUNK)
            text = rest + chunk
            if not chunk:
                parts, rest = ([text] if text else []), b""
            else:
                parts = text.split(b"\n")
                rest = parts.pop()
            if parts:
                weights = rng.lognormal(0.0, 1.0, len(parts))
                weights[rng.random(len(parts)) < ZERO_SHARE] = 0.0
                fields = [f"{w:.6g}".encode() for w in weights]
                out.write(b"".join(line.rstrip(b"\r") + b"\t" + w + b"\n" for line, w in zip(parts, fields)))
                lines += len(parts)
            if not chunk:
                return lines


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("source", type=pathlib.Path)
    parser.add_argument("--out", type=pathlib.Path, help="default: SOURCE's name with -wSEED before .tsv")
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    target = args.out or args.source.with_name(f"{args.source.stem}-w{args.seed}{args.source.suffix}")
    if target.exists():
        print(f"{target}: exists, reused", file=sys.stderr)
    else:
        partial = target.with_name(target.name + ".partial")
        lines = write_weighted(args.source, partial, args.seed)
        partial.rename(target)
        print(f"{target}: {lines} lines", file=sys.stderr)
    print(target)
    return 0


if __name__ == "__main__":
    sys.exit(main())
