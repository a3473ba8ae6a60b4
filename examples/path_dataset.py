"""Random paths as a PyTorch IterableDataset, one seed per loader worker.

    dataset = PathDataset("data/wn18rr-train.tsv", 2.0, 5, base_seed=7, paths_per_epoch=100_000)
    loader = torch.utils.data.DataLoader(dataset, batch_size=None, num_workers=4)

Worker `w` of `W` yields partition `w` of the corpus recipes with `W`
partitions: its share of the epoch's blocks of 1024 paths, block `b` drawn,
inside the worker process, from the stream of `derive_seed(base_seed, b)`
over the worker's one `lorvane_walks` graph (loaded at its first block). Without workers (`num_workers=0`, or without torch) the dataset yields
partition 0 of 1. So an epoch holds the paths that `lorvane sample DATA -n
paths_per_epoch --seed base_seed` writes, whatever the worker count, and the
workers never repeat one another's stream. For new paths every epoch, build
the dataset with `base_seed=derive_seed(run_seed, epoch)`.

torch is optional: without it `PathDataset` is a plain iterable with the
same rule.
"""

from __future__ import annotations

from collections.abc import Iterator
from typing import Any

from corpus import CorpusJob

try:
    from torch.utils.data import IterableDataset, get_worker_info
except ImportError:  # no torch: a plain iterable, always "no workers"
    IterableDataset = object

    def get_worker_info() -> Any:
        return None


class PathDataset(IterableDataset):  # type: ignore[misc,valid-type]
    def __init__(self, data_path: str, mean_path_len: float, max_path_len: int, base_seed: int,
                 paths_per_epoch: int) -> None:
        # Only these arguments travel to the workers; each worker process
        # loads the graph itself, once (corpus.load_graph).
        self.data_path = data_path
        self.mean_path_len = mean_path_len
        self.max_path_len = max_path_len
        self.base_seed = base_seed
        self.paths_per_epoch = paths_per_epoch

    def shard(self, worker: int, workers: int) -> Iterator[list[str]]:
        """The paths of worker `worker` of `workers`."""
        job = CorpusJob(self.data_path, self.mean_path_len, self.max_path_len, self.base_seed,
                        self.paths_per_epoch, workers)
        return job.paths(worker)

    def __iter__(self) -> Iterator[list[str]]:
        info = get_worker_info()
        if info is None:
            return self.shard(0, 1)
        return self.shard(info.id, info.num_workers)


if __name__ == "__main__":
    import sys

    data = sys.argv[1] if len(sys.argv) > 1 else "data/countries-s1.tsv"
    for path in PathDataset(data, 2.0, 5, base_seed=7, paths_per_epoch=5):
        print("  ".join(path))
