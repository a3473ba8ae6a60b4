"""Checks of the plain-Python model against published facts: the RFC 8439
ChaCha20 test vectors and the worked example graph of the file format."""

import struct

import pytest

from reference import KG, ChaCha20Rng, ReferenceSampler, chacha20_block, read_triples

# RFC 8439: section 2.3.2 (block function) and Appendix A.1 #1, #2
# (all-zero key and nonce, block counters 0 and 1).
ZERO_KEY_BLOCK_0 = bytes.fromhex(
    "76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7"
    "da41597c5157488d7724e03fb8d84a376a43b8f41518a11cc387b669b2ee6586")
ZERO_KEY_BLOCK_1 = bytes.fromhex(
    "9f07e7be5551387a98ba977c732d080dcb0f29a048e3656912c6533e32ee7aed"
    "29b721769ce64e43d57133b074d839d531ed1f28510afb45ace10a1f4b794d6f")
RFC_VECTORS = [
    pytest.param(bytes(range(32)), 1, bytes.fromhex("000000090000004a00000000"),
                 bytes.fromhex(
                     "10f1e7e4d13b5915500fdd1fa32071c4c7d1f4c733c068030422aa9ac3d46c4e"
                     "d2826446079faa0914c2d705d98b02a2b5129cd1de164eb9cbd083e8a2503c4e"),
                 id="2.3.2"),
    pytest.param(bytes(32), 0, bytes(12), ZERO_KEY_BLOCK_0, id="A.1#1"),
    pytest.param(bytes(32), 1, bytes(12), ZERO_KEY_BLOCK_1, id="A.1#2"),
]


@pytest.mark.parametrize("key, counter, nonce, expected", RFC_VECTORS)
def test_block_function_matches_rfc_8439(key, counter, nonce, expected):
    assert chacha20_block(key, counter, nonce) == expected


def test_generator_of_seed_zero_is_the_zero_key_keystream_across_blocks():
    # random_state 0 keys the generator with 32 zero bytes; its words are the
    # keystream read 8 bytes at a time, block 0 then block 1 with no gap.
    rng = ChaCha20Rng.from_random_state(0)
    expected = struct.unpack("<16Q", ZERO_KEY_BLOCK_0 + ZERO_KEY_BLOCK_1)
    assert [rng.next_u64() for _ in range(16)] == list(expected)


# The worked example: four HRT lines, the last repeating the first.
EXAMPLE = b"x\tr\ty\ny\ts\tz\nw\tt\tx\nx\tr\ty\n"
EXAMPLE_NODES = [  # index, label, edges_fwd, edges_rev
    (0, b"x", [0, 3], [2]),
    (1, b"y", [1], [0, 3]),
    (2, b"z", [], [1]),
    (3, b"w", [2], []),
]
EXAMPLE_EDGES = [  # index, src, dst, label
    (0, 0, 1, b"r"),
    (1, 1, 2, b"s"),
    (2, 3, 0, b"t"),
    (3, 0, 1, b"r"),
]


@pytest.fixture(scope="module")
def example_kg():
    return KG.from_triples(read_triples(EXAMPLE))


def test_example_graph_shape(example_kg, tmp_path):
    assert len(example_kg.nodes) == len(EXAMPLE_NODES)
    assert len(example_kg.edges) == len(EXAMPLE_EDGES)
    assert example_kg.node_ids == {b"x": 0, b"y": 1, b"z": 2, b"w": 3}
    path = tmp_path / "example.tsv"
    path.write_bytes(EXAMPLE)
    assert ReferenceSampler(str(path), 2.0, 5, 7).data_size == 4


@pytest.mark.parametrize("index, label, fwd, rev", EXAMPLE_NODES)
def test_example_nodes(example_kg, index, label, fwd, rev):
    node = example_kg.nodes[index]
    assert (node.id, node.label, node.edges_fwd, node.edges_rev) == (index, label, fwd, rev)


@pytest.mark.parametrize("index, src, dst, label", EXAMPLE_EDGES)
def test_example_edges(example_kg, index, src, dst, label):
    edge = example_kg.edges[index]
    assert (edge.id, edge.src, edge.dst, edge.label) == (index, src, dst, label)
