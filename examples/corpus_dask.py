"""Write a walk corpus on a Dask cluster, one task per partition.

    python examples/corpus_dask.py data/wn18rr-train.tsv corpus/ --paths 1000000 --partitions 64

starts a local cluster of `--workers` processes; `--scheduler tcp://host:8786`
uses a running one instead. Every worker must be able to open DATA at the same
path (a shared or copied file) and to import lorvane_walks; each worker
process loads the graph once and keeps it for its next partitions. DATA may
be a graph file (`lorvane build DATA -o graph.lvg`): each worker then maps it
instead of parsing the triples, and the workers of one machine share one
copy of it in memory (docs/scaling.md). This
script ships examples/corpus.py to the workers itself (`Client.upload_file`).
Install Dask with `pip install '.[dask]'` from a checkout of lorvane.

The corpus depends on DATA, the sampler arguments and `--seed`, never on the
number of workers or partitions: it is what `lorvane sample` writes for the
same arguments (see examples/corpus.py).
"""

from __future__ import annotations

import argparse
import contextlib
import os

from dask.distributed import Client, LocalCluster

from corpus import CorpusJob, add_job_arguments, job_from_arguments


def write_corpus(client: Client, job: CorpusJob, out_dir: str) -> list[str]:
    """Runs one task per partition; returns the partition files in order."""
    os.makedirs(out_dir, exist_ok=True)
    futures = client.map(
        job.write_partition,
        range(job.partitions),
        out_dir=out_dir,
        key=[f"lorvane-partition-{i}" for i in range(job.partitions)],
    )
    return list(client.gather(futures))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    add_job_arguments(parser)
    parser.add_argument("--workers", type=int, default=os.cpu_count(), help="local worker processes")
    parser.add_argument("--scheduler", help="address of a running scheduler")
    args = parser.parse_args()

    job = job_from_arguments(args)
    with contextlib.ExitStack() as stack:
        if args.scheduler:
            client = stack.enter_context(Client(args.scheduler))
        else:
            # One thread per worker: a partition renders its lines in Python,
            # under the interpreter's lock, so more threads add little speed.
            cluster = stack.enter_context(
                LocalCluster(n_workers=args.workers, threads_per_worker=1, dashboard_address=None)
            )
            client = stack.enter_context(Client(cluster))
        client.upload_file(os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus.py"))
        files = write_corpus(client, job, args.out_dir)
    print(f"{len(files)} partitions, {args.paths} paths in {args.out_dir}")


if __name__ == "__main__":
    main()
