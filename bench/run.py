#!/usr/bin/env python3
"""Benchmarks of lorvane against what a user would otherwise use, in one run
on one machine.

    python bench/run.py            # full run: wn18rr, 1M and 10M synthetic files
    python bench/run.py --quick    # small smoke run (CI), seconds
    python bench/run.py --sizes 1M,10M,20M
    python bench/run.py --render   # table and chart again from bench/results.json
    python bench/run.py --part load --data DIR --baseline-cli OTHER/lorvane
                                   # only the load comparison, beside another tool build

Every measurement runs in a fresh Python process (this script started with
--worker), so that memory figures are those of one object in a clean
interpreter: resident bytes after construction minus before, and the peak
resident bytes during construction (the kernel's high-water mark, reset just
before). Load times are the best of a few constructions.

Sampling is a plain Python loop of sample_path() calls (mean 2.0, max 5) in
paths per second and ns per path, and long walks (mean 50, max 100) in ns
per step. The anchors walk the same lengths.

The load comparison (--part load, or part of a full run) loads the kg, uri
and mixed files (gen_synthetic.py shapes) with the module (one thread and
LORVANE_THREADS=8), polars (1 thread and default), pandas and the tool
(`lorvane sample -n 5000000`, 1 and 8 threads), each in a fresh process, in
rounds whose order is reversed from one to the next, and reports medians.

A full run writes bench/results.json, docs/benchmarks.md (the part between
its result markers; the notes around them are kept) and docs/benchmarks.png.
A quick run writes the same three files under --out (default bench/out/quick).
The anchor libraries are benchmark requirements (bench/requirements.txt),
never runtime dependencies; an anchor that cannot be imported is reported
as missing and the run goes on.
"""

from __future__ import annotations

import argparse
import csv
import gc
import json
import os
import pathlib
import platform
import random
import resource
import subprocess
import sys
import time

BENCH = pathlib.Path(__file__).resolve().parent
ROOT = BENCH.parent
DATA = ROOT / "data"
sys.path.insert(0, str(BENCH))

from page_cache import ready, warm  # noqa: E402

import gen_synthetic  # noqa: E402  (a sibling script)

SHORT = (2.0, 5)     # mean_path_len, max_path_len of the per-path loop
LONG = (50.0, 100)   # ... of the long walks (ns per step)
SEED = 7

TOOLS = ["lorvane", "reference", "pandas", "polars-1t", "polars", "networkx", "igraph"]
SAMPLERS = {"lorvane", "reference", "networkx", "igraph"}
RESULT_BEGIN = "<!-- results:begin (written by bench/run.py) -->"
RESULT_END = "<!-- results:end -->"
LOAD_BEGIN = "<!-- load:begin (written by bench/run.py) -->"
LOAD_END = "<!-- load:end -->"


# --------------------------------------------------------------------------
# Measuring inside a worker process
# --------------------------------------------------------------------------

def rss_bytes() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def reset_peak() -> bool:
    """Resets the kernel's resident high-water mark (Linux 4.0 and later)."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


def peak_bytes() -> int:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    import resource
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024


def path_lengths(count: int, mean: float, maximum: int, seed: int) -> list[int]:
    """Edges per path as lorvane draws them: a Poisson draw plus one, capped."""
    import numpy as np
    draws = np.random.default_rng(seed).poisson(mean, size=count) + 1
    return np.minimum(draws, maximum).tolist()


def timed_calls(fn, count: int, repeats: int) -> float:
    """Best time of `repeats` runs of `count` calls of fn()."""
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        for _ in range(count):
            fn()
        best = min(best, time.perf_counter() - start)
    return best


def budget_calls(fn, budget: float, limit: int) -> tuple[int, float]:
    """Calls fn() until `budget` seconds have passed (or `limit` calls).
    Returns (calls, seconds)."""
    calls = 0
    start = time.perf_counter()
    elapsed = 0.0
    while calls < limit and elapsed < budget:
        fn()
        calls += 1
        elapsed = time.perf_counter() - start
    return calls, elapsed


# Loaders: each builds the tool's object(s) from the file and returns what
# must stay alive for the memory figure.

def load_lorvane(path: str, mean: float = SHORT[0], maximum: int = SHORT[1]):
    import lorvane
    return lorvane.PathSampler(path, mean, maximum, SEED)


def load_reference(path: str, mean: float = SHORT[0], maximum: int = SHORT[1]):
    sys.path.insert(0, str(ROOT / "tests"))
    from reference import ReferenceSampler
    return ReferenceSampler(path, mean, maximum, SEED)


def load_pandas(path: str):
    import pandas as pd
    frame = pd.read_csv(path, sep="\t", header=None, names=["head", "relation", "tail"],
                        usecols=[0, 1, 2], quoting=csv.QUOTE_NONE, dtype=str,
                        keep_default_na=False, na_filter=False, engine="c")
    codes, uniques = pd.factorize(pd.concat([frame["head"], frame["tail"]], ignore_index=True))
    return frame, codes, uniques


def load_polars(path: str):
    import polars as pl
    return pl.read_csv(path, separator="\t", has_header=False, quote_char=None,
                       new_columns=["head", "relation", "tail"], columns=[0, 1, 2],
                       schema_overrides=[pl.String, pl.String, pl.String])


def read_triples_text(path: str):
    with open(path, encoding="utf-8", newline="\n") as f:
        for line in f:
            head, relation, tail = line.rstrip("\n").split("\t", 3)[:3]
            yield head, relation, tail


def load_networkx(path: str):
    import networkx as nx
    graph = nx.MultiDiGraph()
    graph.add_edges_from((h, t, {"label": r}) for h, r, t in read_triples_text(path))
    return graph


def load_igraph(path: str):
    import igraph as ig
    ids: dict[str, int] = {}
    edges, labels = [], []
    for h, r, t in read_triples_text(path):
        edges.append((ids.setdefault(h, len(ids)), ids.setdefault(t, len(ids))))
        labels.append(r)
    graph = ig.Graph(n=len(ids), edges=edges, directed=True, edge_attrs={"label": labels})
    graph.vs["name"] = list(ids)
    return graph


LOADERS = {
    "lorvane": load_lorvane, "reference": load_reference, "pandas": load_pandas,
    "polars-1t": load_polars, "polars": load_polars, "networkx": load_networkx,
    "igraph": load_igraph,
}
IMPORTS = {"lorvane": "lorvane", "reference": None, "pandas": "pandas", "polars-1t": "polars",
           "polars": "polars", "networkx": "networkx", "igraph": "igraph"}


def networkx_walker(graph):
    """A walk as one would write it over a MultiDiGraph: random.choice among
    the node's incident edges, both directions, labels with the suffixes."""
    choice = random.choice
    out_edges, in_edges = graph.out_edges, graph.in_edges
    nodes = list(graph.nodes)

    def walk(length: int) -> list[str]:
        node = choice(nodes)
        path = [node]
        for _ in range(length):
            incident = [(v, d["label"] + "::-->") for _, v, d in out_edges(node, data=True)]
            incident += [(u, d["label"] + "::<--") for u, _, d in in_edges(node, data=True)]
            node, label = choice(incident)
            path.append(label)
        path.append(node)
        return path
    return walk


def sampling(tool: str, path: str, obj, quick: bool, long_walks: bool = True) -> dict:
    """Per-path loop (mean 2, max 5) and long walks (mean 50, max 100)."""
    out: dict = {}
    budget = 0.3 if quick else 3.0
    if tool == "lorvane":
        count = 20_000 if quick else 1_000_000
        seconds = timed_calls(obj.sample_path, count, 3 if quick else 5)
        out.update(paths=count, paths_per_s=count / seconds, ns_per_path=seconds / count * 1e9)
        if long_walks:
            walker = load_lorvane(path, *LONG)
            count = 2_000 if quick else 50_000
            seconds = timed_calls(walker.sample_path, count, 3 if quick else 5)
            # The same seed gives the same walks: count their steps untimed.
            again = load_lorvane(path, *LONG)
            steps = sum(len(again.sample_path()) - 2 for _ in range(count))
            out.update(long_steps=steps, ns_per_step=seconds / steps * 1e9)
    elif tool == "reference":
        calls, seconds = budget_calls(obj.sample_path, budget, 1_000_000)
        out.update(paths=calls, paths_per_s=calls / seconds, ns_per_path=seconds / calls * 1e9)
        if long_walks:
            walker = load_reference(path, *LONG)
            lengths = []
            calls, seconds = budget_calls(lambda: lengths.append(len(walker.sample_path()) - 2),
                                          budget, 100_000)
            out.update(long_steps=sum(lengths), ns_per_step=seconds / sum(lengths) * 1e9)
    elif tool == "networkx":
        walk = networkx_walker(obj)
        for key, (mean, maximum) in (("short", SHORT), ("long", LONG)):
            if key == "long" and not long_walks:
                break
            lengths = iter(path_lengths(1_000_000, mean, maximum, SEED))
            done = []
            calls, seconds = budget_calls(lambda: done.append(len(walk(next(lengths)))), budget, 1_000_000)
            if key == "short":
                out.update(paths=calls, paths_per_s=calls / seconds, ns_per_path=seconds / calls * 1e9)
            else:
                steps = sum(done) - 2 * calls
                out.update(long_steps=steps, ns_per_step=seconds / steps * 1e9)
    elif tool == "igraph":
        import igraph as ig
        import numpy as np
        walk, vertices = obj.random_walk, obj.vcount()
        for key, (mean, maximum) in (("short", SHORT), ("long", LONG)):
            if key == "long" and not long_walks:
                break
            # Each call costs time in proportion to the graph's size (the C
            # walk builds its adjacency lists per call), so a time budget.
            limit = (20_000 if quick else 300_000) if key == "short" else (2_000 if quick else 20_000)
            lengths = path_lengths(limit, mean, maximum, SEED)
            starts = np.random.default_rng(SEED).integers(0, vertices, size=limit).tolist()
            calls = iter(zip(starts, lengths))
            count, seconds = budget_calls(lambda: walk(*next(calls), ig.ALL), budget, limit)
            if key == "short":
                out.update(paths=count, paths_per_s=count / seconds, ns_per_path=seconds / count * 1e9)
            else:
                steps = sum(lengths[:count])
                out.update(long_steps=steps, ns_per_step=seconds / steps * 1e9)
    return out


def worker(job: dict) -> dict:
    """One tool on one file, in this fresh process."""
    tool, path, quick = job["tool"], job["path"], job["quick"]
    module = IMPORTS[tool]
    if module:
        try:
            __import__(module)
        except ImportError as e:
            return {"missing": f"{module} cannot be imported: {e}"}
    loader = LOADERS[tool]
    gc.collect()
    before = rss_bytes()
    exact_peak = reset_peak()
    cpu_before = resource.getrusage(resource.RUSAGE_SELF)
    start = time.perf_counter()
    obj = loader(path)
    first = time.perf_counter() - start
    cpu_after = resource.getrusage(resource.RUSAGE_SELF)
    cpu = (cpu_after.ru_utime - cpu_before.ru_utime) + (cpu_after.ru_stime - cpu_before.ru_stime)
    gc.collect()
    after, peak = rss_bytes(), peak_bytes()
    result = {"load_s": first, "cpu_s": cpu, "rss_bytes": after - before, "peak_bytes": peak - before,
              "exact_peak": exact_peak}
    if tool == "lorvane":
        result["triples"] = obj.data_size
    times = [first]
    for _ in range(job.get("repeats", 1) - 1):
        again = None
        start = time.perf_counter()
        again = loader(path)
        times.append(time.perf_counter() - start)
        del again
        gc.collect()
    result["load_s"] = min(times)
    result["load_runs"] = len(times)
    if job.get("sample") and tool in SAMPLERS:
        result.update(sampling(tool, path, obj, quick, job.get("long", True)))
    return result


def degree_worker(job: dict) -> dict:
    """ns per step of long walks on one file (the star or the sparse graph)."""
    import lorvane
    path, quick = job["path"], job["quick"]
    count = 1_000 if quick else 20_000
    walker = lorvane.PathSampler(path, *LONG, SEED)
    seconds = timed_calls(walker.sample_path, count, 3 if quick else 5)
    again = lorvane.PathSampler(path, *LONG, SEED)
    steps = sum(len(again.sample_path()) - 2 for _ in range(count))
    # In the star every line touches the hub: its edges are the file's lines.
    return {"ns_per_step": seconds / steps * 1e9, "steps": steps, "triples": walker.data_size}


# --------------------------------------------------------------------------
# The run
# --------------------------------------------------------------------------

def worker_env(tool: str, threads: str | None = None) -> dict:
    """The environment of a worker: polars' thread count for polars-1t, the
    module's LORVANE_THREADS as given (unset for None)."""
    env = dict(os.environ)
    env.pop("LORVANE_THREADS", None)
    env.pop("POLARS_MAX_THREADS", None)
    if tool == "polars-1t":
        env["POLARS_MAX_THREADS"] = "1"
    if threads is not None:
        env["LORVANE_THREADS"] = threads
    return env


def run_worker(job: dict, timeout: float, env: dict | None = None, python: str | None = None) -> dict:
    env = env if env is not None else worker_env(job.get("tool", ""))
    started = time.perf_counter()
    try:
        done = subprocess.run([python or sys.executable, str(pathlib.Path(__file__).resolve()), "--worker",
                               json.dumps(job)], capture_output=True, text=True, env=env,
                              timeout=timeout)
    except subprocess.TimeoutExpired:
        return {"failed": f"did not finish in {timeout:.0f} s"}
    if done.returncode != 0:
        tail = (done.stderr.strip().splitlines() or ["(no message)"])[-1]
        return {"failed": f"exit {done.returncode}: {tail}"}
    result = json.loads(done.stdout.strip().splitlines()[-1])
    result["wall_s"] = time.perf_counter() - started
    return result


def label_stats(path: pathlib.Path) -> dict:
    """Distinct labels and their bytes, cached beside generated files."""
    cache = path.with_name(path.name + ".stats.json")
    stamp = [path.stat().st_size, path.stat().st_mtime_ns]
    if cache.exists():
        stats = json.loads(cache.read_text())
        if stats.get("stamp") == stamp:
            return stats
    entities, relations, lines = set(), set(), 0
    with open(path, "rb") as f:
        for line in f:
            line = line[:-1] if line.endswith(b"\n") else line
            line = line[:-1] if line.endswith(b"\r") else line
            h, r, t = line.split(b"\t", 3)[:3]
            entities.add(h)
            entities.add(t)
            relations.add(r)
            lines += 1
    stats = {"stamp": stamp, "triples": lines, "entities": len(entities),
             "relations": len(relations),
             "label_bytes": sum(map(len, entities)) + sum(map(len, relations))}
    if path.parent.resolve() != DATA.resolve():
        cache.write_text(json.dumps(stats))
    return stats


def machine_info() -> dict:
    model = platform.processor() or platform.machine()
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    memory = None
    try:
        memory = os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES")
    except (ValueError, OSError):
        pass
    versions = {}
    for name in ("lorvane", "numpy", "pandas", "polars", "networkx", "igraph", "matplotlib"):
        try:
            from importlib import metadata
            versions[name] = metadata.version("python-igraph" if name == "igraph" else name)
        except Exception:
            versions[name] = None
    return {"cpu": model, "cores": os.cpu_count(), "memory_bytes": memory,
            "python": platform.python_version(), "platform": platform.platform(),
            "versions": versions, "load_average_start": os.getloadavg()}


def plan(args) -> tuple[list[tuple[str, pathlib.Path]], list[tuple[str, pathlib.Path]]]:
    """The files to measure: (name, path) for the tool table and the degree pair."""
    out_data = args.out / "data" if args.quick else args.data
    if args.quick:
        files = [("wn18rr", DATA / "wn18rr-train.tsv")]
        sizes = [20_000]
    else:
        files = [("wn18rr", DATA / "wn18rr-train.tsv")]
        sizes = [gen_synthetic.parse_size(s) for s in args.sizes.split(",") if s]
    for n in sizes:
        files.append((f"kg-{gen_synthetic.size_name(n)}", gen_synthetic.ensure(n, "kg", 1, out_data)))
    hub = 20_000 if args.quick else 1_000_000
    degree = [(shape, gen_synthetic.ensure(hub, shape, 1, out_data)) for shape in ("star", "sparse")]
    return files, degree


def run_anchors(args, report: dict) -> None:
    """Every tool on the bundled and kg files, the degree pair, the targets."""
    files, degree_files = plan(args)
    skip = {s.strip() for s in args.skip.split(",") if s.strip()}
    report.update(files={}, runs=[], degree={})
    for name, path in files:
        stats = label_stats(path)
        report["files"][name] = {"path": str(path.relative_to(ROOT) if path.is_relative_to(ROOT) else path),
                                 "bytes": path.stat().st_size, **{k: v for k, v in stats.items() if k != "stamp"}}
        big = path.stat().st_size > 100_000_000
        for tool in TOOLS:
            if tool in skip or f"{tool}@{name}" in skip:
                report["runs"].append({"tool": tool, "file": name, "skipped": "--skip"})
                continue
            fast = tool in ("lorvane", "polars-1t", "polars")
            repeats = 1 if args.quick else (3 if fast or not big else 1)
            if tool == "reference" and big:
                repeats = 1
            job = {"tool": tool, "path": str(path), "quick": args.quick, "repeats": repeats,
                   "sample": True, "long": True}
            log(f"{name}: {tool} ...")
            result = run_worker(job, args.timeout)
            log(f"{name}: {tool}: {brief(result)}")
            report["runs"].append({"tool": tool, "file": name, **result})
    for shape, path in degree_files:
        log(f"degree: {shape} ...")
        result = run_worker({"degree": True, "path": str(path), "quick": args.quick}, args.timeout)
        report["degree"][shape] = {"path": str(path.relative_to(ROOT) if path.is_relative_to(ROOT) else path),
                                   **result}
        log(f"degree: {shape}: {brief(result)}")
    report["targets"] = targets(report)


def main_run(args) -> int:
    args.out = args.out or (BENCH / "out" / "quick" if args.quick else None)
    args.repeats = args.repeats or (1 if args.quick else 3)
    args.paths = args.paths or (5_000 if args.quick else 5_000_000)
    args.cli = args.cli or default_cli()
    started = time.time()
    json_path = args.out / "results.json" if args.out else BENCH / "results.json"
    docs_dir = args.out if args.out else ROOT / "docs"
    anchors, load = args.part in ("all", "anchors"), args.part in ("all", "load")
    report = {"mode": "quick" if args.quick else "full"}
    if not anchors and json_path.exists():
        report = json.loads(json_path.read_text())  # keep the anchors' figures, renew the load's
    machine = machine_info()
    if anchors:
        report.update(machine=machine, parameters={"short": SHORT, "long": LONG, "seed": SEED})
        run_anchors(args, report)
    if load:
        load_started = time.time()
        section = run_load(args)
        section["machine"] = dict(machine)
        section["targets"] = load_targets(section)
        report["load"] = section
    end = os.getloadavg()
    if anchors:
        report["machine"]["load_average_end"] = end
        report["seconds"] = time.time() - started
    if load:
        report["load"]["machine"]["load_average_end"] = end
        report["load"]["seconds"] = time.time() - load_started

    json_path.parent.mkdir(parents=True, exist_ok=True)
    docs_dir.mkdir(parents=True, exist_ok=True)
    json_path.write_text(json.dumps(report, indent=1) + "\n")
    if anchors:
        chart = docs_dir / "benchmarks.png"
        write_chart(report, chart)
        write_markdown(report, docs_dir / "benchmarks.md", chart.name)
    if load:
        write_load_markdown(report["load"], docs_dir / "benchmarks.md")
    log(f"wrote {json_path} and {docs_dir / 'benchmarks.md'} in {time.time() - started:.0f} s")
    return 0


def log(message: str) -> None:
    print(message, file=sys.stderr, flush=True)


def brief(result: dict) -> str:
    if "missing" in result or "failed" in result:
        return result.get("missing") or result.get("failed")
    parts = [f"load {result['load_s']:.3f} s" if "load_s" in result else "",
             f"rss {result['rss_bytes'] / 2**20:.0f} MiB" if "rss_bytes" in result else "",
             f"{result['ns_per_path']:.0f} ns/path" if "ns_per_path" in result else "",
             f"{result['ns_per_step']:.0f} ns/step" if "ns_per_step" in result else ""]
    return ", ".join(p for p in parts if p)


# --------------------------------------------------------------------------
# Load on the shapes users have: the module, polars, pandas and the tool on
# short labels, URIs and a mix, each measurement in a fresh process, the
# order of the measurements reversed from one round to the next, medians
# --------------------------------------------------------------------------

LOAD_SHAPES = "kg,uri,mixed"
THREADS = 8  # the many-thread figures: LORVANE_THREADS for the module, --threads for the tool
LOAD_NAMES = {
    "lorvane": "module, 1 thread", "lorvane-8t": f"module, LORVANE_THREADS={THREADS}",
    "base-lorvane": "module, baseline build", "polars-1t": "polars read_csv, 1 thread",
    "polars": "polars read_csv, default threads", "pandas": "pandas read_csv + factorize",
    "cli-load": "tool, load only (-n 0)", "cli-1t": "tool, 1 thread", "cli-8t": f"tool, {THREADS} threads",
    "base-load": "baseline tool, load only", "base-1t": "baseline tool, 1 thread",
    "base-8t": f"baseline tool, {THREADS} threads",
}


def default_cli() -> str | None:
    """The tool installed beside this interpreter, else the one on PATH."""
    beside = pathlib.Path(sys.executable).with_name("lorvane")
    if beside.exists():
        return str(beside)
    import shutil
    return shutil.which("lorvane")


def gnu_time() -> str | None:
    """GNU time, if installed: it starts the tool from its own small process."""
    path = pathlib.Path("/usr/bin/time")
    return str(path) if path.exists() else None


def run_cli(binary: str, path: str, count: int, threads: int, timeout: float) -> dict:
    """`lorvane sample PATH -n COUNT --threads T -o /dev/null`, timed whole:
    wall seconds, CPU seconds and the tool's peak resident bytes.

    The peak comes from GNU time where installed: the kernel's high-water
    mark of a process started from this interpreter includes the
    interpreter's own (the child's memory before exec counts)."""
    import tempfile
    import threading
    command = [binary, "sample", path, "-n", str(count), "--threads", str(threads),
               "-o", os.devnull, "--quiet"]
    timer_bin = gnu_time()
    with tempfile.NamedTemporaryFile() as errors, tempfile.NamedTemporaryFile() as peak:
        if timer_bin:
            command = [timer_bin, "-f", "%M", "-o", peak.name] + command
        started = time.perf_counter()
        try:
            process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                       stderr=errors)
        except OSError as e:
            return {"failed": f"cannot run {binary}: {e}"}
        timer = threading.Timer(timeout, process.kill)
        timer.start()
        _, status, usage = os.wait4(process.pid, 0)
        wall = time.perf_counter() - started
        timer.cancel()
        process.returncode = os.waitstatus_to_exitcode(status)
        if process.returncode != 0:
            tail = (pathlib.Path(errors.name).read_text(errors="replace").strip().splitlines()
                    or ["(no message)"])[-1]
            return {"failed": f"exit {process.returncode}: {tail}"}
        result = {"wall_s": wall, "cpu_s": usage.ru_utime + usage.ru_stime,
                  "peak_bytes": usage.ru_maxrss * 1024, "exact_peak": False}
        if timer_bin:
            result.update(peak_bytes=int(pathlib.Path(peak.name).read_text().split()[-1]) * 1024,
                          exact_peak=True)
    return result


def profile_worker(job: dict) -> dict:
    """What a load costs before any label is looked at: reading the file from
    the page cache in 1 MiB chunks into one buffer, and the core's UTF-8 and
    line-feed pass over it (through the test-only probe module, if built)."""
    path = job["path"]
    size = os.path.getsize(path)
    buffer = bytearray(size)
    view = memoryview(buffer)
    start = time.perf_counter()
    with open(path, "rb", buffering=0) as f:
        done = 0
        while done < size:
            got = f.readinto(view[done:done + (1 << 20)])
            if not got:
                break
            done += got
    result = {"read_s": time.perf_counter() - start}
    try:
        import _lorvane_probe as probe
    except ImportError:
        return result
    data = bytes(buffer)
    del view, buffer
    start = time.perf_counter()
    probe.check_utf8(data)
    result["utf8_s"] = time.perf_counter() - start
    return result


def load_plan(args) -> list[tuple[str, pathlib.Path]]:
    """The files of the load comparison: the bundled and small files, then one
    file of each shape at --load-size."""
    if args.quick:
        data, size = args.out / "data", 20_000
        files = [("wn18rr", DATA / "wn18rr-train.tsv")]
    else:
        data, size = args.data, gen_synthetic.parse_size(args.load_size)
        files = [("wn18rr", DATA / "wn18rr-train.tsv"),
                 ("kg-1M", gen_synthetic.ensure(1_000_000, "kg", 1, data))]
    for shape in (s.strip() for s in args.shapes.split(",") if s.strip()):
        name = f"{shape}-{gen_synthetic.size_name(size)}"
        if name not in dict(files):
            log(f"load: generating {name} (if missing) ...")
            files.append((name, gen_synthetic.ensure(size, shape, 1, data)))
    return files


def load_jobs(args) -> list[dict]:
    """One round's measurements on a file, in their forward order."""
    jobs = [{"name": "lorvane", "tool": "lorvane"},
            {"name": "lorvane-8t", "tool": "lorvane", "threads": str(THREADS)}]
    if args.baseline_python:
        jobs.append({"name": "base-lorvane", "tool": "lorvane", "python": args.baseline_python})
    jobs += [{"name": "polars-1t", "tool": "polars-1t"}, {"name": "polars", "tool": "polars"},
             {"name": "pandas", "tool": "pandas"}]
    for prefix, binary in (("cli", args.cli), ("base", args.baseline_cli)):
        if binary:
            jobs += [{"name": f"{prefix}-load", "cli": binary, "count": 0, "cli_threads": 1},
                     {"name": f"{prefix}-1t", "cli": binary, "count": args.paths, "cli_threads": 1},
                     {"name": f"{prefix}-8t", "cli": binary, "count": args.paths, "cli_threads": THREADS}]
    skip = {s.strip() for s in args.skip.split(",") if s.strip()}
    # A tool's name; "cli": the tool's runs; "base": the baseline build's runs.
    return [job for job in jobs if job.get("tool") not in skip and job["name"].split("-")[0] not in skip]


def run_load_job(job: dict, path: pathlib.Path, args) -> dict:
    """One measurement in a fresh process, with the machine's load average
    (1 minute) just before it: other work on the machine shows there. The
    file is read from the page cache, and the fresh memory the run takes is
    backed by the host (page_cache.py)."""
    ready(path, int(args.warm_memory * 2**30))
    load_average = os.getloadavg()[0]
    if "cli" in job:
        result = run_cli(job["cli"], str(path), job["count"], job["cli_threads"], args.timeout)
    else:
        work = {"tool": job["tool"], "path": str(path), "quick": args.quick, "repeats": 1, "sample": False}
        result = run_worker(work, args.timeout, worker_env(job["tool"], job.get("threads")), job.get("python"))
    result["load_average"] = load_average
    return result


def median(values: list[float]) -> float:
    ordered = sorted(values)
    middle = len(ordered) // 2
    return ordered[middle] if len(ordered) % 2 else (ordered[middle - 1] + ordered[middle]) / 2


def summarize(runs: list[dict]) -> dict:
    """Medians of each figure over the runs that succeeded, and every run."""
    good = [r for r in runs if "failed" not in r and "missing" not in r]
    if not good:
        bad = runs[0] if runs else {}
        return {"failed": bad.get("failed") or bad.get("missing") or "no run", "runs": runs}
    keys = ("load_s", "wall_s", "cpu_s", "peak_bytes", "rss_bytes", "read_s", "utf8_s")
    out = {k: median([r[k] for r in good]) for k in keys if all(k in r for r in good)}
    seconds = [r.get("load_s", r.get("wall_s")) for r in good]
    out.update(count=len(good), runs=runs, min_s=min(seconds), max_s=max(seconds))
    averages = [r["load_average"] for r in good if "load_average" in r]
    if averages:
        out.update(load_average_min=min(averages), load_average_max=max(averages))
    return out


def run_load(args) -> dict:
    """Every file, `repeats` rounds of every measurement, the order of a
    round the reverse of the one before."""
    section = {"command": " ".join(["python bench/run.py"] + sys.argv[1:]), "repeats": args.repeats, "threads": THREADS, "paths": args.paths,
               "cli": args.cli, "baseline_cli": args.baseline_cli,
               "baseline_python": args.baseline_python, "files": {}, "results": {}}
    for name, path in load_plan(args):
        stats = label_stats(path)
        section["files"][name] = {"path": str(path), "bytes": path.stat().st_size,
                                  **{k: v for k, v in stats.items() if k != "stamp"}}
        jobs = load_jobs(args)
        runs: dict[str, list] = {job["name"]: [] for job in jobs}
        warm(path)
        profile = run_worker({"profile": True, "path": str(path)}, args.timeout)
        for round_ in range(args.repeats):
            for job in (jobs if round_ % 2 == 0 else jobs[::-1]):
                result = run_load_job(job, path, args)
                runs[job["name"]].append(result)
                log(f"load {name} round {round_ + 1}: {job['name']}: {load_brief(result)}")
        section["results"][name] = {job: summarize(r) for job, r in runs.items()}
        section["results"][name]["profile"] = profile
    return section


def load_brief(result: dict) -> str:
    if "failed" in result or "missing" in result:
        return result.get("failed") or result.get("missing")
    seconds = result.get("load_s", result.get("wall_s"))
    return f"{seconds:.3f} s, peak {result.get('peak_bytes', 0) / 2**20:.0f} MiB"


def seconds_of(result: dict | None) -> float | None:
    if not result or "failed" in result:
        return None
    return result.get("load_s", result.get("wall_s"))


def load_targets(section: dict) -> list[dict]:
    """The load targets with today's figures: the threaded load's on every 10M-line file (short-label,
    mixed and URI), the one-thread load's on the URI and mixed files, and the tool's on the URI file."""
    out = []

    def add(target, name, value, limit, met, unit):
        out.append({"target": target, "file": name, "value": value, "limit": limit,
                    "met": bool(met), "unit": unit})

    names = [n for n in section["results"] if n.endswith("-10M") or "-10M-" in n]
    uri = next((n for n in section["results"] if n.startswith("uri-")), None)
    for name in names:
        res = section["results"][name]
        one, many = seconds_of(res.get("lorvane")), seconds_of(res.get("lorvane-8t"))
        polars = seconds_of(res.get("polars"))
        if not (one and many):
            continue
        add(f"LORVANE_THREADS={THREADS} load >= 4x the one-thread load (one/many)", name, one / many, 4.0,
            one / many >= 4, "x")
        if polars:
            add(f"LORVANE_THREADS={THREADS} load, graph built, within 1.1x of polars with its default threads "
                "(lorvane/polars <= 1.1)", name, many / polars, 1.1, many / polars <= 1.1, "x")
        peak_one, peak_many = res["lorvane"].get("peak_bytes"), res["lorvane-8t"].get("peak_bytes")
        if peak_one and peak_many:
            add(f"LORVANE_THREADS={THREADS} peak <= 1.25x the one-thread peak", name, peak_many / peak_one, 1.25,
                peak_many / peak_one <= 1.25, "x")
        for job, label in (("lorvane", "one-thread"), ("lorvane-8t", f"LORVANE_THREADS={THREADS}")):
            slowest = res[job].get("max_s")
            if slowest and res[job].get("count", 0) >= 5:
                add(f"{label} load: slowest of {res[job]['count']} fresh runs <= 1.3x their median", name,
                    slowest / seconds_of(res[job]), 1.3, slowest / seconds_of(res[job]) <= 1.3, "x")
        if name.startswith(("uri-", "mixed-")):
            triples = section["files"][name]["triples"]
            add("one-thread load >= 4 M triples/s", name, triples / one, 4e6, triples / one >= 4e6, "triples/s")
    if uri is None:
        return out
    res = section["results"][uri]
    one, polars_1t = seconds_of(res.get("lorvane")), seconds_of(res.get("polars-1t"))
    if one and polars_1t:
        add("one-thread load faster than polars read_csv, 1 thread (polars/lorvane > 1)", uri,
            polars_1t / one, 1.0, polars_1t / one > 1, "x")
    tool, base = seconds_of(res.get("cli-8t")), seconds_of(res.get("base-8t"))
    if tool and base:
        add(f"tool, {section['paths']:,} paths, {THREADS} threads, load included: at most a third of the "
            "time of the baseline build (tool/baseline <= 0.33)", uri, tool / base, 1 / 3, tool / base <= 1 / 3, "x")
    return out


def write_load_markdown(section: dict, path: pathlib.Path) -> None:
    """The load tables, between their markers in `path` (appended if absent)."""
    base = bool(section.get("baseline_cli"))
    base_module = bool(section.get("baseline_python"))
    m = section["machine"]
    lines = [LOAD_BEGIN, "",
             f"Run: `{section['command']}` ({section['seconds']:.0f} s), load average "
             f"{m['load_average_start'][0]:.1f} at the start, {m['load_average_end'][0]:.1f} at the end.",
             "",
             f"Median of {section['repeats']} round{'s' if section['repeats'] != 1 else ''}; each figure from a fresh process, the order "
             "of the measurements reversed from one round to the next. Seconds; peak is the "
             "resident high-water mark while loading, above the interpreter's own for the "
             "Python rows, the whole process for the tool.", "",
             "| file | triples | MiB | distinct label bytes | module 1 thread s | M triples/s | "
             f"module {THREADS} threads s | peak 1 thread MiB | peak {THREADS} threads MiB | "
             "polars 1 thread s | polars default s | pandas s |" + (" baseline module s |" if base_module else ""),
             "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|" + ("---:|" if base_module else "")]

    def sec(res, key):
        s = seconds_of(res.get(key))
        return "n/a" if s is None else f"{s:.3f}"

    def mib(res, key):
        r = res.get(key) or {}
        return f"{r['peak_bytes'] / 2**20:,.0f}" if "peak_bytes" in r else "n/a"

    for name, f in section["files"].items():
        res = section["results"][name]
        one = seconds_of(res.get("lorvane"))
        rate = f"{f['triples'] / one / 1e6:.2f}" if one else "n/a"
        lines.append(f"| {name} | {f['triples']:,} | {f['bytes'] / 2**20:,.0f} | {f['label_bytes']:,} | "
                     f"{sec(res, 'lorvane')} | {rate} | {sec(res, 'lorvane-8t')} | {mib(res, 'lorvane')} | "
                     f"{mib(res, 'lorvane-8t')} | {sec(res, 'polars-1t')} | {sec(res, 'polars')} | "
                     f"{sec(res, 'pandas')} |" + (f" {sec(res, 'base-lorvane')} |" if base_module else ""))
    head = (f"| file | read s | UTF-8 pass s | tool load (-n 0) s | tool {section['paths']:,} paths, "
            f"1 thread s | peak MiB | tool, {THREADS} threads s | peak MiB |")
    rule = "|---|---:|---:|---:|---:|---:|---:|---:|"
    if base:
        head += f" baseline load s | baseline 1 thread s | baseline {THREADS} threads s | {THREADS} threads: tool/baseline |"
        rule += "---:|---:|---:|---:|"
    lines += ["", f"The tool: `lorvane sample FILE -n {section['paths']:,} --threads T -o /dev/null`, "
              "timed whole (load, then sampling and writing); `-n 0` is the load alone. Read: the "
              "file from the page cache into one buffer in 1 MiB chunks; UTF-8 pass: the core's "
              "UTF-8 and line-feed check over that buffer (the test-only probe module).", "", head, rule]
    for name in section["files"]:
        res = section["results"][name]
        prof = res.get("profile", {})
        cells = [name, f"{prof['read_s']:.3f}" if "read_s" in prof else "n/a",
                 f"{prof['utf8_s']:.3f}" if "utf8_s" in prof else "n/a",
                 sec(res, "cli-load"), sec(res, "cli-1t"), mib(res, "cli-1t"), sec(res, "cli-8t"),
                 mib(res, "cli-8t")]
        if base:
            tool, other = seconds_of(res.get("cli-8t")), seconds_of(res.get("base-8t"))
            cells += [sec(res, "base-load"), sec(res, "base-1t"), sec(res, "base-8t"),
                      f"{tool / other:.2f}" if tool and other else "n/a"]
        lines.append("| " + " | ".join(cells) + " |")
    lines += ["", "Spread of the fresh-process runs: fastest, median and slowest wall seconds, the slowest "
              "over the median, the median CPU seconds (user and system, all threads) and the machine's "
              "load average (1 minute) just before the runs, lowest to highest.", "",
              "| file | measurement | runs | min s | median s | max s | max/median | CPU s | load average |",
              "|---|---|---:|---:|---:|---:|---:|---:|---|"]
    for name in section["files"]:
        for job, res in section["results"][name].items():
            if job == "profile" or "min_s" not in res:
                continue
            middle = seconds_of(res)
            cpu = f"{res['cpu_s']:.2f}" if "cpu_s" in res else "n/a"
            average = (f"{res['load_average_min']:.1f}-{res['load_average_max']:.1f}"
                       if "load_average_min" in res else "n/a")
            lines.append(f"| {name} | {job} | {res['count']} | {res['min_s']:.3f} | {middle:.3f} | "
                         f"{res['max_s']:.3f} | {res['max_s'] / middle:.2f} | {cpu} | {average} |")
    targets = section.get("targets") or []
    if targets:
        lines += ["", "Load targets, today:", "",
                  "| target | file | figure | limit | met |", "|---|---|---:|---:|---|"]
        for t in targets:
            lines.append(f"| {t['target']} | {t.get('file', '')} | {fmt(t['value'], t['unit'])} | "
                         f"{fmt(t['limit'], t['unit'])} | {'yes' if t['met'] else '**no**'} |")
    lines += ["", LOAD_END]
    block = "\n".join(lines)
    text = path.read_text() if path.exists() else "# Benchmarks\n"
    if LOAD_BEGIN in text:
        before, rest = text.split(LOAD_BEGIN, 1)
        after = rest.split(LOAD_END, 1)[1] if LOAD_END in rest else ""
        path.write_text(before + block + after)
    else:
        path.write_text(text.rstrip("\n") + "\n\n## Load on the shapes users have\n\n" + block + "\n")


# --------------------------------------------------------------------------
# Targets, table, chart
# --------------------------------------------------------------------------

def run_of(report: dict, tool: str, file: str) -> dict | None:
    for run in report["runs"]:
        if run["tool"] == tool and run["file"] == file and "load_s" in run:
            return run
    return None


def targets(report: dict) -> list[dict]:
    """Each target with its figure, in the same run. On a quick run the
    figures are computed the same way, on the small files."""
    out = []
    big = list(report["files"])[-1]  # the largest synthetic file measured
    info = report["files"][big]
    lv = run_of(report, "lorvane", big)

    def add(name, value, limit, met, unit=""):
        out.append({"target": name, "file": big if "wn18rr" not in name else "wn18rr",
                    "value": value, "limit": limit, "met": met, "unit": unit})

    def ratio(tool, key, file=big):
        other = run_of(report, tool, file)
        mine = run_of(report, "lorvane", file)
        if not other or not mine or key not in other or key not in mine:
            return None
        return other[key] / mine[key]

    if lv:
        r = ratio("polars-1t", "load_s")
        add("load faster than polars read_csv, 1 thread (ratio polars/lorvane > 1)", r, 1.0,
            r is not None and r > 1.0, "x")
        r = ratio("pandas", "load_s")
        add("load >= 10x faster than pandas read_csv + factorize", r, 10.0, r is not None and r >= 10, "x")
        r = ratio("networkx", "load_s")
        add("load >= 50x faster than networkx MultiDiGraph", r, 50.0, r is not None and r >= 50, "x")
        tps = lv["triples"] / lv["load_s"]
        add("load >= 3 million triples/s", tps, 3e6, tps >= 3e6, "triples/s")
        allowed = 40 * info["triples"] + info["label_bytes"]
        add("sampler <= 40 B/triple + label bytes", lv["rss_bytes"], allowed, lv["rss_bytes"] <= allowed, "B")
        add("peak <= 40 B/triple + label bytes + file size", lv["peak_bytes"], allowed + info["bytes"],
            lv["peak_bytes"] <= allowed + info["bytes"], "B")
        r = ratio("pandas", "rss_bytes")
        add("memory <= half of pandas (ratio pandas/lorvane >= 2)", r, 2.0, r is not None and r >= 2, "x")
        r = ratio("reference", "ns_per_path")
        add("sampling >= 50x the plain-Python model", r, 50.0, r is not None and r >= 50, "x")
        r = ratio("igraph", "ns_per_path")
        add("faster per path than igraph random_walk per call (ratio > 1)", r, 1.0,
            r is not None and r > 1, "x")
    wn = run_of(report, "lorvane", "wn18rr")
    if wn and "paths_per_s" in wn:
        add("wn18rr: >= 2 million paths/s in a Python loop", wn["paths_per_s"], 2e6,
            wn["paths_per_s"] >= 2e6, "paths/s")
        r = ratio("reference", "ns_per_path", "wn18rr")
        add("wn18rr: sampling >= 50x the plain-Python model", r, 50.0, r is not None and r >= 50, "x")
        r = ratio("igraph", "ns_per_path", "wn18rr")
        add("wn18rr: faster per path than igraph random_walk per call", r, 1.0, r is not None and r > 1, "x")
    star, sparse = report["degree"].get("star", {}), report["degree"].get("sparse", {})
    if "ns_per_step" in star and "ns_per_step" in sparse:
        r = star["ns_per_step"] / sparse["ns_per_step"]
        hub = report["degree"]["star"].get("triples", 0)
        out.append({"target": f"ns/step on a {hub:,}-edge hub within 2x of a sparse graph",
                    "file": "star/sparse", "value": r, "limit": 2.0, "met": r <= 2.0, "unit": "x"})
    return out


def fmt(value, unit: str = "") -> str:
    if value is None:
        return "n/a"
    if unit == "B":
        return f"{value / 2**20:,.1f} MiB"
    if unit == "x":
        return f"{value:,.2f}x" if value < 10 else f"{value:,.1f}x"
    if isinstance(value, float) and value >= 1e5:
        return f"{value / 1e6:,.2f} M"
    if isinstance(value, float):
        return f"{value:,.0f}" if value >= 100 else f"{value:,.3g}"
    return f"{value:,}"


TOOL_NAMES = {
    "lorvane": "lorvane", "reference": "plain Python (tests/reference.py)",
    "pandas": "pandas read_csv + factorize", "polars-1t": "polars read_csv, 1 thread",
    "polars": "polars read_csv, default threads", "networkx": "networkx MultiDiGraph",
    "igraph": "python-igraph",
}


def write_markdown(report: dict, path: pathlib.Path, chart: str) -> None:
    m = report["machine"]
    lines = [RESULT_BEGIN, "",
             f"Run: `python bench/run.py{' --quick' if report['mode'] == 'quick' else ''}`, "
             f"{report['seconds']:.0f} s. Machine: {m['cpu']}, {m['cores']} cores, "
             f"{(m['memory_bytes'] or 0) / 2**30:.0f} GiB, Python {m['python']}, {m['platform']}. "
             f"Load average {m['load_average_start'][0]:.1f} at the start, "
             f"{m['load_average_end'][0]:.1f} at the end (other work on the machine adds noise).",
             "", "Versions: " + ", ".join(f"{k} {v}" for k, v in m["versions"].items() if v) + ".", "",
             "Files:", "", "| file | triples | bytes | entities | relations | distinct label bytes |",
             "|---|---:|---:|---:|---:|---:|"]
    for name, f in report["files"].items():
        lines.append(f"| {name} (`{f['path']}`) | {f['triples']:,} | {f['bytes']:,} | {f['entities']:,} "
                     f"| {f['relations']:,} | {f['label_bytes']:,} |")
    lines += ["", "### Targets", "", "| target | file | figure | limit | met |", "|---|---|---:|---:|---|"]
    for t in report["targets"]:
        lines.append(f"| {t['target']} | {t['file']} | {fmt(t['value'], t['unit'])} | "
                     f"{fmt(t['limit'], t['unit'])} | {'yes' if t['met'] else '**no**'} |")
    for name, f in report["files"].items():
        mine = run_of(report, "lorvane", name)
        lines += ["", f"### {name}: {f['triples']:,} triples, {f['bytes'] / 2**20:,.1f} MiB", "",
                  "Ratios are the other tool's figure over lorvane's (load, memory, ns per path, ns per "
                  "step): above 1 means lorvane is faster or smaller.", "",
                  "| tool | load s | triples/s | ratio | RSS B/triple | ratio | peak B/triple | "
                  "paths/s | ns/path | ratio | ns/step (long) | ratio |",
                  "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]
        for run in report["runs"]:
            if run["file"] != name:
                continue
            label = TOOL_NAMES[run["tool"]]
            if "load_s" not in run:
                why = run.get("missing") or run.get("failed") or run.get("skipped")
                lines.append(f"| {label} | not measured: {why} |" + " |" * 10)
                continue
            n = f["triples"]

            def r(key):
                if not mine or key not in run or key not in mine or not mine[key]:
                    return ""
                if run is mine:
                    return "1x"
                return fmt(run[key] / mine[key], "x")

            cells = [label, f"{run['load_s']:.3f}", f"{n / run['load_s'] / 1e6:,.2f} M", r("load_s"),
                     f"{run['rss_bytes'] / n:,.1f}", r("rss_bytes"), f"{run['peak_bytes'] / n:,.1f}",
                     fmt(float(run["paths_per_s"])) if "paths_per_s" in run else "",
                     f"{run['ns_per_path']:,.0f}" if "ns_per_path" in run else "", r("ns_per_path"),
                     f"{run['ns_per_step']:,.0f}" if "ns_per_step" in run else "", r("ns_per_step")]
            lines.append("| " + " | ".join(cells) + " |")
    star, sparse = report["degree"].get("star", {}), report["degree"].get("sparse", {})
    lines += ["", "### Degree independence", "",
              "Long walks (mean 50, max 100) with lorvane on a star whose hub has "
              "one edge per line and on a sparse graph with the same number of lines.", "",
              "| graph | ns/step |", "|---|---:|"]
    for shape, d in (("star", star), ("sparse", sparse)):
        lines.append(f"| {shape} (`{d.get('path', '?')}`) | "
                     f"{d['ns_per_step']:,.1f} |" if "ns_per_step" in d else f"| {shape} | n/a |")
    lines += ["", f"![benchmark chart]({chart})", "", RESULT_END]
    block = "\n".join(lines)
    if path.exists() and RESULT_BEGIN in path.read_text():
        text = path.read_text()
        head, rest = text.split(RESULT_BEGIN, 1)
        tail = rest.split(RESULT_END, 1)[1] if RESULT_END in rest else ""
        path.write_text(head + block + tail)
    else:
        path.write_text("# Benchmarks\n\n" + block + "\n")


def write_chart(report: dict, path: pathlib.Path) -> None:
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    big = list(report["files"])[-1]
    panels = [(f"load, {big} (s, lower is better)", big, "load_s", 1),
              (f"resident memory, {big} (bytes/triple)", big, "rss_bytes", report["files"][big]["triples"]),
              ("sampling, wn18rr (ns/path, Python loop)", "wn18rr", "ns_per_path", 1)]
    fig, axes = plt.subplots(1, 3, figsize=(15, 4.8))
    for ax, (title, file, key, scale) in zip(axes, panels):
        names, values = [], []
        for run in report["runs"]:
            if run["file"] == file and key in run:
                names.append(TOOL_NAMES[run["tool"]].replace(" (tests/reference.py)", "")
                             .replace(" read_csv", "").replace(" + factorize", "+factorize"))
                values.append(run[key] / scale)
        colors = ["#c0392b" if n == "lorvane" else "#7f8c8d" for n in names]
        ax.barh(names, values, color=colors)
        ax.set_xscale("log")
        ax.set_title(title, fontsize=10)
        ax.invert_yaxis()
        for i, v in enumerate(values):
            ax.text(v, i, f" {v:,.3g}", va="center", fontsize=8)
        ax.tick_params(axis="y", labelsize=8)
        if values:
            ax.set_xlim(min(values) / 2, max(values) * 8)  # room for the figures
    fig.suptitle(f"lorvane and the anchors, one run on {report['machine']['cpu']} "
                 f"({report['machine']['cores']} cores)", fontsize=11)
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description="lorvane benchmarks against the anchors")
    parser.add_argument("--quick", action="store_true", help="small smoke run (seconds)")
    parser.add_argument("--sizes", default="1M,10M", help="synthetic sizes, e.g. 1M,10M,20M")
    parser.add_argument("--skip", default="", help="tools (or tool@file) to leave out, comma-separated; in the load comparison cli leaves out the tool's runs, base the baseline build's")
    parser.add_argument("--out", type=pathlib.Path, default=None,
                        help="write results.json, benchmarks.md and the chart here")
    parser.add_argument("--timeout", type=float, default=3600.0, help="seconds per measurement")
    parser.add_argument("--part", choices=["all", "anchors", "load"], default="all",
                        help="the anchors' tables, the load comparison, or both; one part alone "
                             "keeps the other's figures in the results file")
    parser.add_argument("--data", type=pathlib.Path, default=gen_synthetic.DATA_DIR,
                        help="directory of the synthetic files (generated there if missing)")
    parser.add_argument("--shapes", default=LOAD_SHAPES, help="shapes of the load comparison")
    parser.add_argument("--load-size", default="10M", help="lines of each shape's file in the load comparison")
    parser.add_argument("--warm-memory", type=float, default=2.0, metavar="GIB",
                        help="GiB of fresh memory touched and freed before each timed load (0: none)")
    parser.add_argument("--repeats", type=int, default=0,
                        help="rounds of the load comparison (default 3, quick 1)")
    parser.add_argument("--paths", type=int, default=0,
                        help="paths the tool writes in the load comparison (default 5,000,000)")
    parser.add_argument("--cli", default=None, help="the lorvane tool to time (default: the one "
                        "beside this interpreter, else on PATH)")
    parser.add_argument("--baseline-cli", default=None,
                        help="another lorvane tool binary, timed in the same rounds")
    parser.add_argument("--baseline-python", default=None,
                        help="an interpreter with another build of the module, timed in the same rounds")
    parser.add_argument("--render", action="store_true",
                        help="only rewrite the table and chart from bench/results.json")
    parser.add_argument("--worker", help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.render:
        report = json.loads((BENCH / "results.json").read_text())
        write_chart(report, ROOT / "docs" / "benchmarks.png")
        write_markdown(report, ROOT / "docs" / "benchmarks.md", "benchmarks.png")
        if "load" in report:
            write_load_markdown(report["load"], ROOT / "docs" / "benchmarks.md")
        return 0
    if args.worker:
        job = json.loads(args.worker)
        if job.get("degree"):
            result = degree_worker(job)
        elif job.get("profile"):
            result = profile_worker(job)
        else:
            result = worker(job)
        print(json.dumps(result))
        return 0
    return main_run(args)


if __name__ == "__main__":
    sys.exit(main())
