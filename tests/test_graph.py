"""The graph built by the C++ core, seen through
_lorvane_probe.graph(text): for each node, in node order, its label, its
forward run (its edges_fwd as (dst, relation, twin)) and its reverse run (its
edges_rev as (src, relation, twin)). `twin` is the position where that edge
first stands in the other end's candidate list, edges_fwd + edges_rev.

Every graph is compared with reference.KG.from_triples, and its invariants
are checked on the core's output itself."""

import pathlib
import random

import pytest

import _lorvane_probe as probe
import reference
from lorvane import PathSampler
from test_reference import EXAMPLE

DATA = pathlib.Path(__file__).resolve().parent.parent / "data"


def reference_runs(text: bytes):
    """The probe's view of the reference model's graph."""
    kg = reference.KG.from_triples(reference.read_triples(text))
    candidates = [node.edges_fwd + node.edges_rev for node in kg.nodes]

    def first(node, edge):
        return candidates[node].index(edge)

    return [
        (node.label,
         [(kg.edges[e].dst, kg.edges[e].label, first(kg.edges[e].dst, e)) for e in node.edges_fwd],
         [(kg.edges[e].src, kg.edges[e].label, first(kg.edges[e].src, e)) for e in node.edges_rev])
        for node in kg.nodes
    ]


def check_invariants(runs, text: bytes):
    """The graph's invariants on the core's graph, without the reference."""
    triples = reference.split_lines(text)
    labels = [label for label, _, _ in runs]
    # Node numbering by first occurrence, head before tail; labels distinct.
    heads_and_tails = [f for line in triples for f in (line.split(b"\t")[0], line.split(b"\t")[2])]
    assert labels == list(dict.fromkeys(heads_and_tails))
    # One forward and one reverse entry per edge; every node has an edge.
    assert sum(len(fwd) for _, fwd, _ in runs) == len(triples)
    assert sum(len(rev) for _, _, rev in runs) == len(triples)
    assert all(fwd or rev for _, fwd, rev in runs)
    assert len(runs) <= 2 * len(triples)
    # The twins pair every forward entry with one reverse entry of the same
    # edge at the other end, both ways; a self-loop's twin is its forward
    # occurrence, from either occurrence.
    for v, (_, fwd, rev) in enumerate(runs):
        for i, (w, relation, twin) in enumerate(fwd):
            if w == v:
                assert twin == i
            else:
                assert twin >= len(runs[w][1])
                assert (runs[w][1] + runs[w][2])[twin] == (v, relation, i)
        for j, (u, relation, twin) in enumerate(rev):
            assert twin < len(runs[u][1])
            if u == v:
                assert fwd[twin][:2] == (v, relation)
            else:
                assert runs[u][1][twin] == (v, relation, len(fwd) + j)


# The four-line worked example (x r y / y s z / w t x / x r y), written out with the twins.
EXAMPLE_RUNS = [
    (b"x", [(1, b"r", 1), (1, b"r", 2)], [(3, b"t", 0)]),
    (b"y", [(2, b"s", 0)], [(0, b"r", 0), (0, b"r", 1)]),
    (b"z", [], [(1, b"s", 0)]),
    (b"w", [(0, b"t", 2)], []),
]


def test_worked_example_comes_out_exactly(tsv):
    assert probe.graph(EXAMPLE) == EXAMPLE_RUNS
    assert reference_runs(EXAMPLE) == EXAMPLE_RUNS
    check_invariants(EXAMPLE_RUNS, EXAMPLE)
    assert PathSampler(tsv(EXAMPLE), 2.0, 5, 7).data_size == 4


def random_graph(seed: int, lines: int) -> bytes:
    """Few nodes and many lines: self-loops, parallel edges and hubs."""
    rng = random.Random(seed)
    nodes = [b"hub"] * 6 + [b"n%d" % i for i in range(12)]
    out = []
    for _ in range(lines):
        head, tail = rng.choice(nodes), rng.choice(nodes)
        out.append(b"%s\t%s\t%s\n" % (head, rng.choice([b"r", b"s", b"hub"]), tail))
    return b"".join(out)


GRAPHS = [
    pytest.param(b"", id="empty"),
    pytest.param(b"x\tr\ty", id="one-edge"),
    pytest.param(b"x\tr\tx\n", id="self-loop"),
    pytest.param(b"x\tr\tx\nx\ts\tx\nx\tt\ty\ny\tu\tx\n", id="self-loops-and-back"),
    pytest.param(b"a\tr\tb\n" * 4 + b"b\tr\ta\n" * 2, id="parallel-edges"),
    pytest.param(b"x\ty\tz\nz\tx\tw\n", id="relation-labels"),
    pytest.param(b"\t\t\n\t\tx\nx\t\t\n", id="empty-labels"),
    pytest.param(b"x\tr\ty\r\r\ny\tr\tx\r\n", id="CR-tail"),
    pytest.param(random_graph(1, 400), id="random-hubs"),
]


@pytest.mark.parametrize("text", GRAPHS)
def test_graph_matches_reference(text):
    runs = probe.graph(text)
    assert runs == reference_runs(text)
    check_invariants(runs, text)
    # Read from a file in chunks that cut lines anywhere: the same runs.
    for chunk in (1, 7, 64):
        assert probe.graph(text, chunk) == runs
    # On several threads, in memory and in chunks: the same numbering, runs
    # and twins.
    for threads in (2, 3, 8):
        for chunk in (0, 1, 7, 64):
            assert probe.graph(text, chunk, threads) == runs, (threads, chunk)


def many_blocks(nodes: int) -> bytes:
    """More lines than three blocks of a build on several threads (some
    130 000 lines each), so that a node's entries run on from block to block."""
    rng = random.Random(nodes)
    names = [b"hub%d" % i for i in range(6)] * 1000 + [b"n%d" % i for i in range(nodes)]
    return b"".join(b"%s\tr%d\t%s\n" % (rng.choice(names), rng.randrange(3), rng.choice(names))
                    for _ in range(400_000))


@pytest.mark.parametrize("nodes", [
    pytest.param(12, id="hubs-only"),
    pytest.param(50000, id="many-nodes"),
])
def test_threaded_graph_of_many_blocks_is_the_one_thread_graph(nodes):
    text = many_blocks(nodes)
    runs = probe.graph(text)
    for threads in (2, 3, 8):
        assert probe.graph(text, 0, threads) == runs, threads


@pytest.mark.parametrize("threads", [1, 2, 8])
def test_a_stop_during_the_build_ends_it(threads):
    # The first check stops it on any thread count. A later one may come
    # after the last task of the calling thread: then the graph is whole.
    text = many_blocks(50000)
    runs = probe.graph(text, 1 << 20)
    with pytest.raises(ValueError, match="interrupted"):
        probe.graph(text, 1 << 20, threads, 0)
    for stop in (1, 4):
        try:
            assert probe.graph(text, 1 << 20, threads, stop) == runs
        except ValueError as error:
            assert "interrupted" in str(error)


@pytest.mark.parametrize("name", ["countries-s1.tsv", "wn18rr-train.tsv"])
def test_real_graph_matches_reference(name):
    text = (DATA / name).read_bytes()
    runs = probe.graph(text)
    assert runs == reference_runs(text)
    check_invariants(runs, text)
    assert probe.graph(text, 4093) == runs
    for threads in (2, 3, 8):
        assert probe.graph(text, 4093, threads) == runs
