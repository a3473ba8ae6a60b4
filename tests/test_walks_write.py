"""Graph.write_corpus: the tool's files byte for byte in every format, plain
and gzip, on any thread count, with the tool's manifest; a failed or
interrupted write leaves every file that was there as it was and no
temporary file; two names for one file are refused."""

import inspect
import json
import os
import signal
import subprocess
import sys
import time

import pytest

from lorvane_walks import Graph
from test_cli import find_cli

FORMATS = ["tsv", "jsonl", "text", "ids", "jsonl-text"]
# (mode, write_corpus() arguments, the tool's arguments)
MODES = [
    ("uniform", {"count": 2500}, ["-n", 2500]),
    ("listed-per-entity", {"per_entity": 300, "starts": ["france", "spain", "france", "china"]},
     ["--per-entity", 300, "--starts"]),
    ("second-order-law", {"count": 2500, "steps": "plain", "p": 0.5, "q": 2.0, "dead_ends": "stop"},
     ["-n", 2500, "--steps", "plain", "--p", 0.5, "--q", 2, "--dead-ends", "stop"]),
    ("merged-law", {"count": 2500, "parallel_edges": "merge"}, ["-n", 2500, "--parallel-edges", "merge"]),
]


@pytest.fixture(scope="module")
def graph(countries):
    return Graph(countries)


def tool(*args):
    subprocess.run([find_cli(), *map(str, args)], capture_output=True, check=True, timeout=120)


def without_names(manifest):
    """What a manifest says of the run, without the names of its files and
    what differs by front (tool, command, options, the time)."""
    return {"version": manifest["version"],
            "input": {k: manifest["input"][k] for k in ("name", "bytes", "sha256")},
            "seed": manifest["seed"], "stream": manifest["stream"], "walks": manifest["walks"],
            "outputs": {key: value and {"bytes": value["bytes"], "sha256": value["sha256"]}
                        for key, value in manifest["outputs"].items()}}


@pytest.mark.parametrize("threads", [1, 3])
@pytest.mark.parametrize("suffix", ["", ".gz"])
@pytest.mark.parametrize("fmt", FORMATS)
@pytest.mark.parametrize("kwargs, args", [pytest.param(*m[1:], id=m[0]) for m in MODES])
def test_the_file_is_the_tools_file(graph, countries, tmp_path, kwargs, args, fmt, suffix, threads):
    starts = tmp_path / "starts.txt"
    starts.write_text("".join(f"{label}\n" for label in kwargs.get("starts", [])))
    args = [a if a != "--starts" else f"--starts={starts}" for a in args]
    vocab = {"vocab": tmp_path / f"v.txt{suffix}"} if fmt == "ids" else {}
    written = graph.write_corpus(tmp_path / f"p{suffix}", **kwargs, seed=5, mean=3, max=7, form="full",
                                 format=fmt, threads=threads, manifest=tmp_path / "p.json", **vocab)
    tool("sample", countries, *args, "--seed", 5, "--mean", 3, "--max", 7, "--form", "full", "--format", fmt,
         "-o", tmp_path / f"t{suffix}", "--manifest", tmp_path / "t.json",
         *(["--vocab", tmp_path / f"tv.txt{suffix}"] if vocab else []))
    assert (tmp_path / f"p{suffix}").read_bytes() == (tmp_path / f"t{suffix}").read_bytes()
    if vocab:
        assert vocab["vocab"].read_bytes() == (tmp_path / f"tv.txt{suffix}").read_bytes()
    mine, theirs = (json.loads((tmp_path / name).read_text()) for name in ("p.json", "t.json"))
    assert without_names(mine) == without_names(theirs)
    assert written == mine["walks"]
    assert (mine["tool"], mine["command"], mine["input"]["skip_lines"]) == ("lorvane_walks", "Graph.write_corpus", 0)
    assert mine["options"]["format"] == fmt and mine["options"]["threads"] == threads
    # The options are the call's arguments: given again, they write the same bytes.
    again = {k: v for k, v in mine["options"].items() if v is not None and k not in ("path", "vocab", "manifest")}
    graph.write_corpus(tmp_path / f"again{suffix}", **again, **dict.fromkeys(vocab, tmp_path / f"again-v{suffix}"))
    assert (tmp_path / f"again{suffix}").read_bytes() == (tmp_path / f"p{suffix}").read_bytes()


def test_a_graph_from_triples_has_no_input_in_its_manifest(tmp_path):
    g = Graph.from_triples([("a", "r", "b"), ("b", "r", "c")])
    assert g.write_corpus(tmp_path / "p.tsv", 3, manifest=tmp_path / "m.json") == 3
    assert json.loads((tmp_path / "m.json").read_text())["input"] is None


# (case, write_corpus() arguments given the folder, the file named by the error)
FAILURES = [
    ("bad-vocab", lambda d: {"format": "ids", "vocab": d / "missing" / "v.txt"}, "missing/v.txt"),
    ("bad-manifest", lambda d: {"manifest": d / "missing" / "m.json"}, "missing/m.json"),
    ("vocab-is-a-folder", lambda d: {"format": "ids", "vocab": d}, None),
]


@pytest.mark.parametrize("kwargs, named", [pytest.param(*f[1:], id=f[0]) for f in FAILURES])
def test_a_failed_write_leaves_the_files_as_they_were(graph, tmp_path, kwargs, named):
    out = tmp_path / "corpus.tsv"
    out.write_bytes(b"old\n")
    with pytest.raises(OSError) as failure:
        graph.write_corpus(out, 100, **kwargs(tmp_path))
    if named:
        assert str(failure.value.filename).endswith(named)
    assert out.read_bytes() == b"old\n"
    assert sorted(os.listdir(tmp_path)) == ["corpus.tsv"]


# (case, names of the files in the folder for path, vocab, manifest; the message)
COLLISIONS = [
    ("path-manifest", ("x.tsv", None, "x.tsv"), "path and manifest name the same file"),
    ("path-vocab", ("x.ids", "./x.ids", None), "path and vocab name the same file"),
    ("vocab-manifest-by-link", ("x.ids", "v.txt", "link"), "vocab and manifest name the same file"),
    ("dash-is-a-file-here", ("-", None, "./-"), "path and manifest name the same file"),
]


@pytest.mark.parametrize("names, message", [pytest.param(*c[1:], id=c[0]) for c in COLLISIONS])
def test_two_names_for_one_file_are_refused(graph, tmp_path, monkeypatch, names, message):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "v.txt").write_bytes(b"old\n")
    os.symlink("v.txt", tmp_path / "link")
    path, vocab, manifest = names
    with pytest.raises(ValueError, match=message):
        graph.write_corpus(path, 10, format="ids" if vocab else "tsv", vocab=vocab, manifest=manifest)
    assert sorted(os.listdir(tmp_path)) == ["link", "v.txt"]
    assert (tmp_path / "v.txt").read_bytes() == b"old\n"


def test_the_graphs_file_is_not_written_over(tsv):
    data = tsv(b"a\tr\tb\n")
    with pytest.raises(ValueError, match="the graph's path and path name the same file"):
        Graph(data).write_corpus(data, 3)
    with open(data, "rb") as f:
        assert f.read() == b"a\tr\tb\n"


# A child writes a corpus far too long to finish over a file that is there;
# Ctrl-C (SIGINT) sent while it writes must stop it with KeyboardInterrupt.
CHILD = r"""
import signal, sys
import lorvane_walks
signal.signal(signal.SIGINT, signal.default_int_handler)
graph = lorvane_walks.Graph(sys.argv[1])
print("writing", flush=True)
try:
    graph.write_corpus(sys.argv[2], 100_000_000, threads=int(sys.argv[3]), manifest=sys.argv[2] + ".json")
    print("written", flush=True)
except KeyboardInterrupt:
    print("interrupted", flush=True)
"""


@pytest.mark.parametrize("suffix", ["", ".gz"])
@pytest.mark.parametrize("threads", [1, 3])
def test_ctrl_c_leaves_no_temporary_file(wn18rr, tmp_path, threads, suffix):
    out = tmp_path / f"corpus.tsv{suffix}"
    out.write_bytes(b"old\n")
    child = subprocess.Popen([sys.executable, "-c", CHILD, wn18rr, str(out), str(threads)],
                             stdout=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "writing\n"
        time.sleep(0.5)
        child.send_signal(signal.SIGINT)
        assert child.stdout.readline() == "interrupted\n"
        assert child.wait(10) == 0
    finally:
        child.kill()
        child.wait()
    assert sorted(os.listdir(tmp_path)) == [out.name]
    assert out.read_bytes() == b"old\n"


def test_the_signature_and_the_doc():
    assert str(inspect.signature(Graph.write_corpus)).startswith("(self, /, path, count=None, *, per_entity=None")
    assert "format='tsv', vocab=None, manifest=None, length=None, steps='leave-one-out'" in \
        str(inspect.signature(Graph.write_corpus))
    assert "Returns the number of paths written" in Graph.write_corpus.__doc__
