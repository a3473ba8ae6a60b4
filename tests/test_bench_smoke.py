"""The benchmark suite runs: `bench/run.py --quick` in a subprocess writes its
three outputs with figures for every tool. Timings are not checked here;
speed and memory targets live in the benchmarks themselves."""

import importlib.util
import json
import os
import pathlib
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
ANCHORS = ["numpy", "pandas", "polars", "networkx", "igraph", "matplotlib"]
TOOLS = {"lorvane", "reference", "pandas", "polars-1t", "polars", "networkx", "igraph"}


pytestmark = pytest.mark.xdist_group("bench")  # one benchmark run, not one per worker


@pytest.fixture(scope="module")
def quick_run(tmp_path_factory):
    if "asan" in os.environ.get("LD_PRELOAD", ""):
        # tools/sanitize.sh reruns every test with the sanitizer runtime
        # preloaded; the anchors' native code aborts under it. The plain
        # test run covers the suite.
        pytest.skip("benchmark smoke run is not made under the AddressSanitizer preload")
    missing = [m for m in ANCHORS if importlib.util.find_spec(m) is None]
    if missing:
        pytest.skip(f"benchmark anchors not installed (pip install -r bench/requirements.txt): {missing}")
    out = tmp_path_factory.mktemp("bench")
    done = subprocess.run([sys.executable, str(ROOT / "bench" / "run.py"), "--quick", "--out", str(out)],
                          capture_output=True, text=True, timeout=240)
    assert done.returncode == 0, done.stderr[-3000:]
    return out


def test_quick_run_writes_its_three_outputs(quick_run):
    for name in ("results.json", "benchmarks.md", "benchmarks.png"):
        assert (quick_run / name).stat().st_size > 0, name
    assert (quick_run / "benchmarks.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_every_tool_is_measured_on_every_file(quick_run):
    report = json.loads((quick_run / "results.json").read_text())
    assert report["mode"] == "quick"
    for name, info in report["files"].items():
        runs = {r["tool"]: r for r in report["runs"] if r["file"] == name}
        assert set(runs) == TOOLS, name
        for tool, run in runs.items():
            assert run.get("load_s", 0) > 0, (name, tool, run)
            assert "rss_bytes" in run and "peak_bytes" in run, (name, tool)
        for tool in ("lorvane", "reference", "networkx", "igraph"):
            assert runs[tool]["ns_per_path"] > 0 and runs[tool]["ns_per_step"] > 0, (name, tool)
        # The sampler saw every line of the file.
        assert runs["lorvane"]["triples"] == info["triples"], name


def test_degree_pair_and_targets_are_reported(quick_run):
    report = json.loads((quick_run / "results.json").read_text())
    assert report["degree"]["star"]["ns_per_step"] > 0
    assert report["degree"]["sparse"]["ns_per_step"] > 0
    assert report["degree"]["star"]["triples"] == report["degree"]["sparse"]["triples"] == 20_000
    names = " ".join(t["target"] for t in report["targets"])
    for word in ("polars", "pandas", "networkx", "plain-Python", "igraph", "hub", "million paths/s"):
        assert word in names, word
    text = (quick_run / "benchmarks.md").read_text()
    assert "| lorvane |" in text and "benchmarks.png" in text and report["machine"]["cpu"] in text
