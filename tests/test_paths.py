"""The module's paths against the plain-Python model, call for call.

One comparison checks the keystream, the Poisson and uniform draws, the node
and edge numbering and the walk together: any difference in any of them shows
up as a different path, or as every later path drifting apart.
"""

import copy
import functools

import pytest

import lorvane
from reference import ChaCha20Rng, ReferenceSampler

U64_MAX = 2**64 - 1
CALLS = 25  # paths compared per sampler


def small_graph() -> bytes:
    """Self-loops (single, parallel, from a hub), parallel and antiparallel
    edges, dead ends, a separate component, non-ASCII and empty labels."""
    return "".join(f"{h}\t{r}\t{t}\n" for h, r, t in [
        ("A", "R", "B"),
        ("B", "S", "C"),
        ("A", "R", "B"),        # parallel, same relation
        ("A", "T", "B"),        # parallel, other relation
        ("B", "U", "A"),        # antiparallel
        ("C", "L", "C"),        # self-loop
        ("C", "L", "C"),        # parallel self-loop
        ("C", "M", "D"),        # D is a dead end
        ("Zürich", "näher", "東京"),
        ("東京", "", "A"),       # empty relation
        ("", "", ""),            # empty node with an empty self-loop
        ("", "V", "A"),
        ("E", "R", "F"),        # separate single edge
        ("G", "R", "G"),        # a node with nothing but a self-loop
    ]).encode()


def hub_graph(steps: int = 600, out_leaves: int = 97, in_leaves: int = 61) -> bytes:
    """A hub with forward edges, reverse edges and pairs of parallel
    self-loops interleaved in file order, parallel edges to and from its
    leaves, and links between leaves, some of them self-loops."""
    lines = []
    for i in range(steps):
        if i % 50 == 49:
            lines += [f"hub\tloop{i % 3}\thub"] * 2
        elif i % 2:
            lines.append(f"hub\tout{i % 3}\tleaf{i % out_leaves}")
        else:
            lines.append(f"leaf{i % in_leaves}\tin{i // 2 % 2}\thub")
        if i % 11 == 0:
            lines.append(f"leaf{i % in_leaves}\tside\tleaf{i % out_leaves}")
    return ("\n".join(lines) + "\n").encode()


def lengths_graph() -> bytes:
    """Labels of 0 to 40 bytes and around 48, 64, 96 and 128, near the
    blocks of 16, 32 and 64 bytes and more the reader hashes and compares at
    once: ASCII ones, ones with a two-byte character at each end of them, and
    ones a single byte apart, linked in a chain with every fifth label also
    linked back to the first."""
    labels = []
    for n in [*range(41), 47, 48, 49, 63, 64, 65, 95, 96, 97, 127, 128, 129]:
        ascii_label = "".join(chr(97 + i % 26) for i in range(n))
        labels += [ascii_label, ascii_label[:-1] + "#"]
        if n >= 2:
            labels += ["\u00e9" + ascii_label[2:], ascii_label[2:] + "\u00e9"]
    labels = list(dict.fromkeys(labels))
    lines = [f"{a}\tr{i % 7}\t{b}" for i, (a, b) in enumerate(zip(labels, labels[1:]))]
    lines += [f"{label}\tback\t{labels[0]}" for label in labels[::5]]
    return ("\n".join(lines) + "\n").encode()


GRAPHS = {
    "small": small_graph,
    "hub": hub_graph,
    "lengths": lengths_graph,
    "countries": None,  # the bundled files, by fixture
    "wn18rr": None,
}


@pytest.fixture(params=list(GRAPHS))
def graph_path(request, tsv):
    make = GRAPHS[request.param]
    return tsv(make()) if make else request.getfixturevalue(request.param)


@functools.cache
def _model_graph(path: str) -> ReferenceSampler:
    return ReferenceSampler(path, 1.0, 0, 0)


def model_sampler(path, mean_path_len, max_path_len, random_state) -> ReferenceSampler:
    """The model's sampler for these arguments, sharing one read-only graph
    per file (reading the larger file in Python takes a while)."""
    model = copy.copy(_model_graph(path))
    model.mean_path_len = float(mean_path_len)
    model.max_path_len = max_path_len
    model.rng = ChaCha20Rng.from_random_state(random_state)
    return model


SEEDS = [
    pytest.param(0, id="seed0"),
    pytest.param(7, id="seed7"),
    pytest.param(2**56, id="seed2^56"),
    pytest.param(U64_MAX, id="seed2^64-1"),
]

# Means on both sides of 10, where the Poisson draw changes method, and
# bounds that cut every path, some paths and none.
LENGTHS = [
    pytest.param(0.5, U64_MAX, id="mean0.5"),
    pytest.param(3.0, U64_MAX, id="mean3"),
    pytest.param(9.75, U64_MAX, id="mean9.75"),
    pytest.param(10.0, U64_MAX, id="mean10"),
    pytest.param(37.5, U64_MAX, id="mean37.5"),
    pytest.param(3.0, 0, id="mean3-max0"),
    pytest.param(3.0, 1, id="mean3-max1"),
    pytest.param(3.0, 4, id="mean3-max4"),
    pytest.param(25.0, 0, id="mean25-max0"),
    pytest.param(25.0, 1, id="mean25-max1"),
    pytest.param(25.0, 20, id="mean25-max20"),
    pytest.param(1e4, 3, id="mean1e4-max3"),
]


@pytest.mark.parametrize("random_state", SEEDS)
@pytest.mark.parametrize("mean_path_len, max_path_len", LENGTHS)
def test_paths_equal_the_model(graph_path, mean_path_len, max_path_len, random_state):
    sampler = lorvane.PathSampler(graph_path, mean_path_len, max_path_len, random_state)
    model = model_sampler(graph_path, mean_path_len, max_path_len, random_state)
    for call in range(CALLS):
        path = sampler.sample_path()
        assert type(path) is list and all(type(s) is str for s in path)
        assert 2 <= len(path) <= max_path_len + 2
        assert path == model.sample_path(), f"call {call}"


def test_model_is_built_like_the_module(countries):
    # The shared-graph shortcut above must give the model's own sampler.
    direct = ReferenceSampler(countries, 3.0, 9, 7)
    shared = model_sampler(countries, 3.0, 9, 7)
    assert [direct.sample_path() for _ in range(10)] == [shared.sample_path() for _ in range(10)]
