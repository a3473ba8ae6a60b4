"""Walk laws of `lorvane sample` (--length, --steps, --direction,
--dead-ends, --p/--q, relation filters, edge weights) against the plain-Python models of
reference.py, path for path; the step distributions by chi-square."""
import collections
import copy
import json

import pytest
from scipy.stats import chisquare
from test_paths import hub_graph, small_graph

import test_cli
from reference import (
    KG,
    ChaCha20Rng,
    WalkLaw,
    filter_relations,
    law_path_length,
    law_walk,
    read_file,
    read_triples,
    read_weights,
    uniform,
)
from test_cli import BLOCK_PATHS, derive_seed, replay_args, round_order, tsv_paths

cli = pytest.fixture(scope="session", name="cli")(test_cli.cli.__wrapped__)

# Each law as options of the tool and as the model's law; filters apart.
LAWS = [
    pytest.param([], WalkLaw(), id="module"),
    pytest.param(["--length", 5], WalkLaw(length=5), id="length"),
    pytest.param(["--steps", "plain"], WalkLaw(steps="plain"), id="plain"),
    pytest.param(["--direction", "forward", "--dead-ends", "stop", "--length", 6],
                 WalkLaw(length=6, direction="forward", dead_ends="stop"), id="forward-stop"),
    pytest.param(["--direction", "backward"], WalkLaw(direction="backward"), id="backward-back"),
    pytest.param(["--direction", "forward", "--steps", "plain", "--max", 6],
                 WalkLaw(direction="forward", steps="plain"), id="forward-plain-back"),
    pytest.param(["--dead-ends", "stop", "--mean", 4], WalkLaw(dead_ends="stop"), id="stop"),
    pytest.param(["--p", 0.25, "--q", 4, "--steps", "plain", "--length", 4],
                 WalkLaw(length=4, steps="plain", p=0.25, q=4.0), id="pq-plain"),
    pytest.param(["--p", 4, "--q", 0.5], WalkLaw(p=4.0, q=0.5), id="pq-leave-one-out"),
    pytest.param(["--p", 2, "--q", 0.25, "--direction", "backward", "--dead-ends", "stop", "--length", 3],
                 WalkLaw(length=3, direction="backward", dead_ends="stop", p=2.0, q=0.25), id="pq-backward-stop"),
    pytest.param(["--weights-column", 4], WalkLaw(weights_column=4), id="weights"),
    pytest.param(["--weights-column", 4, "--steps", "plain", "--direction", "forward", "--dead-ends", "stop"],
                 WalkLaw(steps="plain", direction="forward", dead_ends="stop", weights_column=4),
                 id="weights-plain-forward-stop"),
    pytest.param(["--weights-column", 4, "--p", 4, "--q", 0.5, "--length", 5],
                 WalkLaw(length=5, p=4.0, q=0.5, weights_column=4), id="weights-pq-leave-one-out"),
    pytest.param(["--weights-column", 4, "--p", 0.5, "--q", 3, "--steps", "plain", "--direction", "backward"],
                 WalkLaw(steps="plain", direction="backward", p=0.5, q=3.0, weights_column=4),
                 id="weights-pq-plain-backward"),
    pytest.param(["--parallel-edges", "merge"], WalkLaw(parallel_edges="merge"), id="merge"),
    pytest.param(["--parallel-edges", "merge", "--steps", "plain", "--direction", "forward", "--length", 4],
                 WalkLaw(length=4, steps="plain", direction="forward", parallel_edges="merge"),
                 id="merge-plain-forward"),
    pytest.param(["--parallel-edges", "merge", "--weights-column", 4, "--p", 2, "--q", 0.5],
                 WalkLaw(p=2.0, q=0.5, weights_column=4, parallel_edges="merge"), id="merge-weights-pq"),
]

# small_graph's lines' weights: zeros among them (A-T-B, the empty
# self-loop, E-R-F: E and F are all-zero dead ends), tiny and large ones.
SMALL_WEIGHTS = ["1", "0.5", "3", "0", "2.25", "0.1", "0.2", "1e-3", "7", "0.3", "0", "4", "0", "1.5"]


def with_weights(text, weights):
    """`text`'s lines with a 4th field, the weights in turn."""
    lines = text.decode().split("\n")[:-1]
    return "".join(f"{line}\t{weights[i % len(weights)]}\n" for i, line in enumerate(lines)).encode()

FILTERS = {  # options, then the model's keep and drop
    "none": ([], None, ()),
    # D, E, F, G, 東京, Zürich lose every edge; C keeps only its self-loops.
    "keep": (["--keep-relations", "R,S,L,U"], [b"R", b"S", b"L", b"U"], ()),
    "drop": (["--drop-relations", "R,L"], None, [b"R", b"L"]),
    # Every triple left out: walks of no edge.
    "keep-none": (["--keep-relations", ""], [], ()),
}


def model_paths(path, law, count, seed, keep=None, drop=(), each=0, mean=None, max_len=10):
    """The tool's paths under `law`: block b from derive_seed(seed, b); per
    path the length draw, the start (uniform, or its round's entry), the walk."""
    kg = filter_relations(KG.from_triples(read_triples(read_file(path), 0, path)), keep, drop)
    if law.weights_column:
        law = copy.copy(law)
        law.weights = read_weights(read_file(path), law.weights_column)
    mean = 2.0 if mean is None else mean
    ids = list(range(len(kg.nodes)))
    paths, orders = [], {}
    for i in range(count):
        if i % BLOCK_PATHS == 0:
            rng = ChaCha20Rng.from_random_state(derive_seed(seed, i // BLOCK_PATHS))
        path_len = law_path_length(rng, law, mean, max_len)
        if each:
            r = i // len(ids)
            if r not in orders:
                orders[r] = round_order(ids, seed, r)
            start = orders[r][i % len(ids)]
        else:
            start = uniform(rng, len(ids))
        paths.append(law_walk(kg, kg.nodes[start], path_len, rng, law))
    return paths


def option_value(options, name, default):
    return float(options[options.index(name) + 1]) if name in options else default


# Filters on one thread, the whole graph on one and three.
SETTINGS = [pytest.param(filt, threads, id=f"{filt}-t{threads}")
            for filt in FILTERS for threads in ([1, 3] if filt == "none" else [1])]


@pytest.mark.parametrize("starts", ["anywhere", "each"])
@pytest.mark.parametrize("filt, threads", SETTINGS)
@pytest.mark.parametrize("options, law", LAWS)
def test_laws_agree_with_the_model(cli, tsv, options, law, filt, starts, threads):
    path = tsv(with_weights(small_graph(), SMALL_WEIGHTS) if law.weights_column else small_graph())
    filter_options, keep, drop = FILTERS[filt]
    each = ["--per-entity", 70] if starts == "each" else ["-n", 1100]  # 15 entities: 1050 walks
    out = cli("sample", path, "--form", "full", "--seed", 9, "--threads", threads, *each, *options,
              *filter_options).stdout
    got = tsv_paths(out)
    want = model_paths(path, law, len(got), 9, keep, drop, each=starts == "each",
                       mean=option_value(options, "--mean", 2.0), max_len=int(option_value(options, "--max", 10)))
    assert got == want
    if (law.length is not None and law.dead_ends == "back" and law.direction == "both" and filt == "none"
            and not law.weights_column):
        assert {len(p) for p in got} == {2 * law.length + 1}


@pytest.mark.parametrize("weights, options, law", [
    # Sums past the largest double; a subnormal and a tiny weight beside them.
    (["1.7976931348623157e308", "1e308", "5e-324", "0", "1e-300", "3", "1.7976931348623157e308"],
     ["--steps", "plain"], WalkLaw(steps="plain", weights_column=4)),
    # Weights of one run that differ by more than 2^32: a tiny one keeps a
    # unit, so a leave-one-out step that has only it left takes it (a lost
    # unit would stop the walk there); beside a heavy edge, the light ones
    # hold a few units each, so every unit and every bound of the search
    # shows in the draws.
    (["1e9", "1", "2.5", "0", "1e-9", "7"], ["--dead-ends", "stop"], WalkLaw(dead_ends="stop", weights_column=4)),
], ids=["beyond-double-sums", "beyond-32-bits"])
def test_extreme_weights_agree_with_the_model(cli, tsv, weights, options, law):
    path = tsv(with_weights(hub_graph(), weights))
    got = tsv_paths(cli("sample", path, "--form", "full", "--seed", 3, "-n", 3000, "--weights-column", 4,
                        *options).stdout)
    assert got == model_paths(path, law, len(got), 3)


def hubs_graph(leaves=60, bridges=6):
    """Hubs a, b and c of many edges each (their own leaves, and bridges
    joined to all three), a and b joined (twice), b and c joined, a and c
    not: a step from a bridge tests pairs of two hubs, which the neighbour
    test looks up in a list rather than in a short run."""
    lines = []
    for hub in "abc":
        lines += [f"{hub}\tout\t{hub}{i}" for i in range(leaves)]
        lines += [f"x{i}\tin\t{hub}" for i in range(bridges)]
    lines += ["a\tab\tb", "b\tba\ta", "c\tcb\tb"]
    return ("\n".join(lines) + "\n").encode()


# Weights from 1e-6 to 1e6, so that a hub's units fall unevenly into the
# buckets of its draw's guide.
HUB_WEIGHTS = ["1", "1e6", "0.5", "1e-6", "3", "0", "250", "2", "1e-3", "7"]


@pytest.mark.parametrize("options, law", [
    pytest.param(["--p", 4, "--q", 0.5], WalkLaw(p=4.0, q=0.5), id="pq"),
    pytest.param(["--p", 0.25, "--q", 4, "--steps", "plain"], WalkLaw(steps="plain", p=0.25, q=4.0),
                 id="pq-plain"),
    pytest.param(["--weights-column", 4], WalkLaw(weights_column=4), id="weights"),
    pytest.param(["--weights-column", 4, "--p", 2, "--q", 0.25, "--direction", "backward"],
                 WalkLaw(direction="backward", p=2.0, q=0.25, weights_column=4), id="weights-pq-backward"),
])
def test_laws_between_hubs_agree_with_the_model(cli, tsv, options, law):
    path = tsv(with_weights(hubs_graph(), HUB_WEIGHTS) if law.weights_column else hubs_graph())
    got = tsv_paths(cli("sample", path, "--form", "full", "--seed", 5, "-n", 3000, "--mean", 6, *options).stdout)
    assert got == model_paths(path, law, len(got), 5, mean=6.0)


@pytest.mark.parametrize("form", ["path", "entities"])
@pytest.mark.parametrize("options", [["--p", 0.25, "--q", 4, "--length", 7], ["--direction", "forward",
                                                                             "--dead-ends", "stop"]],
                         ids=["pq", "forward-stop"])
def test_forms_write_the_full_walks(cli, tsv, options, form):
    path = tsv(hub_graph())
    args = ("sample", path, "-n", 2100, "--seed", 3, *options)
    full = tsv_paths(cli(*args, "--form", "full").stdout)
    got = tsv_paths(cli(*args, "--form", form).stdout)
    assert got == [[f[0], *f[1::2], f[-1]] if form == "path" else f[0::2] for f in full]


@pytest.mark.parametrize("options", [["--p", 0.5, "--q", 3, "--steps", "plain"],
                                     ["--direction", "backward", "--dead-ends", "stop", "--length", 9]],
                         ids=["pq", "backward-stop"])
def test_outputs_equal_for_every_thread_count_and_width(cli, wn18rr, options):
    args = ("sample", wn18rr, "-n", 20_000, "--seed", 4, "--format", "jsonl", *options)
    outputs = {cli(*args, "--threads", t, env={"LORVANE_SAMPLE_INTERLEAVE": str(w)}).stdout
               for t in (1, 2, 8) for w in (1, 16)}
    assert len(outputs) == 1


def test_the_default_law_given_in_full_changes_nothing(cli, countries):
    args = ("sample", countries, "-n", 3000, "--seed", 2)
    assert cli(*args, "--steps", "leave-one-out", "--direction", "both", "--dead-ends", "back", "--p", 1,
               "--q", "1.0").stdout == cli(*args).stdout


def star_graph(spokes_out=40, spokes_in=30, linked=12):
    """Start s has one edge, to hub h; h's other neighbours: `linked` of them
    joined to s too (some edges each way, through a second node so that s's
    only edge stays the one to h), the rest not."""
    lines = ["s\tto\th", "h\tback\ts"]  # the hub's two edges to s
    for i in range(spokes_out):
        lines.append(f"h\tout\tx{i}")
    for i in range(spokes_in):
        lines.append(f"y{i}\tin\th")
    for i in range(linked):  # x0.. and y0.. joined to s
        lines.append(f"x{i}\tlink\ts" if i % 2 else f"s\tlink\ty{i}")
    return ("\n".join(lines) + "\n").encode()


@pytest.mark.parametrize("p, q, steps, weighted", [
    (0.5, 2.0, "plain", False), (4.0, 0.25, "plain", False), (1.0, 1.0, "plain", False),
    (0.25, 0.5, "leave-one-out", False), (1.0, 1.0, "plain", True), (0.5, 2.0, "plain", True),
    (4.0, 0.25, "leave-one-out", True)])
def test_second_order_step_distribution(cli, tsv, tmp_path, p, q, steps, weighted):
    """From h reached from s: an edge to s weighs 1/p, to a neighbour of s 1,
    to any other node 1/q (times its own weight with --weights-column); the
    second steps of walks from s, counted by edge of h, fit those weights
    (chi-square, fixed seed)."""
    text = star_graph()
    # Weights from 0 to 3.5 (s's edge to h and h's back to s weigh 1 and 2).
    path = tsv(with_weights(text, ["1", "2", "0.5", "3.5", "0", "1.25", "2.5"]) if weighted else text)
    weights = read_weights(read_file(path), 4) if weighted else None
    starts = tmp_path / "starts"
    starts.write_text("s\n")
    extra = ["--weights-column", 4] if weighted else []
    out = cli("sample", path, "--starts", starts, "-n", 300_000, "--length", 2, "--form", "full", "--p", p,
              "--q", q, "--steps", steps, "--seed", 11, *extra).stdout
    kg = KG.from_triples(read_triples(read_file(path), 0, path))
    s, h = kg.node_ids[b"s"], kg.node_ids[b"h"]
    joined_to_s = {e.dst if e.src == s else e.src for e in kg.edges if s in (e.src, e.dst)}
    # Second steps from h, by the edge walked into h (one of its two edges to s).
    counts = collections.defaultdict(collections.Counter)
    for line in out.split(b"\n")[:-1]:
        fields = line.split(b"\t")
        if fields[2] == b"h":
            counts[fields[1]][fields[3], fields[4]] += 1
    expected = collections.Counter()
    hub = kg.nodes[h]
    weights_of = weights
    for arrival, seen in counts.items():
        weights = {}
        for e, forward in [(e, True) for e in hub.edges_fwd] + [(e, False) for e in hub.edges_rev]:
            edge = kg.edges[e]
            if steps == "leave-one-out" and edge.label == arrival.split(b"::")[0]:
                continue  # the edge just walked (h has one edge of each label to s)
            x = edge.dst if forward else edge.src
            factor = 1 / p if x == s else 1.0 if x in joined_to_s else 1 / q
            weights[edge.label + (b"::-->" if forward else b"::<--"), kg.nodes[x].label] = (
                factor * (weights_of[e] if weighted else 1.0))
        total = sum(weights.values())
        for key, weight in weights.items():
            if weight > 0:
                expected[arrival, key] += sum(seen.values()) * weight / total
    counts = {(arrival, key): n for arrival, seen in counts.items() for key, n in seen.items()}
    keys = sorted(expected)
    assert set(counts) <= set(keys)
    assert chisquare([counts.get(k, 0) for k in keys], [expected[k] for k in keys]).pvalue > 1e-6


def test_plain_steps_from_a_hub_are_uniform(cli, tsv, tmp_path):
    path = tsv(hub_graph())
    starts = tmp_path / "starts"
    starts.write_text("hub\n")
    out = cli("sample", path, "--starts", starts, "-n", 200_000, "--length", 1, "--form", "full",
              "--steps", "plain", "--seed", 5).stdout
    counts = collections.Counter(line.split(b"\t")[1] for line in out.split(b"\n")[:-1])
    kg = KG.from_triples(read_triples(read_file(path), 0, path))
    hub = kg.nodes[kg.node_ids[b"hub"]]
    want = collections.Counter([kg.edges[e].label + b"::-->" for e in hub.edges_fwd] +
                               [kg.edges[e].label + b"::<--" for e in hub.edges_rev])
    keys = sorted(want)
    total = sum(want.values())
    assert chisquare([counts[k] for k in keys], [200_000 * want[k] / total for k in keys]).pvalue > 1e-6


@pytest.mark.parametrize("direction", ["both", "backward"])
def test_merged_steps_from_a_hub_are_uniform_over_its_neighbours(cli, tsv, tmp_path, direction):
    """--parallel-edges merge: each neighbour of the hub (itself too, by its
    self-loops) equally likely, then each edge joining them; chi-square over
    the edges taken."""
    path = tsv(hub_graph())
    starts = tmp_path / "starts"
    starts.write_text("hub\n")
    out = cli("sample", path, "--starts", starts, "-n", 200_000, "--length", 1, "--form", "full", "--steps",
              "plain", "--parallel-edges", "merge", "--direction", direction, "--seed", 5).stdout
    counts = collections.Counter(tuple(line.split(b"\t")[1:]) for line in out.split(b"\n")[:-1])
    kg = KG.from_triples(read_triples(read_file(path), 0, path))
    hub = kg.nodes[kg.node_ids[b"hub"]]
    edges = [(e, False) for e in hub.edges_rev]
    if direction == "both":
        edges = [(e, True) for e in hub.edges_fwd] + edges
    ends = [kg.edges[e].dst if forward else kg.edges[e].src for e, forward in edges]
    want = collections.Counter()
    for (e, forward), x in zip(edges, ends):
        key = (kg.edges[e].label + (b"::-->" if forward else b"::<--"), kg.nodes[x].label)
        want[key] += 1 / (len(set(ends)) * ends.count(x))
    keys = sorted(want)
    assert set(counts) <= set(keys)
    assert chisquare([counts[k] for k in keys], [200_000 * want[k] for k in keys]).pvalue > 1e-6


@pytest.mark.parametrize("args, message", [
    (["--p", 0], "--p must be finite and greater than 0"),
    (["--q", "nan"], "--q must be finite and greater than 0"),
    (["--q", "-1"], "--q must be finite and greater than 0"),
    (["--direction", "up"], "invalid value for --direction: 'up' (both, forward or backward)"),
    (["--steps", "node2vec"], "invalid value for --steps: 'node2vec' (leave-one-out or plain)"),
    (["--dead-ends", "jump"], "invalid value for --dead-ends: 'jump' (back or stop)"),
    (["--parallel-edges", "one"], "invalid value for --parallel-edges: 'one' (each or merge)"),
    (["--length", 3, "--mean", 2], "--length excludes --mean and --max"),
    (["--max", 3, "--length", 2], "--length excludes --mean and --max"),
    (["--length", -1], "invalid value for --length"),
])
def test_bad_law_options_exit_2(cli, countries, args, message):
    result = cli("sample", countries, *args, check=False)
    assert result.returncode == 2
    assert message in result.stderr.decode()


def test_relation_filters_from_files_and_their_errors(cli, tsv, tmp_path):
    path = tsv(small_graph())
    keep = tmp_path / "keep"
    keep.write_bytes(b"R\r\nS\n\nL\nU")  # CR LF, blank lines and no last LF
    args = ("sample", path, "-n", 500, "--form", "full", "--seed", 9)
    assert cli(*args, "--keep-relations-file", keep).stdout == cli(*args, "--keep-relations", "R,S,L,U").stdout
    (tmp_path / "drop").write_bytes("näher\nR\n".encode())
    assert (cli(*args, "--drop-relations-file", tmp_path / "drop").stdout ==
            cli(*args, "--drop-relations", "näher,R").stdout)
    result = cli(*args, "--drop-relations", "R,nope", check=False)
    assert (result.returncode, result.stdout) == (1, b"")
    assert result.stderr.decode() == f"lorvane: {path}: no relation 'nope' in the graph (given to keep or drop)\n"
    result = cli(*args, "--keep-relations-file", tmp_path / "missing", check=False)
    assert result.returncode == 1 and "No such file or directory" in result.stderr.decode()


@pytest.mark.parametrize("graph, drop", [(small_graph, ["R", "L"]), (hubs_graph, ["ab"])],
                         ids=["small", "hubs"])
def test_info_reports_the_triples_left_out_and_the_second_order_memory(cli, tsv, graph, drop):
    path = tsv(graph())
    info = json.loads(cli("info", path, "--json", "--drop-relations", ",".join(drop), "--second-order").stdout)
    kg = filter_relations(KG.from_triples(read_triples(read_file(path), 0, path)), None,
                          [d.encode() for d in drop])
    kept = sum(len(n.edges_fwd) for n in kg.nodes)
    total = read_file(path).count(b"\n")
    assert (info["triples"], info["triples_left_out"]) == (kept, total - kept)
    # Each joined pair once (a self-loop joins no pair), listed by its node
    # of fewer entries if that node has more than 32; 16 bytes per 64 nodes
    # (their ranks), 4 per offset (one per listed node, one more) and 4 per
    # pair listed.
    degree = [len(n.edges_fwd) + len(n.edges_rev) for n in kg.nodes]
    pairs = {frozenset((kg.edges[e].src, kg.edges[e].dst)) for n in kg.nodes for e in n.edges_fwd}
    listed = sum(d > 32 for d in degree)
    kept_pairs = sum(len(pair) == 2 and min(degree[v] for v in pair) > 32 for pair in pairs)
    assert info["second_order_bytes"] == 16 * (len(kg.nodes) // 64 + 1) + 4 * (listed + 1 + kept_pairs)
    plain = json.loads(cli("info", path, "--json").stdout)
    assert "triples_left_out" not in plain and "second_order_bytes" not in plain


def test_the_manifest_records_the_law_and_replays_it(cli, wn18rr, tmp_path):
    out, manifest_path = tmp_path / "paths", tmp_path / "manifest.json"
    cli("sample", wn18rr, "-n", 3000, "--length", 3, "--steps", "plain", "--p", 0.5, "--q", 2, "--direction",
        "forward", "--dead-ends", "stop", "--drop-relations", "_hypernym,_has_part", "-o", out, "--manifest",
        manifest_path)
    manifest = json.loads(manifest_path.read_text())
    law = {k: manifest["options"][k] for k in ("length", "mean", "max", "steps", "direction", "dead-ends", "p",
                                                "q", "keep-relations", "drop-relations")}
    assert law == {"length": 3, "mean": None, "max": None, "steps": "plain", "direction": "forward",
                   "dead-ends": "stop", "p": 0.5, "q": 2, "keep-relations": None,
                   "drop-relations": "_hypernym,_has_part"}
    assert manifest["triples_walked"] == 86_835 - 34_796 - 4_816
    assert "walk law" in manifest["stream"]
    cli(*replay_args(manifest, tmp_path))
    assert (tmp_path / "again-output").read_bytes() == out.read_bytes()


@pytest.mark.parametrize("text, skip, message", [
    (b"a\tr\tb\t1\na\tr\tc\n", 0, "2: no field 4 (the weights column)"),
    (b"a\tr\tb\t1\na\tr\tc\tx1\n", 0, "2: weight 'x1' is not a finite number >= 0"),
    (b"head\nmore\na\tr\tb\t-2\r\n", 2, "3: weight '-2' is not a finite number >= 0"),
    (b"a\tr\tb\tinf\n", 0, "1: weight 'inf' is not a finite number >= 0"),
    (b"a\tr\tb\t2\na\tr\tb\tnan", 0, "2: weight 'nan' is not a finite number >= 0"),
    (b"a\tr\tb\t1e999\n", 0, "1: weight '1e999' is not a finite number >= 0"),
    (b"a\tr\tb\t 1\n", 0, "1: weight ' 1' is not a finite number >= 0"),
], ids=["missing", "not-a-number", "negative-after-skipped-lines", "inf", "nan-last-line", "too-large", "space"])
def test_bad_weights_exit_1_with_the_line(cli, tsv, text, skip, message):
    path = tsv(text)
    result = cli("sample", path, "-n", 5, "--weights-column", 4, "--skip-lines", skip, check=False)
    assert (result.returncode, result.stdout) == (1, b"")
    assert result.stderr.decode() == f"lorvane: {path}:{message}\n"


def test_weights_in_a_later_column_and_nodes_of_zero_weight(cli, tsv, tmp_path):
    """Column 5 is read, column 4 ignored; from a node whose edges all weigh
    0 a walk has no step (a dead end at its start)."""
    path = tsv(b"a\tr\tb\tjunk\t0\nb\tr\tc\t\t2.5\nc\tr\td\tx\t0\n")
    starts = tmp_path / "starts"
    starts.write_text("a\nb\n")
    out = cli("sample", path, "--starts", starts, "-n", 200, "--weights-column", 5, "--length", 3,
              "--form", "full", "--seed", 1).stdout
    assert set(out.split(b"\n")[:-1]) == {b"a", b"b\tr::-->\tc\tr::<--\tb\tr::-->\tc"}
    info = json.loads(cli("info", path, "--json", "--weights-column", 5).stdout)
    assert info["weights_bytes"] == 8 * 3
