#!/usr/bin/env python3
"""Seeded synthetic triples files for the benchmarks.

Three shapes, each a tab-separated head/relation/tail file with LF endings:

- ``kg``: a knowledge-graph-like file. Both ends of every edge are drawn
  from a mix of a uniform and a log-uniform (Zipf-like, exponent 1) law over
  the entities, so the degrees are heavy-tailed: a few hubs hold 10^5 to
  10^6 edges in the 1M and 10M files. About 1,000 relation labels, also
  drawn with a skew. Entity labels are 6 to 40 bytes, about 3% of them
  with non-ASCII characters.
- ``star``: one hub joined to every other node, one edge each: the hub has
  as many edges as the file has lines.
- ``sparse``: the same number of lines over half as many nodes, ends drawn
  uniformly: every node has a handful of edges.

The same arguments always give the same bytes. Output goes to bench/data/
(never committed); an existing file is reused.

    python bench/gen_synthetic.py 1M            # bench/data/kg-1M-s1.tsv
    python bench/gen_synthetic.py 10M --seed 2
    python bench/gen_synthetic.py 1M --shape star
"""

from __future__ import annotations

import argparse
import json
import os
import pathlib
import sys

import numpy as np

DATA_DIR = pathlib.Path(__file__).resolve().parent / "data"

RELATIONS = 1000
ZIPF_SHARE = 0.9  # share of edge ends drawn from the skewed law
NON_ASCII_SHARE = 0.03
ALPHABET = np.frombuffer(b"abcdefghijklmnopqrstuvwxyz0123456789_-.", dtype=np.uint8)
NON_ASCII = ["é", "ü", "ø", "ß", "ñ", "Ω", "ж", "日本", "東京", "ก", "🙂", "ç", "ā"]
CHUNK = 1_000_000


def parse_size(text: str) -> int:
    """'1M' -> 1000000, '250k' -> 250000, '12345' -> 12345."""
    t = text.strip().lower().replace("_", "")
    scale = {"k": 1_000, "m": 1_000_000, "g": 1_000_000_000}.get(t[-1:], 1)
    number = t[:-1] if scale != 1 else t
    return int(float(number) * scale)


def size_name(n: int) -> str:
    for unit, scale in (("M", 1_000_000), ("k", 1_000)):
        if n % scale == 0:
            return f"{n // scale}{unit}"
    return str(n)


def base36(n: int) -> str:
    digits = "0123456789abcdefghijklmnopqrstuvwxyz"
    out = ""
    while True:
        n, r = divmod(n, 36)
        out = digits[r] + out
        if n == 0:
            return out


def entity_labels(count: int, rng: np.random.Generator) -> list[bytes]:
    """Distinct labels of 6 to 40 bytes: filler characters, then the entity's
    number in base 36 (which makes them distinct); some with non-ASCII."""
    lengths = rng.integers(6, 41, size=count)
    filler = rng.choice(ALPHABET, size=(count, 40))
    non_ascii = rng.random(count) < NON_ASCII_SHARE
    pick = rng.integers(0, len(NON_ASCII), size=count)
    labels = []
    for i in range(count):
        tail = "." + base36(i)
        length = int(lengths[i])
        if non_ascii[i]:
            extra = NON_ASCII[pick[i]].encode()
            head = filler[i, : max(0, length - len(tail) - len(extra))].tobytes() + extra
        else:
            head = filler[i, : max(0, length - len(tail))].tobytes()
        labels.append(head + tail.encode())
    return labels


def relation_labels(rng: np.random.Generator) -> list[bytes]:
    words = ["has", "part", "of", "located", "in", "member", "related", "to", "type",
             "derived", "from", "born", "works", "for", "cites", "similar"]
    out = []
    for i in range(RELATIONS):
        parts = rng.choice(words, size=int(rng.integers(1, 4)))
        out.append(("/r/" + "_".join(parts) + "." + base36(i)).encode())
    return out


def skewed(rng: np.random.Generator, n: int, size: int) -> np.ndarray:
    """Ranks 0 .. n-1 with P(rank k) about proportional to 1/(k+1)."""
    ranks = np.floor(np.exp(rng.random(size) * np.log(n + 1.0))) - 1
    return np.minimum(ranks.astype(np.int64), n - 1)


def write_lines(out, heads, relations, tails, ent, rel) -> None:
    out.write(b"".join(ent[h] + b"\t" + rel[r] + b"\t" + ent[t] + b"\n"
                       for h, r, t in zip(heads.tolist(), relations.tolist(), tails.tolist())))


def generate(path: pathlib.Path, triples: int, shape: str, seed: int) -> dict:
    rng = np.random.default_rng(seed)
    if shape == "kg":
        entities = max(2, triples // 4)
    elif shape == "star":
        entities = triples + 1
    else:
        entities = max(2, triples // 2)
    ent = entity_labels(entities, rng)
    rel = relation_labels(rng)
    # Which entity a rank stands for, so hubs are spread over the file.
    order = rng.permutation(entities)
    tmp = path.with_suffix(".tmp")
    with open(tmp, "wb") as out:
        for start in range(0, triples, CHUNK):
            n = min(CHUNK, triples - start)
            if shape == "kg":
                ends = np.where(rng.random((2, n)) < ZIPF_SHARE,
                                skewed(rng, entities, (2, n)),
                                rng.integers(0, entities, size=(2, n)))
                heads, tails = order[ends[0]], order[ends[1]]
                relations = skewed(rng, RELATIONS, n)
            elif shape == "star":
                heads = np.zeros(n, dtype=np.int64)
                tails = np.arange(start + 1, start + n + 1, dtype=np.int64)
                flip = rng.random(n) < 0.5  # the hub is head or tail
                heads, tails = np.where(flip, tails, heads), np.where(flip, heads, tails)
                relations = rng.integers(0, RELATIONS, size=n)
            else:
                heads = rng.integers(0, entities, size=n)
                tails = rng.integers(0, entities, size=n)
                relations = rng.integers(0, RELATIONS, size=n)
            write_lines(out, heads, relations, tails, ent, rel)
    os.replace(tmp, path)
    return {"path": str(path), "triples": triples, "shape": shape, "seed": seed}


def ensure(triples: int, shape: str = "kg", seed: int = 1,
           directory: pathlib.Path = DATA_DIR) -> pathlib.Path:
    """The path of the file for these arguments, generating it if missing."""
    directory.mkdir(parents=True, exist_ok=True)
    path = directory / f"{shape}-{size_name(triples)}-s{seed}.tsv"
    if not path.exists():
        generate(path, triples, shape, seed)
    return path


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("size", help="number of triples: 1M, 10M, 20M, 250k, ...")
    parser.add_argument("--shape", choices=["kg", "star", "sparse"], default="kg")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--dir", type=pathlib.Path, default=DATA_DIR)
    args = parser.parse_args(argv)
    path = ensure(parse_size(args.size), args.shape, args.seed, args.dir)
    print(json.dumps({"path": str(path), "bytes": path.stat().st_size}))
    return 0


if __name__ == "__main__":
    sys.exit(main())
