"""How well Word2Vec vectors find an entity's graph neighbours, per walk form.

    python examples/neighbour_recovery.py data/countries-s1.tsv

Draws walk corpora with lorvane_walks in each form (`path`, the module's;
`full`, every entity walked through; `entities`), from the same draws and
one graph loaded once: 50 walks from every entity (`per_entity`), mean 4, at
most 8 edges, written as the tsv lines of `lorvane sample --per-entity 50
--mean 4 --max 8 --seed SEED --form FORM`. Trains skip-gram Word2Vec on each
(gensim, reading the file through `corpus_file`) and measures
**neighbour recovery**: the share of entities that have a 1-hop neighbour
(an entity joined to them by a triple, either way) among their 10 nearest
entities by cosine similarity. Relation words are left out of the ranking.
The chance level is what 10 entities picked at random would give.

Every seed fixes the corpus (`--seed`) and the training (one worker, a
hash of the words that does not depend on PYTHONHASHSEED), so a run repeats
exactly. Needs gensim and numpy; about a minute on the countries graph.
"""

from __future__ import annotations

import argparse
import math
import os
import pathlib
import tempfile
import zlib
from typing import Literal

import numpy as np
from gensim.models import Word2Vec

import lorvane_walks

Form = Literal["path", "full", "entities"]
FORMS: tuple[Form, ...] = ("path", "full", "entities")

TOP = 10


def stable_hash(text: str) -> int:
    """gensim seeds each word's first vector from hash(word + seed); Python's
    hash() of a str changes between runs, crc32 does not."""
    return zlib.crc32(text.encode("utf-8"))


def graph(data_path: str) -> tuple[list[str], dict[str, set[str]]]:
    """The entities, and each one's 1-hop neighbours (itself left out)."""
    neighbours: dict[str, set[str]] = {}
    with open(data_path, "rb") as lines:
        for line in lines:
            head, _, tail = line.rstrip(b"\n").split(b"\t")[:3]
            h, t = head.decode(), tail.removesuffix(b"\r").decode()
            neighbours.setdefault(h, set()).add(t)
            neighbours.setdefault(t, set()).add(h)
    for entity, near in neighbours.items():
        near.discard(entity)
    return sorted(neighbours), neighbours


def write_corpus(walks: lorvane_walks.Graph, form: Form, seed: int, per_entity: int, out: pathlib.Path) -> None:
    """The tool's tsv for `--per-entity N --mean 4 --max 8 --seed SEED --form FORM`, byte for byte."""
    with open(out, "w", encoding="utf-8", newline="\n") as lines:
        for batch in walks.corpus(per_entity=per_entity, seed=seed, mean=4.0, max=8, form=form):
            lines.writelines("\t".join(walk) + "\n" for walk in batch)


def train(corpus_file: pathlib.Path, seed: int, epochs: int) -> Word2Vec:
    # corpus_file splits lines at whitespace: the tool's tsv works as it is
    # when no label holds a space.
    return Word2Vec(corpus_file=str(corpus_file), vector_size=64, window=5, min_count=1, sg=1, negative=5,
                    epochs=epochs, seed=seed, workers=1, hashfxn=stable_hash)


def recovery(model: Word2Vec, entities: list[str], neighbours: dict[str, set[str]]) -> float:
    """Share of the entities with a neighbour that find one among their TOP nearest entities."""
    vectors = np.stack([model.wv[e] for e in entities])
    vectors /= np.linalg.norm(vectors, axis=1, keepdims=True)
    found = counted = 0
    for start in range(0, len(entities), 1024):  # a block of rows at a time: memory stays small
        sims = vectors[start:start + 1024] @ vectors.T
        for row in range(sims.shape[0]):
            sims[row, start + row] = -np.inf
        nearest = np.argpartition(-sims, TOP, axis=1)[:, :TOP]
        for row, near in enumerate(nearest):
            entity = entities[start + row]
            if not neighbours[entity]:
                continue
            counted += 1
            found += any(entities[j] in neighbours[entity] for j in near)
    return found / counted


def chance(entities: list[str], neighbours: dict[str, set[str]]) -> float:
    """The same share for TOP entities drawn at random among the others."""
    n = len(entities) - 1
    shares = [1 - math.comb(n - len(neighbours[e]), TOP) / math.comb(n, TOP)
              for e in entities if neighbours[e]]
    return sum(shares) / len(shares)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("data_path", nargs="?", default="data/countries-s1.tsv")
    parser.add_argument("--seeds", type=int, default=3, help="runs, with seeds 1, 2, ...")
    parser.add_argument("--per-entity", type=int, default=50, help="walks from every entity")
    parser.add_argument("--epochs", type=int, default=5)
    args = parser.parse_args()

    entities, neighbours = graph(args.data_path)
    walks = lorvane_walks.Graph(args.data_path)
    print(f"{args.data_path}: {len(entities)} entities, {args.per_entity} walks from each, "
          f"{args.seeds} seeds; neighbour recovery at {TOP}")
    with tempfile.TemporaryDirectory() as tmp:
        for form in FORMS:
            scores = []
            for seed in range(1, args.seeds + 1):
                corpus = pathlib.Path(tmp) / f"{form}-{seed}.tsv"
                write_corpus(walks, form, seed, args.per_entity, corpus)
                scores.append(recovery(train(corpus, seed, args.epochs), entities, neighbours))
                os.remove(corpus)
            runs = " ".join(f"{s:.3f}" for s in scores)
            print(f"{form:<9} mean {sum(scores) / len(scores):.3f}  (runs {runs})")
    print(f"{'chance':<9} {chance(entities, neighbours):.3f}")


if __name__ == "__main__":
    main()
