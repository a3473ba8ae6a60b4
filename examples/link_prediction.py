"""Link prediction on WN18RR with walk embeddings, one row per walk law.

    python examples/link_prediction.py data/wn18rr-train.tsv
    python examples/link_prediction.py data/wn18rr-train.tsv --bench   # with PecanPy

The protocol (docs/corpora.md, "Link prediction"):

1. Split the triples of the file, seeded: 10% held out, 90% for training.
   A held-out triple is kept only if its two entities and its relation all
   occur in the training 90%.
2. Walk the training 90% with lorvane_walks: 10 walks of exactly 4 edges
   from every entity (`per_entity=10, length=4`), in the `entities` form
   (entity labels only) or the `full` form (entities and direction-marked
   relations), under each law compared.
3. Train skip-gram Word2Vec on the walks (64 dimensions, window 5, 5
   negative samples, 5 epochs).
4. Score a triple (h, r, t) by the cosine similarity of the vectors of h and
   t, the usual link score of DeepWalk/node2vec embeddings (the relation is
   not used, so both forms are scored alike). Rank the true tail among all
   training entities, leaving out the other tails t' with (h, r, t') in the
   file (filtered ranking); the same for the head. Report the mean
   reciprocal rank (MRR) and the share of ranks <= 10 (Hits@10) over both
   directions, for each seed (the seed fixes the split, the walks and the
   training).

`--bench` adds PecanPy (a node2vec package, bench/requirements-link-prediction.txt) on the
same 90% as an undirected edge list of entities, with the same budget
(10 walks of 4 edges from every node: PecanPy's walk_length=4 gives walks of
5 nodes) and the same Word2Vec settings: its first-order walks (p = q = 1)
and one p/q setting. PecanPy's graph keeps one edge per pair of entities;
the "merge" laws (parallel_edges="merge") walk lorvane's graph so. Walk-generation time is
measured for every row (the Graph is built outside the timing for both).

Word2Vec trains on `--threads` workers (4), so a rerun moves the scores in
the third decimal. Needs gensim and numpy. The full run on WN18RR takes
about 30 s a row and seed (18 rows with --bench) on a busy 8-core machine;
`--laws`, `--forms`, `--epochs`, `--dim` and `--limit` make it shorter.
"""

from __future__ import annotations

import argparse
import os
import random
import tempfile
import time
import zlib
from collections import defaultdict
from collections.abc import Callable, Sequence
from dataclasses import dataclass, field

import numpy as np
from gensim.models import Word2Vec

import lorvane_walks

PER_ENTITY = 10
LENGTH = 4
TOP = 10

# name -> keyword arguments of Graph.corpus(); the same budget for all.
LAWS: dict[str, dict[str, object]] = {
    "default": {},
    "plain": {"steps": "plain"},
    "plain p=4 q=1": {"steps": "plain", "p": 4.0, "q": 1.0},
    "plain p=1 q=0.5": {"steps": "plain", "p": 1.0, "q": 0.5},
    "plain p=1 q=2": {"steps": "plain", "p": 1.0, "q": 2.0},
    # One step per neighbour: parallel edges share one weight.
    "merge": {"parallel_edges": "merge"},
    "merge plain": {"parallel_edges": "merge", "steps": "plain"},
    "merge plain p=1 q=0.5": {"parallel_edges": "merge", "steps": "plain", "p": 1.0, "q": 0.5},
}
# PecanPy's settings in --bench: first-order walks, and one p/q setting.
PECANPY_LAWS: dict[str, tuple[float, float]] = {"pecanpy p=1 q=1": (1.0, 1.0), "pecanpy p=1 q=0.5": (1.0, 0.5)}

Triple = tuple[str, str, str]
# A walk generator: (training triples, seed) -> (walks, seconds spent walking).
Walker = Callable[[list[Triple], int], tuple[list[list[str]], float]]


def read_triples(path: str, limit: int | None = None) -> list[Triple]:
    triples = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            parts = line.rstrip("\n").split("\t")
            if len(parts) >= 3:
                triples.append((parts[0], parts[1], parts[2]))
            if limit is not None and len(triples) == limit:
                break
    return triples


def split(triples: Sequence[Triple], seed: int, held_out: float = 0.1) -> tuple[list[Triple], list[Triple]]:
    """A seeded shuffle: the first 10% held out, the rest for training; held-out
    triples with an entity or relation unseen in training are dropped."""
    order = list(triples)
    random.Random(seed).shuffle(order)
    cut = int(len(order) * held_out)
    test, train = order[:cut], order[cut:]
    entities = {e for h, _, t in train for e in (h, t)}
    relations = {r for _, r, _ in train}
    test = [(h, r, t) for h, r, t in test if h in entities and t in entities and r in relations]
    return train, test


def stable_hash(text: str) -> int:
    """gensim seeds each word's first vector from hash(word + seed); crc32,
    unlike Python's hash() of a str, is the same in every run."""
    return zlib.crc32(text.encode("utf-8"))


def train(walks: list[list[str]], seed: int, dim: int, epochs: int, workers: int) -> Word2Vec:
    return Word2Vec(walks, vector_size=dim, window=5, min_count=1, sg=1, negative=5, epochs=epochs,
                    seed=seed, workers=workers, hashfxn=stable_hash)


def evaluate(model: Word2Vec, entities: Sequence[str], test: Sequence[Triple],
             known: Sequence[Triple]) -> tuple[float, float]:
    """Filtered MRR and Hits@10 by cosine similarity, tails and heads."""
    index = {e: i for i, e in enumerate(entities)}
    vectors = np.stack([model.wv[e] for e in entities]).astype(np.float32)
    vectors /= np.maximum(np.linalg.norm(vectors, axis=1, keepdims=True), 1e-12)
    tails: dict[tuple[str, str], set[int]] = defaultdict(set)
    heads: dict[tuple[str, str], set[int]] = defaultdict(set)
    for h, r, t in known:
        if h in index and t in index:
            tails[(h, r)].add(index[t])
            heads[(r, t)].add(index[h])
    # (query entity, answer, other answers to leave out), tails then heads
    queries = [(index[h], index[t], tails[(h, r)]) for h, r, t in test]
    queries += [(index[t], index[h], heads[(r, t)]) for h, r, t in test]
    ranks = np.empty(len(queries))
    for first in range(0, len(queries), 1024):
        chunk = queries[first:first + 1024]
        scores = vectors[[q for q, _, _ in chunk]] @ vectors.T
        for row, (_, answer, others) in enumerate(chunk):
            s = scores[row]
            target = s[answer]
            filtered = [o for o in others if o != answer]
            s[filtered] = -np.inf
            ranks[first + row] = 1 + np.count_nonzero(s > target)
    return float(np.mean(1.0 / ranks)), float(np.mean(ranks <= TOP))


def lorvane_walk_fn(law: dict[str, object], form: str, threads: int) -> Walker:
    def walk(train_triples: list[Triple], seed: int) -> tuple[list[list[str]], float]:
        graph = lorvane_walks.Graph.from_triples(train_triples, threads=threads)
        start = time.perf_counter()
        corpus = graph.corpus(per_entity=PER_ENTITY, length=LENGTH, form=form, seed=seed, threads=threads, **law)
        walks = [w for batch in corpus for w in batch]
        return walks, time.perf_counter() - start
    return walk


def pecanpy_module():
    """PecanPy 2.0.9 imports nptyping, which reads NumPy 1 aliases removed in
    NumPy 2; restore them so it loads next to a NumPy 2 gensim."""
    for old, new in [("bool8", "bool_"), ("object0", "object_"), ("int0", "intp"), ("uint0", "uintp"),
                     ("str0", "str_"), ("bytes0", "bytes_"), ("void0", "void"), ("float_", "float64"),
                     ("complex_", "complex128"), ("longfloat", "longdouble"), ("singlecomplex", "complex64"),
                     ("cfloat", "complex128"), ("longcomplex", "clongdouble"), ("clongfloat", "clongdouble"),
                     ("string_", "bytes_"), ("unicode_", "str_")]:
        try:
            getattr(np, old)
        except AttributeError:
            setattr(np, old, getattr(np, new))
    from pecanpy import pecanpy
    return pecanpy


def pecanpy_walk_fn(p: float, q: float, threads: int) -> Walker:
    pecanpy = pecanpy_module()
    import numba
    numba.set_num_threads(threads)

    def walk(train_triples: list[Triple], seed: int) -> tuple[list[list[str]], float]:
        with tempfile.TemporaryDirectory() as tmp:
            edges = os.path.join(tmp, "edges.tsv")
            with open(edges, "w", encoding="utf-8") as f:
                f.writelines(f"{h}\t{t}\n" for h, _, t in train_triples)
            cls = pecanpy.FirstOrderUnweighted if p == q == 1.0 else pecanpy.SparseOTF
            graph = cls(p=p, q=q, workers=threads, verbose=False, random_state=seed)
            graph.read_edg(edges, weighted=False, directed=False)
            start = time.perf_counter()
            graph.preprocess_transition_probs()
            walks = graph.simulate_walks(num_walks=PER_ENTITY, walk_length=LENGTH)
            return walks, time.perf_counter() - start
    return walk


@dataclass
class Row:
    law: str
    form: str
    mrr: list[float] = field(default_factory=list)
    hits: list[float] = field(default_factory=list)
    seconds: list[float] = field(default_factory=list)


def table(rows: Sequence[Row]) -> str:
    def nums(values: Sequence[float], digits: int) -> str:
        return ", ".join(f"{v:.{digits}f}" for v in values)

    lines = ["| law | form | MRR | Hits@10 | MRR per seed | Hits@10 per seed | walks s per seed |",
             "|---|---|---:|---:|---|---|---|"]
    for row in rows:
        lines.append(f"| {row.law} | {row.form} | {np.mean(row.mrr):.3f} | {np.mean(row.hits):.3f} | "
                     f"{nums(row.mrr, 3)} | {nums(row.hits, 3)} | {nums(row.seconds, 2)} |")
    return "\n".join(lines)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("data_path", nargs="?", default="data/wn18rr-train.tsv")
    parser.add_argument("--seeds", type=int, nargs="+", default=[1, 2])
    parser.add_argument("--forms", nargs="+", default=["entities", "full"], choices=["entities", "full"])
    parser.add_argument("--laws", nargs="+", default=list(LAWS), choices=list(LAWS))
    parser.add_argument("--dim", type=int, default=64)
    parser.add_argument("--epochs", type=int, default=5)
    parser.add_argument("--threads", type=int, default=4, help="walk threads and Word2Vec workers")
    parser.add_argument("--limit", type=int, help="use only the file's first LIMIT triples (a quick try)")
    parser.add_argument("--bench", action="store_true", help="add PecanPy's walks, same budget and training")
    args = parser.parse_args()

    triples = read_triples(args.data_path, args.limit)
    runs: list[tuple[Row, Walker]] = [
        (Row(law, form), lorvane_walk_fn(LAWS[law], form, args.threads)) for law in args.laws for form in args.forms]
    if args.bench:
        for name, (p, q) in PECANPY_LAWS.items():
            walk = pecanpy_walk_fn(p, q, args.threads)
            walk(triples[:50], 0)  # compiles PecanPy's numba code, outside the timing
            runs.append((Row(name, "entities"), walk))

    for seed in args.seeds:
        train_triples, test = split(triples, seed)
        entities = sorted({e for h, _, t in train_triples for e in (h, t)})
        print(f"seed {seed}: {len(train_triples)} training triples, {len(test)} held out, "
              f"{len(entities)} entities", flush=True)
        for row, walk in runs:
            walks, seconds = walk(train_triples, seed)
            model = train(walks, seed, args.dim, args.epochs, args.threads)
            mrr, hits = evaluate(model, entities, test, triples)
            row.mrr.append(mrr)
            row.hits.append(hits)
            row.seconds.append(seconds)
            print(f"  {row.law} / {row.form}: MRR {mrr:.3f}, Hits@10 {hits:.3f}, walks {seconds:.2f} s", flush=True)
    print()
    print(table([row for row, _ in runs]))


if __name__ == "__main__":
    main()
