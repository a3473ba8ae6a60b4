#!/usr/bin/env python3
"""lorvane_walks against the tool and against a Python loop, in one run:

- id batches (Graph.corpus(ids=True)) against `lorvane sample` writing the
  same corpus to /dev/null, paths per second at the same thread count
  (the tool's own sampling time, from --verbose; the module's time for the
  whole iteration, batches included);
- str batches (Graph.corpus()) against a Python loop over
  lorvane.PathSampler.sample_path() on one thread;
- a new corpus with another seed against building a new PathSampler.

    PYTHONPATH=<build dir> python3 bench/walks.py FILE [--paths N] [--threads 1 2 4 8]

The tool is found beside the module (a build folder) or on PATH.
"""

import argparse
import pathlib
import re
import shutil
import subprocess
import time

import lorvane
import lorvane_walks


def find_tool() -> str:
    beside = pathlib.Path(lorvane.__file__).with_name("lorvane")
    return str(beside) if beside.is_file() else shutil.which("lorvane") or "lorvane"


def tool_rate(tool: str, data: str, paths: int, threads: int, form: str) -> float:
    """Paths per second of the tool's sampling (load left out), output to /dev/null."""
    result = subprocess.run([tool, "sample", data, "-n", str(paths), "--threads", str(threads), "--form", form,
                             "--seed", "1", "-o", "/dev/null", "-v", "--quiet"],
                            capture_output=True, text=True, check=True)
    return float(re.search(r"\(([0-9.]+) paths/s\)", result.stderr).group(1))


def best_of(runs: int, action) -> float:
    """The shortest of `runs` timings of action(), in seconds."""
    best = float("inf")
    for _ in range(runs):
        start = time.perf_counter()
        action()
        best = min(best, time.perf_counter() - start)
    return best


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("data")
    parser.add_argument("--paths", type=int, default=2_000_000)
    parser.add_argument("--threads", type=int, nargs="+", default=[1, 2, 4, 8])
    parser.add_argument("--form", default="path")
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    tool = find_tool()
    graph = lorvane_walks.Graph(args.data, threads=8)

    print(f"{args.data}: {graph}, {args.paths:,} paths, form {args.form}, best of {args.runs}")
    print("| threads | tool, paths/s | id batches, paths/s | ratio |")
    print("|---:|---:|---:|---:|")
    for threads in args.threads:
        tool_best = max(tool_rate(tool, args.data, args.paths, threads, args.form) for _ in range(args.runs))

        def ids(threads=threads):
            for _ in graph.corpus(args.paths, seed=1, form=args.form, threads=threads, ids=True):
                pass

        rate = args.paths / best_of(args.runs, ids)
        print(f"| {threads} | {tool_best:,.0f} | {rate:,.0f} | {rate / tool_best:.2f} |", flush=True)

    loop_paths = min(args.paths, 500_000)
    sampler = lorvane.PathSampler(args.data, 2.0, 10, 1)
    loop = loop_paths / best_of(args.runs, lambda: [sampler.sample_path() for _ in range(loop_paths)])

    def strs():
        for _ in graph.corpus(loop_paths, seed=1, single_stream=False):
            pass

    batches = loop_paths / best_of(args.runs, strs)
    print()
    print("| one thread | paths/s | ratio |")
    print("|---|---:|---:|")
    print(f"| Python loop over PathSampler.sample_path() | {loop:,.0f} | 1.00 |")
    print(f"| str batches, Graph.corpus() | {batches:,.0f} | {batches / loop:.2f} |")

    reload = best_of(args.runs, lambda: lorvane.PathSampler(args.data, 2.0, 10, 2))
    reseed = best_of(args.runs, lambda: next(iter(graph.corpus(1, seed=2))))
    print()
    print(f"another seed: a new PathSampler {reload * 1000:.1f} ms, a new corpus {reseed * 1e6:.0f} us")


if __name__ == "__main__":
    main()
