"""The walk's steps and draws, and what sample_path() does at its edges.

The module's walk copies no candidate list: each node's incident edges are one
run (forward part, then reverse part), and each entry carries the position
(`twin`) that the next step leaves out. The first tests prove, on the probe's
view of that run, that this gives the same edge and direction as building the
candidate list and removing the previous edge, for every position.
"""

import ctypes
import math
import os
import random
import struct
import subprocess
import sys

import pytest
from test_paths import hub_graph, small_graph

import _lorvane_probe as probe
import lorvane
from reference import KG, ChaCha20Rng, ReferenceSampler, next_double, poisson, read_triples, uniform

U64_MAX = 2**64 - 1
UNDER_ASAN = sys.platform != "win32" and hasattr(ctypes.CDLL(None), "__asan_init")


# --------------------------------------------------------------------------
# The fast step is the copy-and-remove step
# --------------------------------------------------------------------------

def big_hub_graph() -> bytes:
    """A hub of more than 120,000 edges over 20,000 leaves."""
    return hub_graph(120_000, 20011, 15013)


def piece_ends(count: int, removed: int, boundary: int) -> set[int]:
    """The draws at which a step's result could change its rule: the ends
    of the stretches before and after the removed position, and the ends of
    the forward and reverse parts with and without the removed position."""
    ends = {0, removed - 1, removed, boundary - 2, boundary - 1, boundary, count - 2}
    return {r for r in ends if 0 <= r < count - 1}


EXHAUSTIVE_UP_TO = 64  # runs up to this length get every draw checked


@pytest.mark.parametrize("make", [small_graph, big_hub_graph], ids=["small", "hub"])
def test_fast_step_equals_copy_and_remove(make):
    text = make()
    kg = KG.from_triples(read_triples(text))
    runs = probe.graph(text)
    assert [label for label, _, _ in runs] == [node.label for node in kg.nodes]

    # The copy-and-remove candidate list of every node, and where each edge
    # first stands in it: the position its removal takes out.
    cands = [node.edges_fwd + node.edges_rev for node in kg.nodes]
    first = []
    for edges in cands:
        positions = {}
        for i, e in enumerate(edges):
            positions.setdefault(e, i)
        first.append(positions)

    def run_entry(e: int, forward: bool) -> tuple:
        """Candidate `e`, walked in this direction, as a run entry: the node
        it leads to, its label and the position that the next step leaves out."""
        edge = kg.edges[e]
        other = edge.dst if forward else edge.src
        return other, edge.label, first[other][e]

    # Every position of every run holds the candidate list's edge, and its
    # twin is the first occurrence of that edge at the node it leads to:
    # this covers every way of arriving at every node.
    arrivals = [set() for _ in kg.nodes]
    for v, (_, fwd, rev) in enumerate(runs):
        boundary = len(kg.nodes[v].edges_fwd)
        assert (len(fwd), len(rev)) == (boundary, len(kg.nodes[v].edges_rev)), f"node {v}"
        expected = [run_entry(e, i < boundary) for i, e in enumerate(cands[v])]
        assert fwd + rev == expected, f"node {v}"
        for other, _, twin in fwd + rev:
            arrivals[other].add(twin)

    # Every step: the fast walk draws r over count - 1 and skips the removed
    # position; the copy-and-remove walk deletes it and draws over the rest.
    checked = 0
    rand = random.Random(0)
    for v, (_, fwd, rev) in enumerate(runs):
        run, edges, boundary = fwd + rev, cands[v], len(fwd)
        count = len(run)
        # With nothing left out (the first step, or a node whose one candidate
        # is the edge just walked) a step draws over the run itself, which is
        # the candidate list as shown above.
        if count == 1:
            continue
        # `left` is the candidate list with position p removed, updated as
        # p goes up: removing p instead of p - 1 puts edge p - 1 back.
        left = edges[1:]
        for p in range(count):
            if p:
                left[p - 1] = edges[p - 1]
            if p not in arrivals[v]:
                continue
            left_boundary = boundary - 1 if p < boundary else boundary
            if count <= EXHAUSTIVE_UP_TO:
                draws = range(count - 1)
            else:
                draws = piece_ends(count, p, boundary) | {rand.randrange(count - 1) for _ in range(4)}
            for r in draws:
                position = r if r < p else r + 1  # the fast step's mapping
                fast = (run[position], position < boundary)
                forward = r < left_boundary
                assert fast == (run_entry(left[r], forward), forward), (v, p, r)
                checked += 1
    assert checked > len(kg.edges)  # the loop did check the steps


# --------------------------------------------------------------------------
# Draws against the model
# --------------------------------------------------------------------------

class CountingRng(ChaCha20Rng):
    """The model's generator, counting the words it hands out."""

    __slots__ = ("words",)

    def __init__(self, seed: bytes) -> None:
        super().__init__(seed)
        self.words = 0

    def next_u64(self) -> int:
        self.words += 1
        return super().next_u64()


def model_draws(random_state, kind, param, count):
    rng = CountingRng.from_random_state(random_state)
    draw = {
        "u64": rng.next_u64,
        "double": lambda: next_double(rng),
        "uniform": lambda: uniform(rng, param),
        "poisson": lambda: poisson(rng, param),
    }[kind]
    return [draw() for _ in range(count)], rng.words


SEEDS = [pytest.param(s, id=f"seed{name}") for s, name in
         [(0, "0"), (7, "7"), (2**56, "2^56"), (U64_MAX, "2^64-1")]]

DRAWS = [
    pytest.param("u64", None, id="u64"),
    pytest.param("double", None, id="double"),
    *(pytest.param("uniform", n, id=f"uniform-{name}") for n, name in [
        (1, "1"), (2, "2"), (3, "3"), (10, "10"), (2**32, "2^32"), (2**32 + 1, "2^32+1"),
        (2**63, "2^63"),
        (2**63 + 1, "2^63+1"),            # rejects about half of the words
        (2 * (2**64 // 3) + 1, "2^65/3"),  # rejects about a third
        (2**64 - 2, "2^64-2"), (U64_MAX, "2^64-1"),
    ]),
    *(pytest.param("poisson", mean, id=f"poisson-{mean!r}") for mean in [
        5e-324, 1e-3, 0.5, 3.0, math.nextafter(10.0, 0.0), 10.0, 10.5, 1e3, 1e6,
        2.0**64, 1e300, 1.7e308, sys.float_info.max,
    ]),
]


# Every way of computing the keystream that runs here.
REFILLS = [pytest.param(name, id=f"refill-{name}") for name in probe.refills()]


@pytest.mark.parametrize("refill", REFILLS)
@pytest.mark.parametrize("random_state", SEEDS)
@pytest.mark.parametrize("kind, param", DRAWS)
def test_draws_equal_the_model(random_state, kind, param, refill):
    # Enough Poisson draws that the rarer branches of each method come up.
    expected, _ = model_draws(random_state, kind, param, 300)
    assert probe.draws(random_state, kind, param, 300, refill) == expected


@pytest.mark.parametrize("n", [2**63 + 1, 2 * (2**64 // 3) + 1])
def test_uniform_rows_take_the_rejection_loop(n):
    # The rows above only test the loop if the model takes it with these seeds.
    for random_state in (0, 7, 2**56, U64_MAX):
        _, words = model_draws(random_state, "uniform", n, 40)
        assert words > 40


@pytest.mark.parametrize("mean", [0.5, 3.0, 10.0, 50.0, 1e6])
def test_poisson_draws_have_the_requested_mean_and_variance(mean):
    # The model and the module could share a mistake; the moments cannot.
    draws = probe.draws(11, "poisson", mean, 20_000)
    assert all(d >= 0 and d == math.floor(d) for d in draws)
    n = len(draws)
    average = sum(draws) / n
    variance = sum((d - average) ** 2 for d in draws) / (n - 1)
    assert abs(average - mean) < 5 * math.sqrt(mean / n)
    assert abs(variance / mean - 1) < 5 * math.sqrt(2 / n) + 5 / math.sqrt(n * mean)


# --------------------------------------------------------------------------
# sample_path() at its edges
# --------------------------------------------------------------------------

@pytest.fixture
def triangle(tsv):
    return tsv(b"A\tR\tB\nB\tS\tC\nC\tT\tA\n")


def samplers(path, mean=3.0, max_path_len=10, random_state=7, count=2):
    return [lorvane.PathSampler(path, mean, max_path_len, random_state) for _ in range(count)]


TAKES_NONE = "PathSampler.sample_path() takes at most 0 positional arguments"
UNEXPECTED_N = "PathSampler.sample_path() got an unexpected keyword argument: n"


@pytest.mark.parametrize("args, kwargs, message", [
    pytest.param((1,), {}, f"{TAKES_NONE} (1 given)", id="positional"),
    pytest.param((1, None), {}, f"{TAKES_NONE} (2 given)", id="two-positional"),
    pytest.param((), {"n": 1}, UNEXPECTED_N, id="keyword"),
    pytest.param((1,), {"n": 1}, UNEXPECTED_N, id="keyword-wins-over-positional"),
])
def test_arguments_are_refused_and_draw_nothing(triangle, args, kwargs, message):
    sampler, twin = samplers(triangle)
    for _ in range(3):
        with pytest.raises(TypeError) as excinfo:
            sampler.sample_path(*args, **kwargs)
        assert str(excinfo.value) == message
    assert [sampler.sample_path() for _ in range(5)] == [twin.sample_path() for _ in range(5)]


def paths(*lines):
    return {tuple(line.split()) for line in lines}


@pytest.mark.parametrize("text, max_path_len, possible", [
    pytest.param(b"A\tR\tB\n", 0, paths("A A", "B B"), id="no-edges"),
    pytest.param(b"A\tR\tB\n", 1, paths("A R::--> B", "B R::<-- A"), id="one-edge"),
    pytest.param(b"A\tR\tB\n", 3,
                 paths("A R::--> R::<-- R::--> B", "B R::<-- R::--> R::<-- A"),
                 id="only-candidate-is-walked-back"),
    pytest.param(b"A\tR\tA\n", 3,
                 paths("A R::--> R::<-- R::<-- A", "A R::<-- R::<-- R::<-- A"),
                 id="self-loop-keeps-its-reverse-occurrence"),
    pytest.param(b"A\tR\tB\nB\tS\tC\n", 2,
                 paths("A R::--> S::--> C", "C S::<-- R::<-- A",
                       "B S::--> S::<-- B", "B R::<-- R::--> B"),
                 id="previous-edge-left-out"),
    pytest.param(b"A\tR\tB\nA\tS\tB\n", 2,
                 paths("A R::--> S::<-- A", "A S::--> R::<-- A",
                       "B R::<-- S::--> B", "B S::<-- R::--> B"),
                 id="parallel-edge-leads-back"),
])
def test_walk_rules(tsv, text, max_path_len, possible):
    # A mean far above the bound makes every path exactly max_path_len edges.
    sampler = lorvane.PathSampler(tsv(text), 1e6, max_path_len, 3)
    seen = {tuple(sampler.sample_path()) for _ in range(64)}
    assert seen == possible


def test_reading_data_size_between_calls_changes_nothing(triangle):
    sampler, twin = samplers(triangle)
    got = []
    for _ in range(10):
        assert sampler.data_size == 3
        got.append(sampler.sample_path())
        assert sampler.data_size == 3
    assert got == [twin.sample_path() for _ in range(10)]


def test_each_call_returns_a_new_list_of_new_strings(tsv):
    # One node and no edges: every path is equal, only identity tells them apart.
    sampler = lorvane.PathSampler(tsv(b"Alpha\tR\tAlpha\n"), 3.0, 0, 7)
    first, second = sampler.sample_path(), sampler.sample_path()
    assert first == second == ["Alpha", "Alpha"]
    assert first is not second
    assert len({id(s) for s in first + second}) == 4
    first.append("x")
    first[0] = "changed"
    assert sampler.sample_path() == second == ["Alpha", "Alpha"]


def test_empty_graph_raises_value_error(tsv):
    path = tsv(b"")
    sampler = lorvane.PathSampler(path, 3.0, 10, 7)
    assert sampler.data_size == 0
    for _ in range(3):
        with pytest.raises(ValueError, match="empty") as excinfo:
            sampler.sample_path()
        assert path in str(excinfo.value)


HUGE_MEANS = [
    pytest.param(2.0**64, id="2^64"),
    pytest.param(1e300, id="1e300"),
    pytest.param(1.7e308, id="1.7e308"),
    pytest.param(sys.float_info.max, id="max-double"),
]


@pytest.mark.parametrize("mean", HUGE_MEANS)
@pytest.mark.parametrize("max_path_len", [0, 1, 7])
def test_huge_mean_gives_max_path_len_edges(triangle, mean, max_path_len):
    sampler = lorvane.PathSampler(triangle, mean, max_path_len, 5)
    model = ReferenceSampler(triangle, mean, max_path_len, 5)
    for _ in range(5):
        path = sampler.sample_path()
        assert len(path) == max_path_len + 2
        assert path == model.sample_path()


@pytest.mark.parametrize("mean", [pytest.param(1e12, id="1e12"), *HUGE_MEANS])
@pytest.mark.parametrize("max_path_len", [pytest.param(2**40, id="2^40"),
                                          pytest.param(U64_MAX, id="2^64-1")])
def test_path_too_long_for_memory_raises_memory_error(triangle, mean, max_path_len):
    sampler = lorvane.PathSampler(triangle, mean, max_path_len, 5)
    for _ in range(3):
        with pytest.raises(MemoryError):
            sampler.sample_path()


# A path is refused before the walk when its list slots and its relation
# strings (each at least a str of the 5-character suffix, as the allocator
# rounds it) cannot fit in physical memory.
PHYSICAL_MEMORY = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE") if hasattr(os, "sysconf") else 0
POINTER = struct.calcsize("P")
EDGE_STR = -(-sys.getsizeof("::-->") // (2 * POINTER)) * (2 * POINTER)
EDGES_IN_MEMORY = (PHYSICAL_MEMORY - 2 * POINTER) // (POINTER + EDGE_STR)

# Draws one path of max_path_len edges (argv) under an address-space limit of
# 1 GiB more than the process has, so that a path that passes the check
# fails at its first allocations; prints the MemoryError's message.
DRAW_UNDER_A_LIMIT = """
import resource, sys
import lorvane
sampler = lorvane.PathSampler(sys.argv[1], 1.7e308, int(sys.argv[2]), 5)
with open("/proc/self/status") as f:
    size = next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize:"))
resource.setrlimit(resource.RLIMIT_AS, (size + (1 << 30), resource.RLIM_INFINITY))
try:
    sampler.sample_path()
except MemoryError as e:
    print(f"MemoryError:{e}")
"""


@pytest.mark.skipif(not sys.platform.startswith("linux") or UNDER_ASAN,
                    reason="needs /proc and an address-space limit (not under AddressSanitizer)")
@pytest.mark.parametrize("edges, refused", [
    pytest.param(EDGES_IN_MEMORY + 1, True, id="one-edge-over-the-bound"),
    pytest.param(PHYSICAL_MEMORY // 60, True, id="60-bytes-per-item"),
    pytest.param(EDGES_IN_MEMORY - 1, False, id="one-edge-under-the-bound"),
])
def test_the_memory_bound_counts_a_slot_and_a_rounded_str_per_edge(triangle, edges, refused):
    done = subprocess.run([sys.executable, "-c", DRAW_UNDER_A_LIMIT, triangle, str(edges)],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    # Refused: the module's message. Attempted: the allocation's own, empty one.
    expected = f"a path of {edges} edges does not fit in memory" if refused else ""
    assert done.stdout == f"MemoryError:{expected}\n"
