#!/usr/bin/env python3
"""N-Triples and bzip2 input: load speed against the TSV of the same triples,
against Python RDF parsers, and bzip2 decoding on 8 threads against one.

    python bench/rdf.py --data /work/bench-data            # all three parts
    python bench/rdf.py --data DIR --part load --rounds 5  # one part

Needs DIR/uri-10M-s1.tsv (bench/gen_synthetic.py 10M --shape uri --dir DIR);
makes DIR/uri-10M-s1.nt from it (one `<h> <r> <t> .` line per triple) and
DIR/uri-10M-s1.nt.bz2 (bzip2 -9, by lbzip2 if installed, else bzip2) if they
are missing. The tool is build/dev/lorvane unless --cli says otherwise; the
bzip2 part needs the test-only module _lorvane_probe (built with
-DLORVANE_TEST_MODULE=ON) on PYTHONPATH.

- load: `lorvane info --json --threads T` on the .tsv and on the .nt, for
  T = 1, then T = 8, alternated in rounds (the order reversed from one round
  to the next); the medians of the tool's own load_seconds, as triples/s,
  and the N-Triples/TSV ratio, of the medians and per round.
- parsers: the first 100,000 lines of the .nt, read by rdflib's N-Triples
  parser (into a Graph) and by pyoxigraph's parser (iterating the triples),
  against `lorvane info --threads 1` on the same slice (its load_seconds);
  best of three each. (pip install -r bench/requirements-rdf.txt)
- bzip2: the .nt.bz2 decoded alone (_lorvane_probe.decode) on 1 thread and
  on 8, alternated; medians and their ratio.

The machine's load average is printed before and after each part: other
work on the machine slows the 8-thread runs most.
"""

from __future__ import annotations

import argparse
import json
import os
import pathlib
import shutil
import statistics
import subprocess
import sys
import time

from page_cache import ready

ROOT = pathlib.Path(__file__).resolve().parent.parent


def load_average() -> str:
    return " ".join(f"{x:.1f}" for x in os.getloadavg())


def make_files(data: pathlib.Path) -> tuple[pathlib.Path, pathlib.Path, pathlib.Path]:
    tsv, nt, bz = data / "uri-10M-s1.tsv", data / "uri-10M-s1.nt", data / "uri-10M-s1.nt.bz2"
    if not nt.exists():
        part = nt.with_suffix(".nt.part")
        with open(tsv, encoding="utf-8") as source, open(part, "w", encoding="utf-8") as out:
            for line in source:
                h, r, t = line.rstrip("\n").split("\t")[:3]
                out.write(f"<{h}> <{r}> <{t}> .\n")
        part.rename(nt)
    if not bz.exists():
        part = bz.with_suffix(".bz2.part")
        compressor = ["lbzip2", "-9"] if shutil.which("lbzip2") else ["bzip2", "-9"]
        with open(nt, "rb") as source, open(part, "wb") as out:
            subprocess.run([*compressor, "-c"], stdin=source, stdout=out, check=True)
        part.rename(bz)
    return tsv, nt, bz


def info_seconds(cli: str, path: pathlib.Path, threads: int, memory: int = 0) -> tuple[float, int]:
    ready(path, memory)
    out = subprocess.run([cli, "info", "--json", "--threads", str(threads), str(path)],
                         capture_output=True, check=True).stdout
    info = json.loads(out)
    return info["load_seconds"], info["triples"]


def part_load(cli: str, tsv: pathlib.Path, nt: pathlib.Path, rounds: int, memory: int) -> None:
    # Each thread count on its own, TSV and N-Triples in turn (the order
    # reversed each round): a run then always follows one of the same thread
    # count, whose freed memory leaves the next run's fresh pages alike;
    # `memory` bytes are touched and freed before each run (page_cache.py).
    print(f"load average before: {load_average()}")
    for threads in (1, 8):
        times: dict[pathlib.Path, list[float]] = {tsv: [], nt: []}
        triples = 0
        for i in range(rounds):
            for path in (tsv, nt) if i % 2 == 0 else (nt, tsv):
                seconds, triples = info_seconds(cli, path, threads, memory)
                times[path].append(seconds)
        t, n = statistics.median(times[tsv]), statistics.median(times[nt])
        pairs = statistics.median(a / b for a, b in zip(times[tsv], times[nt]))
        print(f"{threads} thread(s): TSV {t:.2f} s ({triples / t / 1e6:.2f} M triples/s), "
              f"N-Triples {n:.2f} s ({triples / n / 1e6:.2f} M triples/s), ratio {t / n:.2f} "
              f"(median of the rounds' ratios {pairs:.2f})")
    print(f"load average after: {load_average()}")


def best(function, repeat: int = 3) -> float:
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        function()
        times.append(time.perf_counter() - start)
    return min(times)


def part_parsers(cli: str, nt: pathlib.Path, workdir: pathlib.Path) -> None:
    workdir.mkdir(parents=True, exist_ok=True)
    sample = workdir / "slice-100k.nt"
    with open(nt, "rb") as source:
        sample.write_bytes(b"".join(line for _, line in zip(range(100_000), source)))
    print(f"load average before: {load_average()}")
    ours = min(info_seconds(cli, sample, 1)[0] for _ in range(3))
    print(f"lorvane (1 thread): {ours * 1000:.1f} ms, {100_000 / ours / 1e6:.2f} M triples/s")
    try:
        import rdflib
        seconds = best(lambda: rdflib.Graph().parse(str(sample), format="nt"))
        print(f"rdflib {rdflib.__version__} N-Triples parser: {seconds:.2f} s, "
              f"lorvane {seconds / ours:.0f}x faster")
    except ImportError:
        print("rdflib: not installed")
    try:
        import pyoxigraph
        seconds = best(lambda: sum(1 for _ in pyoxigraph.parse(path=str(sample),
                                                               format=pyoxigraph.RdfFormat.N_TRIPLES)))
        print(f"pyoxigraph {pyoxigraph.__version__} parser: {seconds * 1000:.1f} ms, "
              f"lorvane {seconds / ours:.1f}x faster")
    except ImportError:
        print("pyoxigraph: not installed")
    print(f"load average after: {load_average()}")


def part_bzip2(bz: pathlib.Path, rounds: int) -> None:
    import _lorvane_probe
    print(f"load average before: {load_average()}")
    times: dict[int, list[float]] = {1: [], 8: []}
    size = 0
    for i in range(rounds):
        for threads in (1, 8) if i % 2 == 0 else (8, 1):
            start = time.perf_counter()
            size = _lorvane_probe.decode(str(bz), "bz2", threads)
            times[threads].append(time.perf_counter() - start)
    print(f"load average after: {load_average()}")
    one, eight = statistics.median(times[1]), statistics.median(times[8])
    print(f"bzip2 {bz.stat().st_size / 1e6:.0f} MB -> {size / 1e9:.2f} GB: 1 thread {one:.1f} s "
          f"({size / one / 1e6:.0f} MB/s), 8 threads {eight:.1f} s ({size / eight / 1e6:.0f} MB/s), "
          f"ratio {one / eight:.2f}")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--data", type=pathlib.Path, required=True)
    parser.add_argument("--cli", default=str(ROOT / "build" / "dev" / "lorvane"))
    parser.add_argument("--part", choices=("load", "parsers", "bzip2"))
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--warm-memory", type=float, default=2.0, metavar="GIB",
                        help="GiB of fresh memory touched and freed before each timed load (0: none)")
    args = parser.parse_args()
    tsv, nt, bz = make_files(args.data)
    print(f"{os.cpu_count()} cores; {sys.platform}")
    if args.part in (None, "load"):
        part_load(args.cli, tsv, nt, args.rounds, int(args.warm_memory * 2**30))
    if args.part in (None, "parsers"):
        part_parsers(args.cli, nt, ROOT / "bench" / "out" / "rdf")
    if args.part in (None, "bzip2"):
        part_bzip2(bz, args.rounds)


if __name__ == "__main__":
    main()
