"""Plain-Python model of lorvane: the random stream, the reader, the graph and
the walk.

The compiled module must give exactly the same triples, graph and paths as
this file for the same input bytes, arguments and call sequence. It is also
the hand-written baseline for the benchmarks, so it stays plain Python
(standard library only) but avoids needless work.

Labels are kept as the file's bytes and compared exactly; the walk decodes
them to str when it writes the path.
"""

from __future__ import annotations

import math
import struct
import sys

MASK32 = 0xFFFFFFFF
MASK64 = 0xFFFFFFFFFFFFFFFF

REDGE_SUFFIX = "::-->"  # relation walked head to tail
LEDGE_SUFFIX = "::<--"  # relation walked tail to head


# --------------------------------------------------------------------------
# ChaCha20
# --------------------------------------------------------------------------

# "expand 32-byte k" as four little-endian words.
CHACHA_CONSTANTS = (0x61707865, 0x3320646E, 0x79622D32, 0x6B206574)


def _quarter_round(x: list[int], a: int, b: int, c: int, d: int) -> None:
    xa, xb, xc, xd = x[a], x[b], x[c], x[d]
    xa = (xa + xb) & MASK32
    xd ^= xa
    xd = ((xd << 16) | (xd >> 16)) & MASK32
    xc = (xc + xd) & MASK32
    xb ^= xc
    xb = ((xb << 12) | (xb >> 20)) & MASK32
    xa = (xa + xb) & MASK32
    xd ^= xa
    xd = ((xd << 8) | (xd >> 24)) & MASK32
    xc = (xc + xd) & MASK32
    xb ^= xc
    xb = ((xb << 7) | (xb >> 25)) & MASK32
    x[a], x[b], x[c], x[d] = xa, xb, xc, xd


def chacha20_block_words(state: list[int]) -> list[int]:
    """Run the 20-round ChaCha block function on a 16-word input state and
    return the 16 output words (working state added to the input state)."""
    x = list(state)
    for _ in range(10):  # ten double rounds
        _quarter_round(x, 0, 4, 8, 12)
        _quarter_round(x, 1, 5, 9, 13)
        _quarter_round(x, 2, 6, 10, 14)
        _quarter_round(x, 3, 7, 11, 15)
        _quarter_round(x, 0, 5, 10, 15)
        _quarter_round(x, 1, 6, 11, 12)
        _quarter_round(x, 2, 7, 8, 13)
        _quarter_round(x, 3, 4, 9, 14)
    return [(x[i] + state[i]) & MASK32 for i in range(16)]


def chacha20_block(key: bytes, counter: int, nonce: bytes) -> bytes:
    """One 64-byte ChaCha20 block in the RFC 8439 layout: 32-byte key,
    32-bit block counter in word 12, 96-bit nonce in words 13-15."""
    if len(key) != 32 or len(nonce) != 12 or not 0 <= counter <= MASK32:
        raise ValueError("need a 32-byte key, a 32-bit counter and a 12-byte nonce")
    state = [*CHACHA_CONSTANTS, *struct.unpack("<8I", key), counter,
             *struct.unpack("<3I", nonce)]
    return struct.pack("<16I", *chacha20_block_words(state))


def seed_from_random_state(random_state: int) -> bytes:
    """The 32-byte key: random_state big-endian in bytes 0-7, then zeros."""
    return (random_state & MASK64).to_bytes(8, "big") + bytes(24)


class ChaCha20Rng:
    """ChaCha20 keystream generator: key from a 32-byte seed, a 64-bit block
    counter in words 12-13 (low half in 12) starting at 0, and a zero nonce
    in words 14-15. Hands out the keystream 8 bytes at a time."""

    __slots__ = ("_key_words", "_counter", "_words", "_pos")

    def __init__(self, seed: bytes) -> None:
        if len(seed) != 32:
            raise ValueError("the seed must be 32 bytes")
        self._key_words = struct.unpack("<8I", seed)
        self._counter = 0
        self._words: tuple[int, ...] = ()
        self._pos = 0

    @classmethod
    def from_random_state(cls, random_state: int) -> ChaCha20Rng:
        return cls(seed_from_random_state(random_state))

    def _refill(self) -> None:
        c = self._counter
        state = [*CHACHA_CONSTANTS, *self._key_words, c & MASK32, c >> 32, 0, 0]
        block = struct.pack("<16I", *chacha20_block_words(state))
        self._words = struct.unpack("<8Q", block)
        self._pos = 0
        self._counter = (c + 1) & MASK64

    def next_u64(self) -> int:
        """The next 8 keystream bytes, read little-endian."""
        if self._pos == len(self._words):
            self._refill()
        value = self._words[self._pos]
        self._pos += 1
        return value


# --------------------------------------------------------------------------
# Draws on top of the generator
# --------------------------------------------------------------------------

def next_double(rng: ChaCha20Rng) -> float:
    """A double in [0, 1) from the top 53 bits of one word."""
    return (rng.next_u64() >> 11) * (1.0 / 9007199254740992.0)  # 2**-53


def uniform(rng: ChaCha20Rng, n: int) -> int:
    """A value in [0, n), n >= 1, by Lemire's multiply-and-reject method.
    Takes one word, more only in the rare rejection case."""
    if n < 1:
        raise ValueError("uniform() needs n >= 1")
    m = rng.next_u64() * n
    low = m & MASK64
    if low < n:
        threshold = (MASK64 + 1 - n) % n
        while low < threshold:
            m = rng.next_u64() * n
            low = m & MASK64
    return m >> 64


def _floor(x: float) -> float:
    # C's floor(): stays a double, infinities pass through.
    return float(math.floor(x)) if math.isfinite(x) else x


def _log(x: float) -> float:
    # C's log() at 0 gives -inf instead of raising.
    return math.log(x) if x > 0.0 else -math.inf


def _lgamma(x: float) -> float:
    # C's lgamma() overflows to +inf instead of raising.
    try:
        return math.lgamma(x)
    except OverflowError:
        return math.inf


def poisson(rng: ChaCha20Rng, lam: float) -> float:
    """One Poisson draw with mean lam (finite, > 0), a whole number held in a
    float. Multiplication method below 10, Hormann's PTRS from 10 up."""
    if not (lam > 0.0 and math.isfinite(lam)):
        raise ValueError(f"poisson() needs a finite mean > 0, got {lam!r}")
    if lam < 10.0:
        limit = math.exp(-lam)
        k = 0.0
        prod = 1.0
        while True:
            prod *= next_double(rng)
            if prod > limit:
                k += 1.0
            else:
                return k

    slam = math.sqrt(lam)
    loglam = math.log(lam)
    b = 0.931 + 2.53 * slam
    a = -0.059 + 0.02483 * b
    invalpha = 1.1239 + 1.1328 / (b - 3.4)
    vr = 0.9277 - 3.6224 / (b - 2.0)
    while True:
        u = next_double(rng) - 0.5
        v = next_double(rng)
        us = 0.5 - abs(u)
        if us == 0.0:
            # u is -0.5 and 2*a/us is +inf, so k is -inf: rejected below.
            k = -math.inf
        else:
            k = _floor((2.0 * a / us + b) * u + lam + 0.43)
        if us >= 0.07 and v <= vr:
            return k
        if k < 0.0 or (us < 0.013 and v > us):
            continue
        lhs = _log(v) + math.log(invalpha) - math.log(a / (us * us) + b)
        rhs = -lam + k * loglam - _lgamma(k + 1.0)
        if lhs <= rhs:  # False when rhs is NaN (inf - inf at huge lam)
            return k


# --------------------------------------------------------------------------
# The triples file
# --------------------------------------------------------------------------

HRT = 0  # columns: head, relation, tail
HTR = 1  # columns: head, tail, relation


def read_file(path: str) -> bytes:
    """Read the whole file and check that it is valid UTF-8."""
    if "\0" in path:
        raise ValueError("embedded null character in data_path")
    with open(path, "rb") as f:
        data = f.read()
    check_utf8(data, path)
    return data


def check_utf8(data: bytes, path: str = "<text>") -> None:
    """Raise UnicodeDecodeError naming the file, the 1-based line and the byte
    offset of the first invalid byte. Only the bad bytes go into the error."""
    try:
        data.decode("utf-8")
    except UnicodeDecodeError as e:
        line = data.count(b"\n", 0, e.start) + 1
        raise UnicodeDecodeError(
            "utf-8", data[e.start:e.end], 0, e.end - e.start,
            f"{path}:{line}: invalid UTF-8 at byte offset {e.start}",
        ) from None


def split_lines(text: bytes) -> list[bytes]:
    """Cut at LF (a final LF opens no new line, empty text has no lines) and
    strip exactly one trailing CR from each line."""
    if not text:
        return []
    lines = text.split(b"\n")
    if text.endswith(b"\n"):
        lines.pop()
    return [line[:-1] if line.endswith(b"\r") else line for line in lines]


def read_triples(text: bytes, order: int = HRT,
                 path: str = "<text>") -> list[tuple[bytes, bytes, bytes]]:
    """One (head, relation, tail) triple of bytes per line, in line order.
    Fields are cut at tabs; fields after the third are ignored."""
    triples = []
    for lineno, line in enumerate(split_lines(text), 1):
        # At most 4 pieces: the fourth holds everything after the third field.
        fields = line.split(b"\t", 3)
        if len(fields) < 3:
            raise ValueError(
                f"{path}:{lineno}: expected at least 3 tab-separated fields, "
                f"found {len(fields)}")
        if order == HRT:
            triples.append((fields[0], fields[1], fields[2]))
        else:
            triples.append((fields[0], fields[2], fields[1]))
    return triples


# --------------------------------------------------------------------------
# The graph and the walk
# --------------------------------------------------------------------------

class Node:
    __slots__ = ("id", "edges_fwd", "edges_rev", "label")

    def __init__(self, label: bytes, id: int) -> None:
        self.id = id
        self.edges_fwd: list[int] = []  # edges whose src is this node
        self.edges_rev: list[int] = []  # edges whose dst is this node
        self.label = label

    def __repr__(self) -> str:
        return (f"Node({self.id}, {self.label!r}, fwd={self.edges_fwd}, "
                f"rev={self.edges_rev})")


class Edge:
    __slots__ = ("id", "src", "dst", "label")

    def __init__(self, id: int, src: int, dst: int, label: bytes) -> None:
        self.id = id
        self.src = src
        self.dst = dst
        self.label = label

    def __repr__(self) -> str:
        return f"Edge({self.id}, {self.src}->{self.dst}, {self.label!r})"


class KG:
    """Nodes numbered by first occurrence (head before tail within a triple),
    one edge per triple, adjacency lists in ascending edge order."""

    __slots__ = ("node_ids", "nodes", "edges")

    def __init__(self) -> None:
        self.node_ids: dict[bytes, int] = {}
        self.nodes: list[Node] = []
        self.edges: list[Edge] = []

    @classmethod
    def from_triples(cls, triples) -> KG:
        kg = cls()
        node_ids, nodes, edges = kg.node_ids, kg.nodes, kg.edges
        for head, relation, tail in triples:
            e = len(edges)
            # The head is entered completely before the tail is looked up, so
            # a self-loop finds the node the head just created.
            h = node_ids.get(head)
            if h is None:
                h = node_ids[head] = len(nodes)
                nodes.append(Node(head, h))
            nodes[h].edges_fwd.append(e)
            t = node_ids.get(tail)
            if t is None:
                t = node_ids[tail] = len(nodes)
                nodes.append(Node(tail, t))
            nodes[t].edges_rev.append(e)
            edges.append(Edge(e, h, t, relation))
        return kg

    def select_node(self, rng: ChaCha20Rng) -> Node:
        if not self.nodes:
            raise ValueError("the graph is empty, no path can be drawn")
        return self.nodes[uniform(rng, len(self.nodes))]

    def select_edge(self, node: Node, prev_edge: Edge | None,
                    rng: ChaCha20Rng) -> tuple[Edge, bool]:
        """Draw one incident edge, leaving out the one just walked unless it
        is the only candidate. Returns the edge and whether it is walked head
        to tail. Always makes exactly one draw."""
        edges = node.edges_fwd + node.edges_rev
        boundary = len(node.edges_fwd)
        if prev_edge is not None and len(edges) > 1:
            try:
                p = edges.index(prev_edge.id)  # first occurrence
            except ValueError:
                pass
            else:
                del edges[p]
                if p < boundary:
                    boundary -= 1
        i = uniform(rng, len(edges))
        return self.edges[edges[i]], i < boundary

    def sample_path(self, path_len: int, rng: ChaCha20Rng,
                    redge_suffix: str = REDGE_SUFFIX,
                    ledge_suffix: str = LEDGE_SUFFIX) -> list[str]:
        """Start label, one relation label plus direction suffix per step,
        end label: path_len + 2 strings."""
        nodes = self.nodes
        node = self.select_node(rng)
        path = [node.label.decode("utf-8")]
        prev_edge = None
        for _ in range(path_len):
            edge, fwd = self.select_edge(node, prev_edge, rng)
            prev_edge = edge
            if fwd:
                node = nodes[edge.dst]
                path.append(edge.label.decode("utf-8") + redge_suffix)
            else:
                node = nodes[edge.src]
                path.append(edge.label.decode("utf-8") + ledge_suffix)
        path.append(node.label.decode("utf-8"))
        return path


# --------------------------------------------------------------------------
# The sampler
# --------------------------------------------------------------------------

# A path longer than a list can hold is refused before the walk starts
# (the interpreter's limit on list length for 8-byte pointers).
MAX_PATH_STRINGS = sys.maxsize // 8


class ReferenceSampler:
    """Same construction and draws as lorvane.PathSampler."""

    def __init__(self, data_path: str, mean_path_len: float,
                 max_path_len: int, random_state: int) -> None:
        text = read_file(data_path)
        triples = read_triples(text, HRT, data_path)
        mean_path_len = float(mean_path_len)
        if not (math.isfinite(mean_path_len) and mean_path_len > 0.0):
            raise ValueError(
                f"mean_path_len must be finite and greater than 0, "
                f"got {mean_path_len!r}")
        self.data_path = data_path
        self.mean_path_len = mean_path_len
        self.max_path_len = max_path_len
        self.data_size = len(triples)
        self.kg = KG.from_triples(triples)
        self.rng = ChaCha20Rng.from_random_state(random_state)

    def next_path_len(self) -> int:
        """One Poisson draw v; min(v + 1 saturated to 64 bits, max_path_len)."""
        total = poisson(self.rng, self.mean_path_len) + 1.0
        n = MASK64 if total >= 18446744073709551616.0 else int(total)
        return min(n, self.max_path_len)

    def sample_path(self) -> list[str]:
        path_len = self.next_path_len()
        if path_len + 2 > MAX_PATH_STRINGS:
            raise MemoryError(f"a path of {path_len} edges does not fit in a list")
        return self.kg.sample_path(path_len, self.rng)


# --------------------------------------------------------------------------
# Walk laws (the tool's --length, --steps, --direction, --dead-ends, --p,
# --q and relation filters), modelled on candidate lists
# --------------------------------------------------------------------------

class WalkLaw:
    """A walk law with the tool's defaults: the module's walk."""

    def __init__(self, length: int | None = None, steps: str = "leave-one-out",
                 direction: str = "both", dead_ends: str = "back",
                 p: float = 1.0, q: float = 1.0, weights_column: int | None = None,
                 parallel_edges: str = "each") -> None:
        self.length, self.steps, self.direction = length, steps, direction
        self.dead_ends, self.p, self.q = dead_ends, p, q
        self.parallel_edges = parallel_edges
        # --weights-column: the column, and the weights by edge id (line)
        # once read_weights() has filled them.
        self.weights_column = weights_column
        self.weights: list[float] | None = None


def read_weights(text: bytes, column: int) -> list[float]:
    """Field `column` (1-based) of every line as a float: one weight per edge."""
    return [float(line.split(b"\t")[column - 1]) for line in split_lines(text)]


def weight_units(weights: list[float]) -> list[int]:
    """One run's weights as integer units whose sum is below 2**32: each
    relative to the run's largest, scaled so that their total fills
    (2**32 - 1 - d) * (1 - 2**-20); a positive weight keeps one unit at
    least. Each operation a double rounded once, as in the core."""
    largest = max(weights, default=0.0)
    if largest == 0.0:
        return [0] * len(weights)
    total = 0.0
    for w in weights:
        total += w / largest
    scale = float(MASK32 - len(weights)) * (1.0 - 2.0**-20) / total
    return [0 if w == 0.0 else max(1, math.floor(w / largest * scale)) for w in weights]


def weighted_position(sums: list[int], low: int, high: int, removed: int | None,
                      rng: ChaCha20Rng) -> int:
    """The weighted draw over positions [low, high) of a run, less `removed`
    if given: `sums[i]` is the units of the run's first i entries. One
    uniform draw over the candidates' units (the parts before and after
    `removed`); the position is the first whose running sum exceeds the
    point reached."""
    cut = high if removed is None else removed
    first = sums[cut] - sums[low]
    second = 0 if removed is None else sums[high] - sums[removed + 1]
    u = uniform(rng, first + second)
    if u < first:
        lo, hi, u = low, cut, sums[low] + u
    else:
        lo, hi, u = removed + 1, high, sums[removed + 1] + (u - first)
    for i in range(lo, hi):
        if sums[i + 1] > u:
            return i
    raise AssertionError("the point lies beyond the range's units")


def merged_units(kg: KG, run: list[tuple[int, bool]], n_fwd: int, units: list[int],
                 direction: str) -> list[int]:
    """--parallel-edges merge: each entry's units over the number of entries
    of its part (the whole run under "both") that lead to the same node, as
    units again."""
    ends = [kg.edges[e].dst if forward else kg.edges[e].src for e, forward in run]
    parts = [(0, len(run))] if direction == "both" else [(0, n_fwd), (n_fwd, len(run))]
    merged = [0.0] * len(run)
    for lo, hi in parts:
        for i in range(lo, hi):
            merged[i] = float(units[i]) / float(ends[lo:hi].count(ends[i]))
    return weight_units(merged)


def weighted_law_step(kg: KG, node: Node, prev_edge: Edge | None, prev_node: Node | None,
                      rng: ChaCha20Rng, law: WalkLaw) -> tuple[Edge, bool] | None:
    """law_step with edge weights (or merged parallel edges): the candidates
    as positions of the node's run, drawn by weighted_position."""
    run = [(e, True) for e in node.edges_fwd] + [(e, False) for e in node.edges_rev]
    n_fwd = len(node.edges_fwd)
    low, high = (0, n_fwd) if law.direction == "forward" else (
        (n_fwd, len(run)) if law.direction == "backward" else (0, len(run)))
    removed = None
    if prev_edge is not None:
        removed = (node.edges_fwd.index(prev_edge.id) if prev_edge.id in node.edges_fwd
                   else n_fwd + node.edges_rev.index(prev_edge.id))
    skip = law.steps == "leave-one-out" and removed is not None and low <= removed < high
    count = high - low - skip
    units = weight_units([law.weights[e] for e, _ in run]) if law.weights is not None else [1] * len(run)
    if law.parallel_edges == "merge":
        units = merged_units(kg, run, n_fwd, units, law.direction)
    sums = [0]
    for u in units:
        sums.append(sums[-1] + u)
    total = (sums[removed if skip else high] - sums[low]) + (
        sums[high] - sums[removed + 1] if skip else 0)
    if count == 0 or total == 0:
        if removed is None or law.dead_ends == "stop":
            return None
        uniform(rng, 1)
        e, forward = run[removed]
        return kg.edges[e], forward
    largest = max(1 / law.p, 1.0, 1 / law.q)
    while True:
        e, forward = run[weighted_position(sums, low, high, removed if skip else None, rng)]
        edge = kg.edges[e]
        if (law.p == 1.0 and law.q == 1.0) or removed is None or count == 1:
            return edge, forward
        factor = second_order_factor(kg, edge.dst if forward else edge.src, prev_node, law)
        if next_double(rng) * largest < factor:
            return edge, forward


def second_order_factor(kg: KG, x: int, t: Node, law: WalkLaw) -> float:
    """node2vec's bias of a step to node x after a step from t: 1/p back to t,
    1 to a neighbour of t (an edge either way), 1/q further."""
    if x == t.id:
        return 1 / law.p
    if any(x in (kg.edges[f].src, kg.edges[f].dst) for f in t.edges_fwd + t.edges_rev):
        return 1.0
    return 1 / law.q


def filter_relations(kg: KG, keep: list[bytes] | None = None,
                     drop: list[bytes] = ()) -> KG:
    """The graph without the triples of the relations left out: node ids
    stay, a node may be left with no edge."""
    def kept(e: int) -> bool:
        label = kg.edges[e].label
        return (keep is None or label in keep) and label not in drop
    for node in kg.nodes:
        node.edges_fwd = [e for e in node.edges_fwd if kept(e)]
        node.edges_rev = [e for e in node.edges_rev if kept(e)]
    return kg


def law_step(kg: KG, node: Node, prev_edge: Edge | None, prev_node: Node | None,
             rng: ChaCha20Rng, law: WalkLaw) -> tuple[Edge, bool] | None:
    """One step under `law`: the edge and whether it is walked head to tail,
    or None where the walk stops."""
    if law.weights is not None or law.parallel_edges == "merge":
        return weighted_law_step(kg, node, prev_edge, prev_node, rng, law)
    candidates = []
    if law.direction in ("both", "forward"):
        candidates += [(e, True) for e in node.edges_fwd]
    if law.direction in ("both", "backward"):
        candidates += [(e, False) for e in node.edges_rev]
    back = None
    if prev_edge is not None:
        # The edge just walked as it stands at this node: a self-loop by its
        # forward occurrence.
        back = (prev_edge.id, prev_edge.id in node.edges_fwd)
        if law.steps == "leave-one-out" and back in candidates:
            candidates.remove(back)
    if not candidates:
        if back is None or law.dead_ends == "stop":
            return None
        uniform(rng, 1)
        return kg.edges[back[0]], back[1]
    largest = max(1 / law.p, 1.0, 1 / law.q)
    while True:
        e, forward = candidates[uniform(rng, len(candidates))]
        edge = kg.edges[e]
        if (law.p == 1.0 and law.q == 1.0) or back is None or len(candidates) == 1:
            return edge, forward
        factor = second_order_factor(kg, edge.dst if forward else edge.src, prev_node, law)
        if next_double(rng) * largest < factor:
            return edge, forward


def law_walk(kg: KG, node: Node, path_len: int, rng: ChaCha20Rng,
             law: WalkLaw) -> list[str]:
    """A walk's full form (node, relation, node, ...) from `node`."""
    labels = [node.label.decode()]
    prev_edge = prev_node = None
    for _ in range(path_len):
        step = law_step(kg, node, prev_edge, prev_node, rng, law)
        if step is None:
            break
        edge, forward = step
        prev_edge, prev_node = edge, node
        node = kg.nodes[edge.dst if forward else edge.src]
        labels += [edge.label.decode() + (REDGE_SUFFIX if forward else LEDGE_SUFFIX),
                   node.label.decode()]
    return labels


def law_path_length(rng: ChaCha20Rng, law: WalkLaw, mean: float, max_len: int) -> int:
    """The length draw: none for a fixed length, else the Poisson draw."""
    if law.length is not None:
        return law.length
    total = poisson(rng, mean) + 1.0
    return min(MASK64 if total >= 18446744073709551616.0 else int(total), max_len)
