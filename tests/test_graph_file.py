"""Graph files (`lorvane build`): the paths drawn from one are byte for byte
those drawn from its source, for every law and form, in the tool and in
lorvane_walks; a damaged file is refused with a message, never read."""
import hashlib
import json
import math
import pickle
import struct

import pytest
from test_paths import hub_graph, small_graph

import lorvane_walks
import test_cli

cli = pytest.fixture(scope="session", name="cli")(test_cli.cli.__wrapped__)

WEIGHTS = ["1", "0.5", "3", "0", "2.25", "0.1", "0.2", "1e-3", "7", "0.3", "0", "4", "0", "1.5"]


def source_bytes() -> bytes:
    """small_graph and hub_graph with a weight per line, and the tricky labels."""
    lines = (small_graph() + hub_graph(200, 31, 17)).decode().split("\n")[:-1]
    weighted = "".join(f"{line}\t{WEIGHTS[i % len(WEIGHTS)]}\n" for i, line in enumerate(lines)).encode()
    return weighted + b"".join(line + b"\t2\n" for line in test_cli.TRICKY.split(b"\n")[:-1])


# Each law as the tool's options and as lorvane_walks' arguments; weighted
# laws read the weights column (the graph file stores it at build time).
LAWS = [
    pytest.param([], {}, False, id="module"),
    pytest.param(["--length", 5, "--steps", "plain"], {"length": 5, "steps": "plain"}, False, id="length-plain"),
    pytest.param(["--direction", "forward", "--dead-ends", "stop", "--length", 6],
                 {"direction": "forward", "dead_ends": "stop", "length": 6}, False, id="forward-stop"),
    pytest.param(["--direction", "backward", "--mean", 4], {"direction": "backward", "mean": 4}, False,
                 id="backward"),
    pytest.param(["--p", 4, "--q", 0.5], {"p": 4.0, "q": 0.5}, False, id="pq"),
    pytest.param(["--p", 0.5, "--q", 3, "--steps", "plain", "--direction", "backward", "--dead-ends", "stop"],
                 {"p": 0.5, "q": 3.0, "steps": "plain", "direction": "backward", "dead_ends": "stop"}, False,
                 id="pq-plain-backward-stop"),
    pytest.param([], {}, True, id="weights"),
    pytest.param(["--p", 4, "--q", 0.5, "--steps", "plain", "--direction", "forward"],
                 {"p": 4.0, "q": 0.5, "steps": "plain", "direction": "forward"}, True, id="weights-pq-forward"),
    pytest.param(["--parallel-edges", "merge"], {"parallel_edges": "merge"}, False, id="merge"),
    pytest.param(["--parallel-edges", "merge", "--p", 2, "--q", 0.5], {"parallel_edges": "merge", "p": 2.0, "q": 0.5},
                 True, id="merge-weights-pq"),
]
FORMS = ["path", "full", "entities"]


@pytest.fixture(scope="module")
def files(tmp_path_factory, cli):
    """The source, and its graph files: plain, with the weights, and with
    relations left out at build time."""
    folder = tmp_path_factory.mktemp("graph_file")
    source = folder / "source.tsv"
    source.write_bytes(source_bytes())
    built = {}
    for name, options in [("plain", []), ("weighted", ["--weights-column", 4]),
                          ("dropped", ["--drop-relations", "R,out1"])]:
        built[name] = str(folder / f"{name}.lvg")
        cli("build", source, "-o", built[name], "-q", *options)
    return str(source), built


@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("options, kwargs, weighted", LAWS)
def test_tool_paths_match_source(cli, files, options, kwargs, weighted, form):
    source, built = files
    common = ["-n", 1500, "--seed", 7, "--form", form, "--threads", 3, *options]
    expected = cli("sample", source, *common, *(["--weights-column", 4] if weighted else [])).stdout
    graph_file = built["weighted" if weighted else "plain"]
    assert cli("sample", graph_file, *common).stdout == expected


@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("options, kwargs, weighted", LAWS)
def test_module_paths_match_source(files, options, kwargs, weighted, form):
    source, built = files
    graph = lorvane_walks.Graph(source, weights_column=4 if weighted else None)
    mapped = lorvane_walks.Graph(built["weighted" if weighted else "plain"])

    def rows(g):
        return [row for batch in g.corpus(1500, seed=7, form=form, threads=2, **kwargs) for row in batch]

    assert rows(mapped) == rows(graph)
    assert mapped.entity_ids == graph.entity_ids and mapped.relation_labels == graph.relation_labels


@pytest.mark.parametrize("weighted", [False, True], ids=["plain", "weighted"])
def test_relation_filters(cli, files, tmp_path, weighted):
    """Filters at sample time on a mapped graph (its runs copied first), and
    at build time, draw what the source draws with them."""
    source, built = files
    weights = ["--weights-column", 4] if weighted else []
    args = ["-n", 1200, "--seed", 3, "--form", "full", "--dead-ends", "stop"]
    keep = ["--keep-relations", "R,S,in0,side"]
    graph_file = built["weighted" if weighted else "plain"]
    assert cli("sample", graph_file, *args, *keep).stdout == cli("sample", source, *args, *keep, *weights).stdout
    drop = ["--drop-relations", "R,out1"]
    dropped = str(tmp_path / "dropped.lvg")
    cli("build", source, "-o", dropped, "-q", *drop, *weights)
    assert cli("sample", dropped, *args).stdout == cli("sample", source, *args, *drop, *weights).stdout
    graph = lorvane_walks.Graph(source, keep_relations=["R", "S", "in0", "side"],
                                weights_column=4 if weighted else None)
    mapped = lorvane_walks.Graph(graph_file, keep_relations=["R", "S", "in0", "side"])
    assert list(mapped.corpus(900, seed=3, dead_ends="stop")) == list(graph.corpus(900, seed=3, dead_ends="stop"))


def test_starts_labels_and_pickle(cli, files, tmp_path):
    """Look-ups by label on a mapped graph: the tool's --starts, the module's
    label starts; a pickled mapped graph maps the file again."""
    source, built = files
    starts = tmp_path / "starts.txt"
    starts.write_text("hub\nZürich\nleaf3\n")
    args = ["--per-entity", 4, "--starts", starts, "--seed", 1]
    assert cli("sample", built["plain"], *args).stdout == cli("sample", source, *args).stdout
    mapped = lorvane_walks.Graph(built["plain"])
    graph = lorvane_walks.Graph(source)
    assert list(mapped.corpus(starts=["hub", "Zürich"], per_entity=3)) == \
        list(graph.corpus(starts=["hub", "Zürich"], per_entity=3))
    again = pickle.loads(pickle.dumps(mapped))
    assert list(again.corpus(100, seed=2)) == list(graph.corpus(100, seed=2))


def test_info_and_build_record(cli, files, tmp_path):
    source, built = files
    digest = hashlib.sha256(open(source, "rb").read()).hexdigest()
    text = cli("info", built["weighted"]).stdout.decode()
    assert [line.split()[-1] for line in text.splitlines() if line.startswith("graph file version")] == ["1"]
    assert digest in text and "section entries" in text and "section entry weights" in text
    record = json.loads(cli("info", built["plain"], "--json").stdout)
    assert record["graph_file"]["source_sha256"] == digest
    assert record["graph_file"]["version"] == 1
    assert [s["name"] for s in record["graph_file"]["sections"]] == [
        "entity label bytes", "entity label ends", "relation label bytes", "relation label ends", "runs", "entries"]
    assert all(s["offset"] % 64 == 0 for s in record["graph_file"]["sections"])
    source_record = json.loads(cli("info", source, "--json").stdout)
    for key in ["triples", "nodes", "relations", "self_loops", "components", "degree_max"]:
        assert record[key] == source_record[key]
    # From standard input: the same file, the same source record.
    piped = tmp_path / "piped.lvg"
    cli("build", "-", "-o", piped, "-q", stdin=open(source, "rb").read())
    assert piped.read_bytes() == open(built["plain"], "rb").read()


@pytest.mark.parametrize("args, status, message", [
    (["build", "{src}"], 2, b"-o FILE is needed"),
    (["build", "{src}", "-o", "{src}"], 2, b"-o and DATA name the same file"),
    (["build", "{src}", "-o", "{dir}/g.lvg.gz"], 2, b"not a .gz name"),
    (["build", "{dir}/missing.tsv", "-o", "{dir}/kept.lvg"], 1, b"No such file"),
    (["build", "{bad}", "-o", "{dir}/kept.lvg"], 1, b"expected at least 3"),
    (["build", "{src}", "-o", "{dir}/kept.lvg", "--keep-relations", "nope"], 1, b"no relation 'nope'"),
    (["sample", "{lvg}", "--skip-lines", "1"], 1, b"a graph file: --skip-lines and --weights-column"),
    (["info", "{lvg}", "--weights-column", "4"], 1, b"a graph file: --skip-lines and --weights-column"),
    (["sample", "{lvg}", "--data-format", "nt"], 1, b"a graph file: --data-format, --keep-literals and --graph"),
    (["build", "{dir}/bad.nt", "-o", "{dir}/kept.lvg"], 1, b"bad.nt:1: "),
], ids=["no-output", "over-data", "gz", "missing", "bad-data", "unknown-relation", "skip-lines", "weights",
        "data-format", "bad-n-triples"])
def test_build_errors(cli, files, tmp_path, args, status, message):
    """Errors leave a file that is there as it was."""
    source, built = files
    kept = tmp_path / "kept.lvg"
    kept.write_bytes(b"not yours")
    bad = tmp_path / "bad.tsv"
    bad.write_bytes(b"a\tb\n")
    (tmp_path / "bad.nt").write_bytes(b"<http://a/x> <http://r/p> .\n")
    names = {"src": source, "dir": tmp_path, "bad": bad, "lvg": built["plain"]}
    result = cli(*[a.format(**names) for a in args], check=False)
    assert result.returncode == status and message in result.stderr
    assert kept.read_bytes() == b"not yours"
    with pytest.raises(ValueError, match="a graph file: skip_lines"):
        lorvane_walks.Graph(built["plain"], skip_lines=1)


NTRIPLES = (b'<http://a/x> <http://r/p> <http://a/y> .\n<http://a/y> <http://r/q> <http://a/z> .\n'
            b'<http://a/z> <http://r/p> "z"@en .\n_:b <http://r/p> <http://a/x> .\n')


@pytest.mark.parametrize("keep", [[], ["--keep-literals"]], ids=["literals-left-out", "literals-kept"])
def test_build_from_n_triples_walks_as_its_source(cli, tmp_path, keep):
    source = tmp_path / "g.nt"
    source.write_bytes(NTRIPLES)
    graph_file = tmp_path / "g.lvg"
    cli("build", source, "-o", graph_file, "-q", *keep)
    args = ["-n", 50, "--seed", 3, "--form", "full"]
    assert cli("sample", graph_file, *args).stdout == cli("sample", source, *args, *keep).stdout


# The header's fields and the section table, for the damaged files.
HEADER = struct.Struct("<8sII6Q32sQIIQQ")
SECTION = struct.Struct("<IIQQQ")


def fnv(data: bytes) -> int:
    h = 0xcbf29ce484222325
    for i, byte in enumerate(data):
        h = ((h ^ (0 if 112 <= i < 120 else byte)) * 0x100000001b3) % 2**64
    return h


def edit(data: bytes, header=None, section=None, at=None, put=b"", checksum=True) -> bytes:
    """`data` with header fields or a section's fields changed (dicts of
    index -> value), `put` written at offset `at`, and the checksum made good."""
    data = bytearray(data)
    fields = list(HEADER.unpack_from(data))
    for index, value in (header or {}).items():
        fields[index] = value
    HEADER.pack_into(data, 0, *fields)
    for (number, index), value in (section or {}).items():
        entry = list(SECTION.unpack_from(data, 128 + 32 * number))
        entry[index] = value
        SECTION.pack_into(data, 128 + 32 * number, *entry)
    if at is not None:
        data[at:at + len(put)] = put
    if checksum:
        table_end = 128 + 32 * fields[2]
        struct.pack_into("<Q", data, 112, fnv(bytes(data[:table_end])))
    return bytes(data)


def section_at(data: bytes, number: int) -> int:
    return SECTION.unpack_from(data, 128 + 32 * number)[2]


NODES = 4  # header index of the node count; sections: 4 runs, 5 entries, 6 weights
DAMAGES = {
    "truncated-header": (lambda d: d[:100], "truncated"),
    "truncated": (lambda d: d[:len(d) // 2], "truncated"),
    "longer": (lambda d: d + b"\0" * 64, "the header says"),
    "not-a-graph-file": (lambda d: b"LORVGRPX" + d[8:], None),
    "version": (lambda d: edit(d, header={1: 2}), "version 2; this lorvane reads version 1"),
    "flipped-header-byte": (lambda d: d[:30] + bytes([d[30] ^ 4]) + d[31:], "checksum"),
    "flipped-table-byte": (lambda d: d[:200] + bytes([d[200] ^ 1]) + d[201:], "checksum"),
    "sections-count": (lambda d: edit(d, header={2: 99}), "sections"),
    "offset-past-end": (lambda d: edit(d, section={(5, 2): 1 << 40}), "not inside the file"),
    "offset-misaligned": (lambda d: edit(d, section={(5, 2): section_at(d, 5) + 4}), "aligned"),
    "size-count-mismatch": (lambda d: edit(d, section={(5, 3): 12 * 3}), "does not match its count"),
    "overlap": (lambda d: edit(d, section={(4, 2): section_at(d, 5)}), "overlaps"),
    "count-vs-header": (lambda d: edit(d, header={NODES: 5}), "the header's counts"),
    "missing-weights": (lambda d: edit(d, header={7: 1 << 1}), "entry weights missing"),
    "run-past-entries": (lambda d: edit(d, at=section_at(d, 4) + 8, put=struct.pack("<I", 10**6)), "damaged runs"),
    "entry-node": (lambda d: edit(d, at=section_at(d, 5), put=struct.pack("<I", 10**6)), "damaged entries"),
    "entry-relation": (lambda d: edit(d, at=section_at(d, 5) + 4, put=struct.pack("<I", 999)), "damaged entries"),
    "twin-out-of-range": (lambda d: edit(d, at=section_at(d, 5) + 8, put=struct.pack("<I", 10**6)), "damaged entries"),
    "label-end": (lambda d: edit(d, at=section_at(d, 1) + 8, put=struct.pack("<Q", 1 << 20)), "label ends"),
    "ascii-flag": (lambda d: edit(d, at=section_at(d, 0), put=b"\xc3"), "marked ASCII"),
}


@pytest.mark.parametrize("damage", DAMAGES.values(), ids=DAMAGES.keys())
def test_damaged_files_refused(cli, files, tmp_path, damage):
    make, message = damage
    source, built = files
    good = open(built["plain"], "rb").read()
    damaged = tmp_path / "damaged.lvg"
    damaged.write_bytes(make(good))
    result = cli("sample", damaged, "-n", 50, check=False)
    assert result.returncode == 1 and b"Traceback" not in result.stderr
    if message is None:  # no longer a graph file: read as text, which it is not
        return
    assert result.stderr.startswith(b"lorvane: graph file ") and message.encode() in result.stderr
    with pytest.raises(ValueError, match=message.replace("(", r"\(")):
        lorvane_walks.Graph(str(damaged))


def test_damaged_weights_refused(cli, files, tmp_path):
    source, built = files
    good = open(built["weighted"], "rb").read()
    damaged = tmp_path / "damaged.lvg"
    damaged.write_bytes(edit(good, at=section_at(good, 6) + 16, put=struct.pack("<d", math.nan)))
    result = cli("sample", damaged, check=False)
    assert result.returncode == 1 and b"damaged entry weights" in result.stderr


def test_damage_seen_by_a_filter(cli, files, tmp_path):
    """A triple whose two entries name different relations passes the open's
    range checks; a filter that keeps one of them finds it."""
    source, built = files
    good = open(built["plain"], "rb").read()
    entry = section_at(good, 5)
    node, label, twin = struct.unpack_from("<III", good, entry)
    other = 1 - label if label < 2 else 0
    damaged = tmp_path / "damaged.lvg"
    damaged.write_bytes(edit(good, at=entry + 4, put=struct.pack("<I", other)))
    assert cli("sample", damaged, "-n", 20, check=False).returncode == 0  # walks stay inside
    relations = lorvane_walks.Graph(built["plain"]).relation_labels
    result = cli("sample", damaged, "--drop-relations", relations[label], check=False)
    assert result.returncode == 1 and b"damaged entries" in result.stderr
    with pytest.raises(ValueError, match="damaged entries"):
        lorvane_walks.Graph(str(damaged), drop_relations=[relations[label]])


def test_recipes_take_a_graph_file(cli, countries, tmp_path):
    """The multiprocessing and Dask recipes given a graph file write the
    corpus they write from its source."""
    import test_examples

    import corpus

    graph_file = tmp_path / "countries.lvg"
    cli("build", countries, "-o", graph_file, "-q")
    job = {"total_paths": 3000, "partitions": 3, "mean_path_len": 3.0, "max_path_len": 6, "base_seed": 5}
    expected = test_examples.expected_corpus(countries, job)
    args = ["--paths", "3000", "--partitions", "3", "--mean", "3.0", "--max", "6", "--seed", "5"]
    test_examples.run_example(str(test_examples.EXAMPLES / "corpus_multiprocessing.py"), str(graph_file),
                              str(tmp_path / "mp"), "--processes", "2", *args, cwd=tmp_path)
    assert test_examples.read_partitions(tmp_path / "mp", 3) == expected
    distributed = test_examples.require("dask.distributed")
    import corpus_dask

    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, dashboard_address=None,
                                  host="127.0.0.1") as cluster, distributed.Client(cluster) as client:
        corpus_dask.write_corpus(client, corpus.CorpusJob(str(graph_file), **job), str(tmp_path / "dask"))
    assert test_examples.read_partitions(tmp_path / "dask", 3) == expected
