#!/usr/bin/env python3
"""Graph files (`lorvane build`) against loading the TSV they were built from.

    python bench/graph_file.py --data /work/bench-data --cli build/dev/lorvane
    python bench/graph_file.py --sizes 1M --rounds 3     # smaller files

Open: `lorvane sample X -n 1` (load or map, then draw the first path) on the
TSV and on its graph file, 8 threads and 1, in rounds whose order alternates
(TSV first, then graph file first), wall time per run, medians; the same in
lorvane_walks (Graph(X, threads=T) and the first path, timed inside a fresh
interpreter). Target: graph file <= 1/20 of the TSV load, 8 threads.

Memory: one process loads the TSV graph (Graph(tsv, threads=8)): its
resident memory of the graph is the growth of its resident set. Then eight
worker processes (multiprocessing, spawn) each open the graph file and walk
once from every entity (ids, so that every run and entry is read); each
reports the growth of its private memory (Private_Clean + Private_Dirty in
/proc/self/smaps_rollup) and the graph file's resident pages in its mapping
(/proc/self/smaps). In all: the sum of the private growths plus the file's
pages once. Target: <= 1.2x the one process's graph memory. The same again
with str batches (one batch each), whose token strs every process makes
for itself.

Other engineers may share the machine: the load average is recorded before
and after. Writes the figures as JSON (--out) and prints them.
"""

from __future__ import annotations

import argparse
import json
import multiprocessing
import os
import pathlib
import statistics
import subprocess
import sys
import time

from page_cache import warm

ROOT = pathlib.Path(__file__).resolve().parent.parent
SHAPES = ["uri", "kg"]


def private_bytes() -> int:
    fields = {}
    with open("/proc/self/smaps_rollup") as f:
        for line in f:
            parts = line.split()
            if len(parts) >= 2 and parts[0].endswith(":") and parts[1].isdigit():
                fields[parts[0][:-1]] = int(parts[1]) * 1024
    return fields["Private_Clean"] + fields["Private_Dirty"]


def rss_bytes() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def mapping_rss(path: str) -> int:
    """Resident bytes of the mappings of `path` in this process."""
    total, inside = 0, False
    real = os.path.realpath(path)
    with open("/proc/self/smaps") as f:
        for line in f:
            first = line.split()[0] if line.strip() else ""
            if "-" in first and not first.endswith(":"):
                inside = line.rstrip().endswith(real)
            elif inside and first == "Rss:":
                total += int(line.split()[1]) * 1024
    return total


def worker(path: str, ids: bool, barrier, results) -> None:
    import lorvane_walks
    before = private_bytes()
    graph = lorvane_walks.Graph(path)
    if ids:
        for _ in graph.corpus(per_entity=1, ids=True, seed=1):
            pass
    else:  # str batches: the graph's token strs are made in the process
        next(iter(graph.corpus(1000, seed=1)))
    results.put({"pid": os.getpid(), "private": private_bytes() - before, "file_rss": mapping_rss(path)})
    barrier.wait()  # all alive at once until every one has reported


def shared_memory(graph_file: str, tsv: str, workers: int, ids: bool = True) -> dict:
    code = ("import lorvane_walks, os\n"
            "def rss():\n"
            "    with open('/proc/self/statm') as f: return int(f.read().split()[1]) * os.sysconf('SC_PAGE_SIZE')\n"
            f"before = rss(); g = lorvane_walks.Graph({tsv!r}, threads=8); print(rss() - before)\n")
    one = int(subprocess.run([sys.executable, "-c", code], capture_output=True, check=True, text=True).stdout)
    context = multiprocessing.get_context("spawn")
    barrier, results = context.Barrier(workers), context.Queue()
    processes = [context.Process(target=worker, args=(graph_file, ids, barrier, results)) for _ in range(workers)]
    for p in processes:
        p.start()
    reports = [results.get(timeout=600) for _ in processes]
    for p in processes:
        p.join()
    private = sum(r["private"] for r in reports)
    file_pages = max(r["file_rss"] for r in reports)
    return {"one_process_tsv_graph_bytes": one, "workers": workers,
            "private_bytes_each": [r["private"] for r in reports], "file_resident_bytes": file_pages,
            "file_bytes": os.path.getsize(graph_file), "total_bytes": private + file_pages,
            "ratio": (private + file_pages) / one}


def timed(cmd: list[str], path: str) -> float:
    warm(path)
    start = time.perf_counter()
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - start


def module_open(path: str, threads: int) -> float:
    """Graph(path) and its first path as ids (a str path would time the
    making of every token's str, the same for both)."""
    warm(path)
    code = ("import time, lorvane_walks\nt = time.perf_counter()\n"
            f"g = lorvane_walks.Graph({path!r}, threads={threads})\nnext(iter(g.corpus(1, ids=True)))\n"
            "print(time.perf_counter() - t)\n")
    return float(subprocess.run([sys.executable, "-c", code], capture_output=True, check=True, text=True).stdout)


def open_times(cli: str, tsv: str, graph_file: str, rounds: int) -> dict:
    runs: dict[str, list[float]] = {}
    for r in range(rounds):
        for threads in (8, 1):
            for name, path in ([("tsv", tsv), ("graph_file", graph_file)][:: 1 if r % 2 == 0 else -1]):
                runs.setdefault(f"tool_{name}_{threads}", []).append(
                    timed([cli, "sample", path, "-n", "1", "--threads", str(threads), "-o", "/dev/null"], path))
                runs.setdefault(f"module_{name}_{threads}", []).append(module_open(path, threads))
    medians = {key: statistics.median(values) for key, values in runs.items()}
    for front in ("tool", "module"):
        for threads in (8, 1):
            medians[f"{front}_ratio_{threads}"] = medians[f"{front}_graph_file_{threads}"] / \
                medians[f"{front}_tsv_{threads}"]
    return {"medians_seconds": medians, "runs_seconds": runs}


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--data", default="/work/bench-data")
    parser.add_argument("--sizes", default="10M")
    parser.add_argument("--cli", default=str(ROOT / "build" / "dev" / "lorvane"))
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--workers", type=int, default=8)
    parser.add_argument("--graph-dir", default="/tmp/lorvane-graph-files")
    parser.add_argument("--out", default=str(ROOT / "bench" / "out" / "graph_file.json"))
    args = parser.parse_args()
    pathlib.Path(args.graph_dir).mkdir(parents=True, exist_ok=True)
    report = {"load_average_before": os.getloadavg(), "cores": os.cpu_count(), "files": {}}
    for size in args.sizes.split(","):
        for shape in SHAPES:
            tsv = str(pathlib.Path(args.data) / f"{shape}-{size}-s1.tsv")
            graph_file = str(pathlib.Path(args.graph_dir) / f"{shape}-{size}-s1.lvg")
            if not os.path.exists(graph_file) or os.path.getmtime(graph_file) < os.path.getmtime(tsv):
                subprocess.run([args.cli, "build", tsv, "-o", graph_file, "-q"], check=True)
            entry = open_times(args.cli, tsv, graph_file, args.rounds)
            entry["memory"] = shared_memory(graph_file, tsv, args.workers)
            entry["memory_str_batches"] = shared_memory(graph_file, tsv, args.workers, ids=False)
            report["files"][f"{shape}-{size}"] = entry
            m, mem = entry["medians_seconds"], entry["memory"]
            print(f"{shape}-{size}: tool 8 threads TSV {m['tool_tsv_8']:.3f} s, graph file "
                  f"{m['tool_graph_file_8']:.3f} s (1/{1 / m['tool_ratio_8']:.0f}); 1 thread "
                  f"{m['tool_tsv_1']:.3f} s vs {m['tool_graph_file_1']:.3f} s; module 8 threads "
                  f"{m['module_tsv_8']:.3f} s vs {m['module_graph_file_8']:.3f} s (1/{1 / m['module_ratio_8']:.0f}); "
                  f"memory {mem['workers']} workers {mem['total_bytes'] / 2**20:.0f} MiB vs one TSV graph "
                  f"{mem['one_process_tsv_graph_bytes'] / 2**20:.0f} MiB ({mem['ratio']:.2f}x); with str batches "
                  f"{entry['memory_str_batches']['ratio']:.2f}x", flush=True)
    report["load_average_after"] = os.getloadavg()
    pathlib.Path(args.out).parent.mkdir(parents=True, exist_ok=True)
    pathlib.Path(args.out).write_text(json.dumps(report, indent=1) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
