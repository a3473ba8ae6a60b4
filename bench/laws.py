#!/usr/bin/env python3
"""Walk laws against the module's law, paths per second of `lorvane sample`,
in one run: the laws alternated round after round, the median of each, and
the ratios of the medians. The rate is the sampling time the tool prints
with -v (the load left out); the load average is noted before every run,
since other work on the machine moves the figures.

    python bench/laws.py FILE [FILE ...] [--paths N] [--threads T] [--rounds R]

A FILE with a 4th field (bench/add_weights.py) serves every law; the
weighted law reads that field with --weights-column 4, the others ignore it.

`--pecanpy FILE` instead times p/q walks of lorvane (the tool's whole run
writing to /dev/null, and lorvane_walks making the walks as lists of str,
its p/q index included) against
PecanPy's SparseOTF for the same corpus: 10 walks from every node, of 4 and
of 80 edges, on T threads, each graph built outside the timing
(bench/requirements-link-prediction.txt).
"""

from __future__ import annotations

import argparse
import os
import pathlib
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

LAWS = {
    "default": [],
    "p=4 q=0.5": ["--p", "4", "--q", "0.5"],
    "plain p=4 q=0.5": ["--steps", "plain", "--p", "4", "--q", "0.5"],
    "p=0.25 q=4": ["--p", "0.25", "--q", "4"],
    "weighted": ["--weights-column", "4"],
    "weighted p=4 q=0.5": ["--weights-column", "4", "--p", "4", "--q", "0.5"],
    "merge": ["--parallel-edges", "merge"],
}


def find_tool() -> str:
    beside = pathlib.Path(__file__).resolve().parent.parent / "build" / "dev" / "lorvane"
    return shutil.which("lorvane") or str(beside)


def rate(tool: str, data: str, paths: int, threads: int, options: list[str]) -> tuple[float, float]:
    """(paths/s of the sampling, the 1-minute load average before the run). What
    the law builds once (the p/q index, merged units) counts in the tool's load."""
    load = os.getloadavg()[0]
    result = subprocess.run([tool, "sample", data, "-n", str(paths), "--threads", str(threads), "--seed", "1",
                             "-o", "/dev/null", "-v", "--quiet", *options],
                            capture_output=True, text=True, check=True)
    return float(re.search(r"\(([0-9.]+) paths/s\)", result.stderr).group(1)), load


def laws_table(args) -> None:
    tool = args.tool or find_tool()
    names = args.laws
    print(f"{tool}: {args.paths:,} paths, {args.threads} threads, {args.rounds} rounds alternated; medians")
    print("| file | law | paths/s | against the default | load average (min-max) |")
    print("|---|---|---:|---:|---|")
    for data in args.files:
        rates: dict[str, list[float]] = {name: [] for name in names}
        loads: dict[str, list[float]] = {name: [] for name in names}
        for _ in range(args.rounds):
            for name in names:
                r, load = rate(tool, data, args.paths, args.threads, LAWS[name])
                rates[name].append(r)
                loads[name].append(load)
        base = statistics.median(rates["default"]) if "default" in rates else None
        for name in names:
            med = statistics.median(rates[name])
            ratio = f"{med / base:.2f}" if base else "-"
            print(f"| {pathlib.Path(data).name} | {name} | {med / 1e6:.2f} M | {ratio} | "
                  f"{min(loads[name]):.1f}-{max(loads[name]):.1f} |", flush=True)


def pecanpy_table(args) -> None:
    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "examples"))
    import link_prediction  # noqa: E402  (PecanPy's import with NumPy 2)
    import numba

    import lorvane_walks

    pecanpy = link_prediction.pecanpy_module()
    numba.set_num_threads(args.threads)
    tool = args.tool or find_tool()
    p, q = 4.0, 0.5
    triples = link_prediction.read_triples(args.pecanpy)
    graph = lorvane_walks.Graph(args.pecanpy, threads=args.threads)
    with tempfile.TemporaryDirectory() as tmp:
        edges = os.path.join(tmp, "edges.tsv")
        with open(edges, "w", encoding="utf-8") as f:
            f.writelines(f"{h}\t{t}\n" for h, _, t in triples)
        small = os.path.join(tmp, "small.tsv")
        with open(small, "w", encoding="utf-8") as f:
            f.writelines(f"{h}\t{t}\n" for h, _, t in triples[:50])
        warm = pecanpy.SparseOTF(p=p, q=q, workers=args.threads, verbose=False, random_state=1)
        warm.read_edg(small, weighted=False, directed=False)
        warm.simulate_walks(num_walks=1, walk_length=4)  # numba compiles here, outside the timing

        def pecanpy_seconds(length: int) -> float:
            g = pecanpy.SparseOTF(p=p, q=q, workers=args.threads, verbose=False, random_state=1)
            g.read_edg(edges, weighted=False, directed=False)
            start = time.perf_counter()
            g.preprocess_transition_probs()
            g.simulate_walks(num_walks=10, walk_length=length)
            return time.perf_counter() - start

        def module_seconds(length: int) -> float:
            start = time.perf_counter()
            for _ in graph.corpus(per_entity=10, length=length, steps="plain", p=p, q=q, form="entities",
                                  seed=1, threads=args.threads):
                pass
            return time.perf_counter() - start

        def tool_seconds(length: int) -> float:
            # The whole run: the file's load and the p/q index too.
            start = time.perf_counter()
            subprocess.run([tool, "sample", args.pecanpy, "--per-entity", "10", "--length", str(length), "--steps",
                            "plain", "--p", "4", "--q", "0.5", "--form", "entities", "--threads", str(args.threads),
                            "-o", "/dev/null", "--quiet"], check=True)
            return time.perf_counter() - start

        print(f"{args.pecanpy}: p={p} q={q}, 10 walks from every node, {args.threads} threads, "
              f"{args.rounds} rounds alternated; medians")
        print("| walk length | PecanPy s | lorvane_walks s | tool s | PecanPy / lorvane_walks | PecanPy / tool | "
              "load average (min-max) |")
        print("|---:|---:|---:|---:|---:|---:|---|")
        for length in (4, 80):
            times: dict[str, list[float]] = {"pecanpy": [], "module": [], "tool": []}
            loads = []
            for _ in range(args.rounds):
                loads.append(os.getloadavg()[0])
                times["pecanpy"].append(pecanpy_seconds(length))
                times["module"].append(module_seconds(length))
                times["tool"].append(tool_seconds(length))
            med = {k: statistics.median(v) for k, v in times.items()}
            print(f"| {length} | {med['pecanpy']:.3f} | {med['module']:.4f} | {med['tool']:.4f} | "
                  f"{med['pecanpy'] / med['module']:.0f} | {med['pecanpy'] / med['tool']:.0f} | "
                  f"{min(loads):.1f}-{max(loads):.1f} |", flush=True)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("files", nargs="*")
    parser.add_argument("--paths", type=int, default=5_000_000)
    parser.add_argument("--threads", type=int, default=8)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--laws", nargs="+", default=["default", "p=4 q=0.5", "weighted"], choices=list(LAWS))
    parser.add_argument("--tool", help="the lorvane executable (default: on PATH, else build/dev)")
    parser.add_argument("--pecanpy", metavar="FILE", help="time p/q walks against PecanPy's on FILE")
    args = parser.parse_args()
    if args.pecanpy:
        pecanpy_table(args)
    else:
        laws_table(args)
    return 0


if __name__ == "__main__":
    sys.exit(main())
