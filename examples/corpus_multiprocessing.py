"""Write a walk corpus on one machine with a pool of processes.

    python examples/corpus_multiprocessing.py data/wn18rr-train.tsv corpus/ --paths 1000000 --partitions 64

DATA may be a graph file (`lorvane build DATA -o graph.lvg`): every process
then maps it instead of parsing the triples, and all of them share one copy
of it in memory (docs/scaling.md).

Same blocks, same seeds and same files as examples/corpus_dask.py, so the
two give byte-identical corpora for the same arguments: the bytes that
`lorvane sample DATA -n PATHS --mean M --max K --seed SEED` writes.
"""

from __future__ import annotations

import argparse
import functools
import multiprocessing
import os

from corpus import CorpusJob, add_job_arguments, job_from_arguments


def write_corpus(job: CorpusJob, out_dir: str, processes: int | None = None) -> list[str]:
    """Runs the partitions on `processes` processes (default: one per core);
    returns the partition files in order."""
    os.makedirs(out_dir, exist_ok=True)
    write = functools.partial(job.write_partition, out_dir=out_dir)
    # One partition per task, so a process holds one graph at a time.
    with multiprocessing.get_context("spawn").Pool(processes) as pool:
        return pool.map(write, range(job.partitions), chunksize=1)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    add_job_arguments(parser)
    parser.add_argument("--processes", type=int, default=None, help="default: one per core")
    args = parser.parse_args()

    job = job_from_arguments(args)
    files = write_corpus(job, args.out_dir, args.processes)
    print(f"{len(files)} partitions, {args.paths} paths in {args.out_dir}")


if __name__ == "__main__":
    main()
