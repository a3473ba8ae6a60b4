"""The module lorvane_walks: corpora equal to the tool's bytes at any batch
size and thread count, graphs from triples equal to graphs from files, walks
from given starts against the plain-Python model, id arrays through the buffer
protocol, memory over many batches, the lock released while loading, errors,
pickling and the Python surface."""

import gzip
import inspect
import pathlib
import pickle
import signal
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

import lorvane
import lorvane_walks
from lorvane_walks import Graph
from reference import KG, ChaCha20Rng, WalkLaw, law_path_length, law_walk, poisson, read_file, read_triples
from test_cli import find_cli
from test_stress import assert_flat, growth, needs_proc

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "examples"))
import corpus  # noqa: E402  (the seed rule of the recipes)

# A graph with what tells readers apart: a self-loop, a parallel edge,
# labels beyond ASCII, an entity and a relation of one label, a CRLF line and
# a fourth field.
ODD = (b"a\tr\tb\n"
       b"b\tr\ta\n"
       b"a\tr\tb\n"
       b"b\tself\tb\n"
       b"\xc3\xa9t\xc3\xa9\tr\ta\r\n"
       b"r\ts p\t\xc3\xa9t\xc3\xa9\textra\n")


@pytest.fixture(scope="module")
def tool():
    exe = find_cli()

    def run(*args):
        return subprocess.run([exe, *map(str, args)], capture_output=True, check=True, timeout=120).stdout

    return run


@pytest.fixture(scope="module")
def graph(countries):
    return Graph(countries)


@pytest.fixture(scope="module")
def starts_file(tmp_path_factory):
    path = tmp_path_factory.mktemp("starts") / "starts.txt"
    path.write_text("france\nspain\nfrance\nchina\n")
    return str(path)


def rows_of(batches, ids):
    """The corpus's lines as the tool writes them: tsv, or ids joined by spaces."""
    lines = []
    for batch in batches:
        if ids:
            tokens, offsets = (np.asarray(a) for a in batch)
            lines += [" ".join(map(str, tokens[offsets[i]:offsets[i + 1]])) for i in range(len(offsets) - 1)]
        else:
            lines += ["\t".join(path) for path in batch]
    return lines


# (start mode, corpus() arguments, the tool's arguments); 2,500 paths are
# two whole blocks and a part of one.
MODES = [
    ("uniform", {"count": 2500}, ["-n", 2500]),
    ("listed", {"count": 2500, "starts": ["france", "spain", "france", "china"]}, ["-n", 2500, "--starts"]),
    ("per-entity", {"per_entity": 9}, ["--per-entity", 9]),
    ("listed-per-entity", {"per_entity": 700, "starts": ["france", "spain", "france", "china"]},
     ["--per-entity", 700, "--starts"]),
    ("single-stream", {"count": 2500, "single_stream": True}, ["-n", 2500, "--single-stream"]),
]
# (batch size, threads, ids)
BATCHES = [(1, 1, False), (1000, 3, True), (1024, 2, False), (5000, 8, True)]


@pytest.mark.parametrize("form", ["path", "full", "entities"])
@pytest.mark.parametrize("kwargs, args", [pytest.param(*m[1:], id=m[0]) for m in MODES])
@pytest.mark.parametrize("batch_size, threads, ids", [pytest.param(*b, id=f"batch{b[0]}-t{b[1]}-{'ids' if b[2] else 'str'}")
                                                      for b in BATCHES])
def test_a_corpus_is_the_tools_output(tool, graph, countries, starts_file, tmp_path, form, kwargs, args,
                                      batch_size, threads, ids):
    if kwargs.get("single_stream"):
        threads = 1
    args = [a if a != "--starts" else f"--starts={starts_file}" for a in args]
    fmt = ["--format", "ids", "--vocab", tmp_path / "vocab.txt"] if ids else []
    expected = tool("sample", countries, *args, "--seed", 11, "--mean", 3, "--max", 7, "--form", form,
                    "--threads", 1 if kwargs.get("single_stream") else 4, *fmt).decode().splitlines()
    corpus = graph.corpus(**kwargs, seed=11, mean=3, max=7, form=form, threads=threads, batch_size=batch_size,
                          ids=ids)
    assert len(corpus) == -(-len(expected) // batch_size)
    assert corpus.num_paths == len(expected)
    assert rows_of(corpus, ids) == expected
    if ids:
        vocabulary = [line.split("\t", 1)[1] for line in (tmp_path / "vocab.txt").read_text().splitlines()]
        assert list(graph.tokens) == vocabulary


# The walk laws: the same keyword arguments as the tool's options.
LAW_ROWS = [
    pytest.param({"length": 4, "steps": "plain", "p": 0.5, "q": 2.0},
                 ["--length", 4, "--steps", "plain", "--p", 0.5, "--q", 2], id="pq-plain-length"),
    pytest.param({"direction": "forward", "dead_ends": "stop", "mean": 3, "max": 7},
                 ["--direction", "forward", "--dead-ends", "stop", "--mean", 3, "--max", 7], id="forward-stop"),
    pytest.param({"parallel_edges": "merge", "steps": "plain", "q": 0.5},
                 ["--parallel-edges", "merge", "--steps", "plain", "--q", 0.5], id="merge-plain-q"),
]


@pytest.mark.parametrize("batch_size, threads, ids", [(1000, 3, True), (1024, 1, False)])
@pytest.mark.parametrize("law, args", LAW_ROWS)
def test_a_law_corpus_is_the_tools_output(tool, graph, countries, tmp_path, law, args, batch_size, threads, ids):
    fmt = ["--format", "ids", "--vocab", tmp_path / "vocab.txt"] if ids else []
    expected = tool("sample", countries, "-n", 2500, "--seed", 11, "--form", "full", *args, *fmt).decode()
    corpus = graph.corpus(2500, seed=11, form="full", threads=threads, batch_size=batch_size, ids=ids, **law)
    assert rows_of(corpus, ids) == expected.splitlines()


@pytest.mark.parametrize("law, args", LAW_ROWS)
def test_given_starts_walk_under_a_law_as_the_model_says(countries, graph, law, args):
    kg = KG.from_triples(read_triples(read_file(countries)))
    model = WalkLaw(length=law.get("length"), steps=law.get("steps", "leave-one-out"),
                    direction=law.get("direction", "both"), dead_ends=law.get("dead_ends", "back"),
                    p=law.get("p", 1.0), q=law.get("q", 1.0), parallel_edges=law.get("parallel_edges", "each"))
    starts = [5, 0, 270, 17] * 50
    walks = graph.walks(starts, 42, form="full", ids=False, threads=2, **law)
    for i, start in enumerate(starts):
        rng = ChaCha20Rng.from_random_state(lorvane_walks.derive_seed(42, i))
        length = law_path_length(rng, model, law.get("mean", 2.0), law.get("max", 10))
        assert walks[i] == law_walk(kg, kg.nodes[start], length, rng, model), i


@pytest.mark.parametrize("kwargs, args", [
    pytest.param({"drop_relations": ["neighbor"]}, ["--drop-relations", "neighbor"], id="drop"),
    pytest.param({"keep_relations": ("locatedin",), "drop_relations": []}, ["--keep-relations", "locatedin"],
                 id="keep"),
])
def test_relation_filters_are_the_tools(tool, countries, kwargs, args):
    graph = Graph(countries, **kwargs)
    expected = tool("sample", countries, "-n", 1500, "--seed", 3, "--form", "full", "--length", 3, *args)
    assert rows_of(graph.corpus(1500, seed=3, form="full", length=3), False) == expected.decode().splitlines()
    again = pickle.loads(pickle.dumps(graph))
    assert again.num_triples == graph.num_triples < Graph(countries).num_triples
    assert rows_of(again.corpus(50, seed=3), False) == rows_of(graph.corpus(50, seed=3), False)


def test_weights_are_the_tools(tool, countries, tsv):
    """A weighted graph (zeros among the weights), filtered, under p/q: the
    tool's bytes at two batch sizes, also once pickled; bad weights are the
    tool's errors as ValueError."""
    lines = read_file(countries).decode().splitlines()
    path = tsv("".join(f"{line}\t{i % 7 * 0.75}\n" for i, line in enumerate(lines)).encode())
    graph = Graph(path, weights_column=4, drop_relations=["neighbor"], threads=2)
    args = ("sample", path, "-n", 3000, "--seed", 5, "--form", "full", "--p", 0.5, "--q", 3, "--weights-column",
            4, "--drop-relations", "neighbor")
    expected = tool(*args).decode().splitlines()
    for batch_size in (1000, 4096):
        got = graph.corpus(3000, seed=5, form="full", p=0.5, q=3.0, batch_size=batch_size, threads=3)
        assert rows_of(got, False) == expected
    again = pickle.loads(pickle.dumps(graph))
    assert rows_of(again.corpus(3000, seed=5, form="full", p=0.5, q=3.0), False) == expected
    bad = tsv(b"a\tr\tb\t1\na\tr\tc\tnan\n")
    with pytest.raises(ValueError) as caught:
        Graph(bad, weights_column=4)
    result = subprocess.run([find_cli(), "sample", bad, "--weights-column", "4"], capture_output=True, text=True)
    assert str(caught.value) == f"{bad}:2: weight 'nan' is not a finite number >= 0"
    assert (result.returncode, result.stderr.strip()) == (1, "lorvane: " + str(caught.value))
    with pytest.raises(ValueError, match="weights_column must be at least 4"):
        Graph(path, weights_column=3)


def test_str_batches_share_the_graphs_strs(graph):
    batch = next(graph.corpus(200, form="full", seed=3))
    tokens = {id(s) for s in graph.tokens}
    assert all(id(s) in tokens for path in batch for s in path)


@pytest.mark.parametrize("content", [
    pytest.param(ODD, id="odd-labels"),
    pytest.param(b"", id="empty"),
    pytest.param(b"x\ty\tx\n" * 3, id="repeated-self-loop"),
])
def test_triples_from_an_iterable_are_the_files_triples(tsv, content):
    path = tsv(content)
    from_file = Graph(path)
    lines = [line.removesuffix(b"\r").split(b"\t")[:3] for line in content.split(b"\n")[:-1]]
    from_triples = Graph.from_triples((h.decode(), r.decode(), t.decode()) for h, r, t in lines)
    for name in ("num_triples", "num_entities", "num_relations", "tokens", "relation_labels", "relation_counts"):
        assert getattr(from_triples, name) == getattr(from_file, name), name
    assert dict(from_triples.entity_ids) == dict(from_file.entity_ids)
    if from_file.num_entities:
        assert rows_of(from_triples.corpus(300, form="full", seed=5), False) == \
            rows_of(from_file.corpus(300, form="full", seed=5), False)


def test_the_vocabulary_of_a_graph(tsv):
    g = Graph(tsv(ODD))
    assert g.entity_labels == ("a", "b", "été", "r")
    assert g.relation_labels == ("r", "self", "s p")
    assert dict(g.entity_ids) == {"a": 0, "b": 1, "été": 2, "r": 3}
    assert g.relation_ids["s p"] == 2
    assert g.relation_counts == {"r": 4, "self": 1, "s p": 1}
    assert g.tokens[4:6] == ("r::-->", "r::<--")
    assert (g.num_triples, g.num_entities, g.num_relations) == (6, 4, 3)
    with pytest.raises(TypeError):
        g.entity_ids["z"] = 9  # type: ignore[index]


def model_walk(kg: KG, start: int, seed: int, index: int, mean: float, max_len: int) -> list[str]:
    """Walk `index` of Graph.walks(): the stream of derive_seed(seed, index),
    one Poisson draw for the length, then the steps from the given start."""
    rng = ChaCha20Rng.from_random_state(lorvane_walks.derive_seed(seed, index))
    length = min(int(poisson(rng, mean)) + 1, max_len)
    node, prev, path = kg.nodes[start], None, [kg.nodes[start].label.decode()]
    for _ in range(length):
        edge, forward = kg.select_edge(node, prev, rng)
        prev = edge
        node = kg.nodes[edge.dst if forward else edge.src]
        path.append(edge.label.decode() + ("::-->" if forward else "::<--"))
    return path + [node.label.decode()]


@pytest.mark.parametrize("threads", [1, 3])
def test_given_starts_walk_as_the_model_says(countries, graph, threads):
    kg = KG.from_triples(read_triples(read_file(countries)))
    starts = np.array([5, 5, 0, 270, 17, 5] * 1500, dtype=np.int32)  # more than a piece of 4096
    walks = graph.walks(starts, 42, mean=2.5, max=6, threads=threads, ids=False)
    assert len(walks) == len(starts)
    for i in [0, 1, 2, 3, 4, 5, 4095, 4096, 8999]:
        assert walks[i] == model_walk(kg, int(starts[i]), 42, i, 2.5, 6)


def test_a_walk_depends_only_on_its_start_seed_and_index(graph):
    a = graph.walks([1, 2, 3, 4], 9, ids=False, form="full")
    b = graph.walks([1, 7, 3, 8, 9], 9, ids=False, form="full")
    assert (a[0], a[2]) == (b[0], b[2])
    tokens, offsets = graph.walks([1, 2, 3, 4], 9, form="full")
    as_strs = [[graph.tokens[t] for t in np.asarray(tokens)[o0:o1]]
               for o0, o1 in zip(np.asarray(offsets)[:-1], np.asarray(offsets)[1:])]
    assert as_strs == a


@pytest.mark.parametrize("starts", [
    pytest.param(lambda: [0, 1, 2], id="list"),
    pytest.param(lambda: (0, 1, 2), id="tuple"),
    pytest.param(lambda: range(3), id="range"),
    pytest.param(lambda: np.array([0, 1, 2], dtype=np.int8), id="numpy-int8"),
    pytest.param(lambda: np.array([0, 1, 2], dtype=np.uint64), id="numpy-uint64"),
    pytest.param(lambda: bytes([0, 1, 2]), id="bytes"),
    pytest.param(lambda: ["western_africa", "africa", "slovakia"], id="labels"),
])
def test_starts_in_any_form(graph, starts):
    assert graph.walks(starts(), 4, ids=False) == graph.walks([0, 1, 2], 4, ids=False)


def test_id_arrays_through_the_buffer_protocol(graph):
    tokens, offsets = graph.walks(list(range(50)), 1, form="entities")
    t, o = np.asarray(tokens), np.asarray(offsets)
    assert (t.dtype, o.dtype, tokens.typecode, offsets.typecode) == (np.uint32, np.int64, "I", "q")
    assert np.shares_memory(t, np.asarray(tokens))  # no copy: both views are the array's memory
    assert not t.flags.writeable
    assert len(tokens) == o[-1] and len(offsets) == 51 and o[0] == 0
    assert list(memoryview(tokens)) == list(tokens) == t.tolist()
    assert memoryview(offsets).format == "q" and memoryview(tokens).format == "I"
    assert memoryview(tokens).readonly
    with pytest.raises(TypeError):
        memoryview(tokens)[0] = 1
    del tokens
    assert t.sum() >= 0  # the view keeps the memory alive
    empty, rows = graph.walks([], 1)
    assert np.asarray(empty).shape == (0,) and np.asarray(rows).tolist() == [0]


# Each row: what one call does; it runs thousands of times with memory flat.
GROWTH = [
    ("str batches", lambda g: list(g.corpus(3000, form="full", batch_size=700))),
    ("id batches", lambda g: [np.asarray(a) for b in g.corpus(3000, batch_size=700, ids=True) for a in b]),
    ("per-entity batches, 2 threads", lambda g: list(g.corpus(per_entity=3, threads=2, batch_size=500, ids=True))),
    ("walks", lambda g: g.walks([i % 271 for i in range(500)], 3, ids=False)),
    ("failed walks", lambda g: pytest.raises(IndexError, g.walks, [0, 10**6], 3)),
    ("graph from triples", lambda g: Graph.from_triples([("a", "r", "b")] * 100)),
]


@needs_proc
@pytest.mark.parametrize("call", [pytest.param(c, id=name) for name, c in GROWTH])
def test_memory_and_references_stay_flat(graph, call):
    refs = [sys.getrefcount(s) for s in graph.tokens[:5]]
    assert_flat(growth(lambda: call(graph), 1000, warm_up=50))
    assert [sys.getrefcount(s) for s in graph.tokens[:5]] == refs


def test_the_lock_is_released_while_loading(tmp_path):
    path = tmp_path / "big.tsv"
    with open(path, "w") as f:
        for k in range(40):
            f.write("".join(f"e{k}x{i}\tr{i % 31}\te{k}x{(i * 7919) % 50000}\n" for i in range(50_000)))
    ticks, done = [0], threading.Event()

    def count():
        while not done.is_set():
            ticks[0] += 1

    counter = threading.Thread(target=count)
    counter.start()
    try:
        # The counter's rate while this thread sleeps (with the lock released).
        first = ticks[0]
        time.sleep(0.1)
        rate = (ticks[0] - first) / 0.1
        before = ticks[0]
        start = time.perf_counter()
        Graph(path)
        seconds = time.perf_counter() - start
        during = ticks[0] - before
    finally:
        done.set()
        counter.join()
    # Holding the lock through the load would leave the counter one switch
    # interval (5 ms) of its rate; released, it runs through most of the load.
    assert seconds > 0.1 and during > rate * seconds / 4, (seconds, during, rate)


# A child draws one batch far too long to finish; Ctrl-C (SIGINT) sent while
# it draws must stop it within half a second with KeyboardInterrupt.
CHILD = r"""
import signal, sys, time
import lorvane_walks
signal.signal(signal.SIGINT, signal.default_int_handler)
graph = lorvane_walks.Graph(sys.argv[1])
corpus = graph.corpus(20_000_000, ids=True, batch_size=20_000_000, threads=int(sys.argv[2]))
print("drawing", flush=True)
try:
    next(corpus)
    print("drawn", flush=True)
except KeyboardInterrupt:
    print("interrupted", time.monotonic(), flush=True)
"""


@pytest.mark.parametrize("threads", [1, 4])
def test_ctrl_c_stops_a_draw(wn18rr, threads):
    child = subprocess.Popen([sys.executable, "-c", CHILD, wn18rr, str(threads)], stdout=subprocess.PIPE,
                             text=True)
    try:
        assert child.stdout.readline() == "drawing\n"
        time.sleep(0.3)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        word, *when = child.stdout.readline().split()
        assert word == "interrupted"
        assert float(when[0]) - sent < 0.5
        assert child.wait(10) == 0
    finally:
        child.kill()
        child.wait()


def test_one_batch_at_a_time_per_corpus(wn18rr):
    """Two threads ask one corpus for its one long batch: one draws it, the
    other is refused while it draws (the lock is released meanwhile)."""
    corpus = Graph(wn18rr).corpus(4_000_000, ids=True, batch_size=4_000_000, mean=4)
    outcomes = []

    def ask():
        try:
            outcomes.append(len(next(corpus)[1]))
        except ValueError as error:
            outcomes.append(str(error))

    other = threading.Thread(target=ask)
    other.start()
    time.sleep(0.05)
    ask()
    other.join()
    assert sorted(outcomes, key=str) == [4_000_001, "Corpus already executing: another thread draws its next batch"]
    assert list(corpus) == []


def test_a_graph_is_pickled_as_its_path(countries, tsv):
    g = Graph(pathlib.Path(countries), skip_lines=2, threads=2)
    copy = pickle.loads(pickle.dumps(g))
    assert (copy.num_triples, copy.tokens) == (1109, g.tokens)
    with pytest.raises(TypeError, match="from_triples"):
        pickle.dumps(Graph.from_triples([("a", "r", "b")]))


@pytest.mark.parametrize("skip_lines, threads", [(0, 1), (0, 4), (2, 1), (2, 3)])
def test_a_gzip_file_is_its_text(tsv, countries, skip_lines, threads):
    text = pathlib.Path(countries).read_bytes()
    plain = Graph(tsv(b"x\ny\n" * (skip_lines // 2) + text), skip_lines=skip_lines)
    packed = Graph(tsv(gzip.compress(b"x\ny\n" * (skip_lines // 2) + text), "g.tsv.gz"), skip_lines=skip_lines,
                   threads=threads)
    assert (packed.num_triples, packed.tokens) == (plain.num_triples, plain.tokens)
    assert rows_of(packed.corpus(500, seed=2), False) == rows_of(plain.corpus(500, seed=2), False)


# The input's own faults, with the tool's messages.
@pytest.mark.parametrize("content, message", [
    pytest.param(gzip.compress(b"a\tr\tb\n" * 1000)[:40], "truncated gzip data", id="truncated-gzip"),
    pytest.param(b"\x1f\x8b" + b"\0" * 30, "corrupt gzip data", id="corrupt-gzip"),
    pytest.param(b"PK\x03\x04zip", "does not look like a text triples file (zip data)", id="zip"),
])
def test_input_faults_as_the_tool_gives_them(tsv, content, message):
    path = tsv(content)
    with pytest.raises(ValueError) as caught:
        Graph(path)
    assert str(caught.value).startswith(f"{path}: {message}")
    result = subprocess.run([find_cli(), "info", path], capture_output=True, text=True)
    assert result.stderr.strip() == "lorvane: " + str(caught.value)


def test_skip_lines_keep_the_files_line_numbers(tsv):
    path = tsv(b"head\ttail\n" + b"a\tr\tb\n" * 3 + b"c\td\n")
    with pytest.raises(ValueError, match=r":5: expected at least 3 tab-separated fields, found 2"):
        Graph(path, skip_lines=1)
    assert Graph(path + "", skip_lines=5).num_triples == 0


# (case, the call, the error, a fragment of its message)
ERRORS = [
    ("missing-file", lambda t, g: Graph(t.parent / "nope.tsv"), FileNotFoundError, "No such file"),
    ("directory", lambda t, g: Graph(t.parent), IsADirectoryError, "Is a directory"),
    ("nul-in-path", lambda t, g: Graph("a\0b"), ValueError, "embedded null character"),
    ("path-not-a-path", lambda t, g: Graph(3), TypeError, ""),
    ("threads-zero", lambda t, g: Graph(t, threads=0), ValueError, "threads"),
    ("mean-zero", lambda t, g: g.walks([0], 1, mean=0), ValueError, "mean_path_len must be a finite number"),
    ("mean-nan", lambda t, g: g.corpus(3, mean=float("nan")), ValueError, "got nan"),
    ("unknown-form", lambda t, g: g.corpus(3, form="every"), ValueError, "form must be"),
    ("start-out-of-range", lambda t, g: g.walks([0, 271], 1), IndexError, "entity id 271 is out of range"),
    ("negative-start", lambda t, g: g.walks(np.array([-1]), 1), ValueError, "negative"),
    ("unknown-label", lambda t, g: g.corpus(3, starts=["atlantis"]), KeyError, "atlantis"),
    ("starts-a-str", lambda t, g: g.walks("abc", 1), TypeError, "not a str"),
    ("count-and-per-entity", lambda t, g: g.corpus(3, per_entity=2), TypeError, "either count or per_entity"),
    ("neither", lambda t, g: g.corpus(), TypeError, "either count or per_entity"),
    ("single-stream-threads", lambda t, g: g.corpus(3, single_stream=True, threads=2), ValueError, "one thread"),
    ("batch-size-zero", lambda t, g: g.corpus(3, batch_size=0), ValueError, "batch_size"),
    ("empty-starts", lambda t, g: g.corpus(3, starts=[]), ValueError, "no entity listed"),
    ("per-entity-overflow", lambda t, g: g.corpus(per_entity=2**63), ValueError, "more than 2**64 - 1"),
    ("unknown-keyword", lambda t, g: g.corpus(3, seeds=1), TypeError, "seeds"),
    ("p-zero", lambda t, g: g.walks([0], 1, p=0), ValueError, "p must be finite and greater than 0"),
    ("q-inf", lambda t, g: g.corpus(3, q=float("inf")), ValueError, "q must be finite and greater than 0"),
    ("unknown-direction", lambda t, g: g.corpus(3, direction="up"), ValueError,
     "direction must be 'both', 'forward' or 'backward'"),
    ("unknown-steps", lambda t, g: g.walks([0], 1, steps="x"), ValueError, "steps must be"),
    ("unknown-relation", lambda t, g: Graph(t, drop_relations=["nope"]), ValueError, "no relation 'nope'"),
    ("relations-a-str", lambda t, g: Graph(t, keep_relations="r"), TypeError, "not a str"),
    ("length-and-mean", lambda t, g: g.corpus(3, length=2, mean=3), ValueError, "length excludes mean and max"),
    ("triple-too-short", lambda t, g: Graph.from_triples([("a", "r")]), ValueError, "triple 1: expected 3"),
    ("triple-not-str", lambda t, g: Graph.from_triples([("a", "r", 1)]), TypeError, "labels must be str"),
    ("triple-with-tab", lambda t, g: Graph.from_triples([("a", "r", "b"), ("a\tb", "r", "c")]), ValueError,
     "triple 2: a label holds a tab"),
    ("triples-not-iterable", lambda t, g: Graph.from_triples(3), TypeError, "not iterable"),
]


@pytest.mark.parametrize("call, error, message", [pytest.param(*e[1:], id=e[0]) for e in ERRORS])
def test_errors(tsv, graph, call, error, message):
    path = pathlib.Path(tsv(b"a\tr\tb\n"))
    with pytest.raises(error, match=None) as caught:
        result = call(path, graph)
        next(iter(result))  # a corpus fails when made, never later
    assert message in str(caught.value)


# File faults: the same exception and message as the module lorvane's.
@pytest.mark.parametrize("content", [
    pytest.param(b"a\tr\tb\n\xe9t\xe9\tr\tb\n", id="bad-utf8"),
    pytest.param(b"a\tr\tb\nshort\n", id="short-line"),
    pytest.param(b"a\tr\tb\n\n", id="blank-line"),
])
def test_file_faults_as_the_module_lorvane_gives_them(tsv, content):
    path = tsv(content)
    with pytest.raises(Exception) as expected:
        lorvane.PathSampler(path, 2.0, 5, 1)
    with pytest.raises(type(expected.value)) as got:
        Graph(path)
    assert str(got.value) == str(expected.value)


def test_an_empty_graph_draws_no_path(tsv):
    g = Graph(tsv(b""))
    assert list(g.corpus(0)) == [] and g.walks([], 1, ids=False) == []
    with pytest.raises(ValueError, match="the graph is empty"):
        g.corpus(1)


SEEDS = [(0, 0), (7, 3), (2**64 - 1, 2**64 - 2)]


def test_the_python_surface(tool):
    assert lorvane_walks.__version__ == tool("--version").decode().split()[-1]
    for thing in (lorvane_walks, Graph, Graph.walks, Graph.corpus, Graph.from_triples, Graph.tokens,
                  lorvane_walks.IdArray, lorvane_walks.Corpus, lorvane_walks.derive_seed):
        assert thing.__doc__, thing
    assert str(inspect.signature(Graph)) == \
        "(path, *, skip_lines=0, threads=1, keep_relations=None, drop_relations=None, weights_column=None, " \
        "format=None, keep_literals=False, graphs=None)"
    assert "batch_size=None" in str(inspect.signature(Graph.corpus))
    assert str(inspect.signature(Graph.walks)).startswith("(self, /, starts, seed, *, mean=2.0")
    assert [lorvane_walks.derive_seed(s, b) for s, b in SEEDS] == [corpus.derive_seed(s, b) for s, b in SEEDS]
    with pytest.raises(TypeError):
        lorvane_walks.IdArray()
    with pytest.raises(TypeError):
        class Sub(Graph):  # type: ignore[misc]
            pass


def test_a_corpus_with_threads_loads_with_threads_too(countries):
    g = Graph(countries, threads=4)
    assert rows_of(g.corpus(3000, threads=4, ids=True), True) == \
        rows_of(Graph(countries).corpus(3000, ids=True), True)


@pytest.mark.parametrize("batch_size", [pytest.param(3000, id="rounds-of-32-blocks"),
                                        pytest.param(100_000, id="one-round-of-40-blocks")])
def test_rounds_of_more_blocks_than_threads_are_the_tools_paths(tool, graph, countries, tmp_path, batch_size):
    # 40,000 paths are 40 blocks: each round gives the 8 workers several
    # blocks, and the workers and their rows serve round after round.
    expected = tool("sample", countries, "-n", 40_000, "--seed", 3, "--format", "ids", "--vocab",
                    tmp_path / "vocab.txt").decode().splitlines()
    corpus = graph.corpus(40_000, seed=3, threads=8, batch_size=batch_size, ids=True)
    assert rows_of(corpus, True) == expected
