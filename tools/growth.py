"""Prints the growth figures of tests/test_stress.py as a Markdown table:
how much resident memory and the C heap grew over 100,000 failures of every
kind, over 1,000,000 sample_path() calls, over 50 samplers of each
bundled file built, used and deleted, and over lorvane_walks' batches
(tests/test_walks.py's table).

    PYTHONPATH=<build dir> python3 tools/growth.py [count]

`count` scales the failure runs (default 100000; paths are 10 x count).
"""

import pathlib
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))

import test_stress as t  # noqa: E402  (the tables and the measures)
from lorvane import PathSampler  # noqa: E402


def row(name: str, count: int, action, warm_up: int) -> None:
    start = time.perf_counter()
    rss, heap = t.growth(action, count, warm_up)
    seconds = time.perf_counter() - start
    print(f"| {name} | {count:,} | {rss / 1024:+,.0f} KiB | {heap:+,} B | {seconds:.1f} s |", flush=True)


def main() -> None:
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
    f = t.write_files(pathlib.Path(tempfile.mkdtemp(prefix="lorvane-growth-")))
    print("| run | count | resident memory | C heap | time |")
    print("|---|---:|---:|---:|---:|")
    for name, fail, error in t.CONSTRUCTION_FAILURES:
        row(f"constructor: {name} ({error.__name__})", count,
            t.failing(lambda fail=fail: fail(f), error), warm_up=2_000)
    for name, args, call, error in t.CALL_FAILURES:
        sampler = PathSampler(*args(f))
        row(f"sample_path(): {name} ({error.__name__})", count,
            t.failing(lambda s=sampler, c=call: c(s), error), warm_up=2_000)
    countries = str(ROOT / "data" / "countries-s1.tsv")
    sampler = PathSampler(countries, 3.0, 20, 7)
    row("sample_path() on countries-s1", 10 * count, sampler.sample_path, warm_up=20_000)
    for name in ("countries-s1", "wn18rr-train"):
        path = str(ROOT / "data" / f"{name}.tsv")

        def build_use_drop(path=path):
            s = PathSampler(path, 2.0, 10, 3)
            for _ in range(100):
                s.sample_path()

        row(f"build, 100 paths, delete: {name}", 50, build_use_drop, warm_up=3)
    import test_walks as w  # the walks module's table

    graph = w.Graph(countries)
    for name, call in w.GROWTH:
        row(f"lorvane_walks: {name}", count // 10, lambda call=call: call(graph), warm_up=100)


if __name__ == "__main__":
    main()
