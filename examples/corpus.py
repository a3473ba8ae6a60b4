"""The pieces shared by the corpus recipes (Dask, multiprocessing, datasets).

A corpus of `total_paths` paths is made of blocks of 1024 paths (the last one
may be shorter): block `b` holds paths 1024*b to 1024*b + 1023, the paths of
`PathSampler(DATA, M, K, derive_seed(base_seed, b))`. This is the block rule
of `lorvane sample`, so the corpus is byte for byte what `lorvane sample DATA
-n TOTAL --mean M --max K --seed BASE_SEED` writes, whatever its thread count.

The blocks are drawn through `lorvane_walks`: each process loads the graph
once (`load_graph`) and draws block `b` as the single-stream corpus of seed
`derive_seed(base_seed, b)`, which is that sampler's paths, call for call.

The blocks are cut into `partitions` partitions of whole blocks, in order;
partition `i` writes its blocks to `part-NNNNN.tsv`. Each partition depends
only on the file, the job's arguments and `i`, so the corpus is the same
however many workers, processes or machines run the partitions, in whatever
order, and for any partition count.
"""

from __future__ import annotations

import argparse
import dataclasses
import functools
import os
import pathlib
from collections.abc import Iterator

import lorvane_walks

BLOCK_PATHS = 1024  # the block size of `lorvane sample`

_MASK64 = (1 << 64) - 1
_GOLDEN = 0x9E3779B97F4A7C15


def derive_seed(base_seed: int, index: int) -> int:
    """The seed of block `index` under `base_seed` (as `lorvane sample` seeds its blocks).

    It is output number `index + 1` of SplitMix64 started from `base_seed`:
    z = base_seed + (index + 1) * 0x9E3779B97F4A7C15 (mod 2**64), then
    z ^= z >> 30; z *= 0xBF58476D1CE4E5B9; z ^= z >> 27; z *= 0x94D049BB133111EB;
    z ^= z >> 31 (all mod 2**64). Different indices under one base seed always
    give different seeds, and nearby base seeds give unrelated ones. It is
    `lorvane_walks.derive_seed`, written out here to show the rule.
    """
    if not 0 <= base_seed <= _MASK64:
        raise ValueError(f"base_seed must be in 0 .. 2**64 - 1, got {base_seed}")
    if index < 0:
        raise ValueError(f"index must be >= 0, got {index}")
    z = (base_seed + (index + 1) * _GOLDEN) & _MASK64
    z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & _MASK64
    z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & _MASK64
    return z ^ (z >> 31)


@functools.lru_cache(maxsize=1)
def load_graph(data_path: str) -> lorvane_walks.Graph:
    """The graph of `data_path`, loaded once per process and kept for the
    next partitions of the same file (one graph at a time per process); a
    graph file (`lorvane build`) is mapped, and shared by the processes."""
    return lorvane_walks.Graph(data_path)


def share(total: int, parts: int, index: int) -> int:
    """How many of `total` items part `index` of `parts` gets: the first
    `total % parts` parts get one more than the others."""
    return total // parts + (1 if index < total % parts else 0)


@dataclasses.dataclass(frozen=True)
class CorpusJob:
    """What a corpus is made of. Small and picklable: it travels to workers."""

    data_path: str
    mean_path_len: float
    max_path_len: int
    base_seed: int
    total_paths: int
    partitions: int

    def blocks(self, index: int) -> range:
        """The blocks of partition `index`: its share of all blocks, after
        those of the partitions before it."""
        blocks = -(-self.total_paths // BLOCK_PATHS)
        first = sum(share(blocks, self.partitions, i) for i in range(index))
        return range(first, first + share(blocks, self.partitions, index))

    def block_batches(self, block: int) -> Iterator[list[list[str]]]:
        """The paths of block `block` in one batch: the single stream of
        `derive_seed(base_seed, block)` over the process's graph."""
        return load_graph(self.data_path).corpus(
            min(BLOCK_PATHS, self.total_paths - block * BLOCK_PATHS),
            seed=derive_seed(self.base_seed, block),
            mean=self.mean_path_len,
            max=self.max_path_len,
            single_stream=True,
            batch_size=BLOCK_PATHS,
        )

    def batches(self, index: int) -> Iterator[list[list[str]]]:
        """The paths of partition `index` as batches, one a block, in order."""
        for block in self.blocks(index):
            yield from self.block_batches(block)

    def paths(self, index: int) -> Iterator[list[str]]:
        """The paths of partition `index`, block after block."""
        for batch in self.batches(index):
            yield from batch

    def write_partition(self, index: int, out_dir: str) -> str:
        """Writes partition `index` to `out_dir/part-NNNNN.tsv`, one path a
        line, its strings separated by tabs; returns the file's path."""
        path = os.path.join(out_dir, partition_name(index))
        tmp = path + ".tmp"
        with open(tmp, "w", encoding="utf-8", newline="\n") as out:
            for batch in self.batches(index):
                # The tool's tsv line: the path's strings joined by tabs.
                out.writelines("\t".join(p) + "\n" for p in batch)
        os.replace(tmp, path)  # a retried or speculative task never leaves half a file
        return path


def partition_name(index: int) -> str:
    return f"part-{index:05d}.tsv"


class CorpusFiles:
    """The paths of a written corpus, partition by partition, as lists of str.

    Iterable any number of times (gensim's Word2Vec reads its corpus once for
    the vocabulary and once per epoch). Labels may hold spaces, so lines are
    split at tabs only.
    """

    def __init__(self, out_dir: str, partitions: int) -> None:
        self.files = [pathlib.Path(out_dir) / partition_name(i) for i in range(partitions)]

    def __iter__(self) -> Iterator[list[str]]:
        for file in self.files:
            with open(file, encoding="utf-8", newline="\n") as lines:
                for line in lines:
                    yield line[:-1].split("\t")


def add_job_arguments(parser: argparse.ArgumentParser) -> None:
    """The command-line options that make a `CorpusJob`, shared by the recipes."""
    parser.add_argument("data_path")
    parser.add_argument("out_dir")
    parser.add_argument("--paths", type=int, default=100_000, help="paths in the whole corpus")
    parser.add_argument("--partitions", type=int, default=16)
    parser.add_argument("--mean", type=float, default=2.0, help="mean_path_len")
    parser.add_argument("--max", type=int, default=5, help="max_path_len")
    parser.add_argument("--seed", type=int, default=7, help="base seed")


def job_from_arguments(args: argparse.Namespace) -> CorpusJob:
    return CorpusJob(args.data_path, args.mean, args.max, args.seed, args.paths, args.partitions)
