"""The command-line tool `lorvane`: its paths against the module's (one
stream, and block by block), output that does not depend on the thread
count, the walk forms and start modes, the two formats, standard input,
`info`, errors and exit statuses, and how it behaves towards pipes and
terminals.

The executable is taken from $LORVANE_CLI, else beside the imported module (a
build tree), else from this interpreter's scripts folder or PATH (installed).
"""

import bz2
import gzip
import hashlib
import io
import itertools
import json
import lzma
import os
import pathlib
import random
import re
import select
import shutil
import signal
import subprocess
import sys
import sysconfig
import threading
import time
import urllib.parse
import zipfile
import zlib

import pytest

import lorvane
from lorvane import PathSampler
from reference import KG, ChaCha20Rng, ReferenceSampler, read_file, read_triples, uniform

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "examples"))

from corpus import derive_seed  # noqa: E402  the block seeds' rule

BLOCK_PATHS = 1024

# Labels that every escape rule meets: quotes, backslashes, control bytes, a
# carriage return kept inside a label (CR CR LF), DEL, non-ASCII (2, 3 and
# 4 bytes, U+2028 among them) and a self-loop.
TRICKY = (
    b'a"q\tr\\el\tb\x01c\r\n'
    b"b\x01c\tr\x1f\t\xc3\xa9t\xc3\xa9\r\r\n"
    b"\xf0\x9f\x98\x80\tline\xe2\x80\xa8sep\ta\"q\n"
    b"self\tloop\x7f\tself\n"
    b"self\t\x08\x0c\x0b\t\xc3\xa9t\xc3\xa9\r\n"
    b"a\"q\tr\\el\tself\n"
)


def find_cli() -> str:
    candidates = [os.environ.get("LORVANE_CLI"),
                  str(pathlib.Path(lorvane.__file__).with_name("lorvane")),
                  os.path.join(sysconfig.get_path("scripts"), "lorvane"),
                  shutil.which("lorvane")]
    for candidate in candidates:
        if candidate and os.path.isfile(candidate) and os.access(candidate, os.X_OK):
            return candidate
    pytest.fail("the lorvane executable was not found: set LORVANE_CLI or install the package")


@pytest.fixture(scope="session")
def cli():
    exe = find_cli()

    def run(*args, stdin=None, check=True, env=None):
        result = subprocess.run([exe, *map(str, args)], input=stdin, capture_output=True, timeout=60,
                                env=env and {**os.environ, **env})
        if check:
            assert result.returncode == 0, result.stderr
            assert result.stderr == b""
        return result

    run.exe = exe
    return run


@pytest.fixture
def tricky(tsv):
    return tsv(TRICKY)


def module_paths(path, count, mean=2.0, max_len=10, seed=0):
    sampler = PathSampler(path, mean, max_len, seed)
    return [sampler.sample_path() for _ in range(count)]


def block_paths(path, count, mean=2.0, max_len=10, seed=0):
    """The documented block rule: block b is a sampler seeded with derive_seed(seed, b)."""
    paths = []
    for first in range(0, count, BLOCK_PATHS):
        paths += module_paths(path, min(BLOCK_PATHS, count - first), mean, max_len,
                              derive_seed(seed, first // BLOCK_PATHS))
    return paths


def tsv_paths(out: bytes):
    """Lines cut at LF only, fields at TAB: a label's CR stays in it."""
    assert out.endswith(b"\n") or not out
    return [[field.decode() for field in line.split(b"\t")] for line in out.split(b"\n")[:-1]]


def jsonl_paths(out: bytes):
    lines = out.split(b"\n")
    assert lines.pop() == b""
    for line in lines:
        assert all(byte >= 0x20 for byte in line), line  # every control byte escaped
    return [json.loads(line) for line in lines]


PARSE = {"tsv": tsv_paths, "jsonl": jsonl_paths}


# --single-stream: the module's paths, call for call.

@pytest.mark.parametrize("graph, count, mean, max_len, seed", [
    pytest.param("countries", 3000, 2.0, 10, 0, id="countries-defaults"),
    pytest.param("wn18rr", 3000, 3.5, 7, 12345, id="wn18rr-small-mean"),
    pytest.param("wn18rr", 300, 25.0, 1000, 2**64 - 1, id="wn18rr-ptrs-mean-max-seed"),
    pytest.param("countries", 500, 0.1, 0, 7, id="max-0-start-node-twice"),
    pytest.param("tricky", 2000, 4.0, 20, 3, id="tricky-labels"),
])
@pytest.mark.parametrize("fmt", ["tsv", "jsonl"])
def test_single_stream_gives_the_modules_paths(cli, request, graph, count, mean, max_len, seed, fmt):
    path = request.getfixturevalue(graph)
    out = cli("sample", path, "-n", count, "--mean", mean, "--max", max_len, "--seed", seed,
              "--format", fmt, "--single-stream").stdout
    assert PARSE[fmt](out) == module_paths(path, count, mean, max_len, seed)


def test_defaults_are_count_10_mean_2_max_10_seed_0(cli, countries):
    assert tsv_paths(cli("sample", countries).stdout) == block_paths(countries, 10, 2.0, 10, 0)


@pytest.mark.parametrize("args", [
    pytest.param(["-n5", "--mean=3", "--seed", "9"], id="attached-values"),
    pytest.param(["--count", "5", "--seed=9", "--mean", "3"], id="long-names"),
    pytest.param(["--seed", "1", "-n", "5", "--mean", "3", "--seed", "9"], id="last-wins"),
])
def test_option_spellings(cli, countries, args):
    out = cli("sample", *args, "--", countries).stdout
    assert tsv_paths(out) == block_paths(countries, 5, 3.0, 10, 9)


@pytest.mark.parametrize("label, escaped", [
    pytest.param('a"q', rb'"a\"q"', id="quote"),
    pytest.param("r\\el::-->", rb'"r\\el::-->"', id="backslash"),
    pytest.param("b\x01c", rb'"b\u0001c"', id="control"),
    pytest.param("\b\f\x0b::-->", rb'"\b\f\u000b::-->"', id="short-escapes"),
    pytest.param("été\r", b'"\xc3\xa9t\xc3\xa9\\r"', id="cr-and-utf8-as-is"),
    pytest.param("loop\x7f::-->", b'"loop\x7f::-->"', id="del-as-is"),
])
def test_jsonl_escapes(cli, tricky, label, escaped):
    out = cli("sample", tricky, "-n", 2000, "--mean", 3, "--format", "jsonl").stdout
    assert any(label in path for path in jsonl_paths(out))
    assert escaped in out


# The space-joined formats: text (escaped labels) and ids (with a vocabulary).

# Labels with every kind of whitespace that a label may hold (not TAB or LF),
# '%' and an escape that must stay as it is.
SPACES = ("new york\tis in\tu\u00a0s\u3000a\n"
          "100%\tv\x0bf\x0c\x1c\tnew york\r\n"
          "u\u00a0s\u3000a\tline\u2028para\u2029nel\x85\t%20 not a space\n"
          "\u2007figure\u202fnarrow\u205fmath\u1680ogham\u2000\u200a\tr\x1d\x1e\x1f\t100%\n").encode()


def text_paths(out: bytes):
    """Tokens cut at single spaces, each unquoted: the exact inverse."""
    return [[urllib.parse.unquote(token) for token in line.split(" ")] for line in out.decode().split("\n")[:-1]]


@pytest.mark.parametrize("content, threads", [
    pytest.param(SPACES, 1, id="whitespace-labels"),
    pytest.param(SPACES, 3, id="whitespace-labels-threads"),
    pytest.param(TRICKY, 1, id="tricky-labels"),
    pytest.param(b"\tr\tb\nb\t\t\n", 1, id="empty-labels"),
])
def test_text_format_round_trips_through_unquote(cli, tsv, content, threads):
    path = tsv(content)
    args = ["sample", path, "-n", 2000, "--mean", 3, "--seed", 4, "--threads", threads]
    out = cli(*args, "--format", "text").stdout
    assert text_paths(out) == tsv_paths(cli(*args).stdout)


def test_gensim_reads_text_tokens_whole(cli, tsv, tmp_path):
    word2vec = pytest.importorskip("gensim.models.word2vec")
    corpus_file = pytest.importorskip("gensim.models.word2vec_corpusfile")
    corpus = tmp_path / "corpus.txt"
    cli("sample", tsv(SPACES), "-n", 2000, "--mean", 3, "--format", "text", "-o", corpus)
    paths = text_paths(corpus.read_bytes())
    # LineSentence splits lines with str.split(); corpus_file with C's isspace.
    assert [[urllib.parse.unquote(t) for t in tokens] for tokens in word2vec.LineSentence(str(corpus))] == paths
    reader = corpus_file.CythonLineSentence(str(corpus).encode())
    sentences = []
    while not reader.is_eof():
        sentences.append([urllib.parse.unquote(t.decode()) for t in reader.read_sentence()])
    assert sentences == paths + [[]]  # the reader's last read is the empty end


def read_vocabulary(data: bytes):
    lines = data.split(b"\n")
    assert lines.pop() == b""
    entries = [line.split(b"\t", 1) for line in lines]
    assert [int(number) for number, _ in entries] == list(range(len(entries)))
    return [token.decode() for _, token in entries]


@pytest.mark.parametrize("graph, threads, vocab_name", [
    pytest.param("countries", 1, "vocab.tsv", id="countries"),
    pytest.param("tricky", 2, "vocab.tsv", id="tricky-threads"),
    pytest.param("wn18rr", 1, "vocab.tsv.gz", id="wn18rr-gzip-vocabulary"),
])
def test_ids_map_back_to_the_tokens(cli, request, tmp_path, graph, threads, vocab_name):
    path = request.getfixturevalue(graph)
    vocab_path = tmp_path / vocab_name
    args = ["sample", path, "-n", 3000, "--mean", 3, "--threads", threads]
    out = cli(*args, "--format", "ids", "--vocab", vocab_path).stdout
    vocab_bytes = vocab_path.read_bytes()
    vocab = read_vocabulary(gzip.decompress(vocab_bytes) if vocab_name.endswith(".gz") else vocab_bytes)
    paths = [[vocab[int(number)] for number in line.split(b" ")] for line in out.split(b"\n")[:-1]]
    assert paths == tsv_paths(cli(*args).stdout)
    # Entities first in the graph's numbering, then each relation twice.
    relations = vocab[json.loads(cli("info", path, "--json").stdout)["nodes"]:]
    assert all(token.endswith("::-->") for token in relations[0::2])
    assert relations[1::2] == [token[:-5] + "::<--" for token in relations[0::2]]


# gzip output.

@pytest.mark.parametrize("threads, fmt, count", [
    pytest.param(1, "tsv", 20000, id="one-thread"),
    pytest.param(3, "jsonl", 5000, id="threads"),
    pytest.param(2, "tsv", 0, id="no-path"),
    pytest.param(1024, "tsv", 3000, id="most-threads"),
])
def test_gz_output_decompresses_to_the_plain_output(cli, wn18rr, tmp_path, threads, fmt, count):
    out = tmp_path / "paths.gz"
    args = ["sample", wn18rr, "-n", count, "--threads", threads, "--format", fmt]
    cli(*args, "-o", out)
    packed = out.read_bytes()
    assert packed[:2] == b"\x1f\x8b"
    assert gzip.decompress(packed) == cli(*args).stdout
    if count:  # one member per block
        assert [len(member.split(b"\n")) - 1 for member in gzip_member_data(packed)] == block_sizes(count)


def gzip_member_data(packed: bytes):
    """The data of each member of a gzip file, in order."""
    members = []
    while packed:
        member = zlib.decompressobj(16 + zlib.MAX_WBITS)
        members.append(member.decompress(packed))
        assert member.eof
        packed = member.unused_data
    return members


def block_sizes(count):
    return [min(BLOCK_PATHS, count - first) for first in range(0, count, BLOCK_PATHS)]


# Blocks of 1024 paths, each from its own stream: the same output for every
# thread count.

@pytest.fixture(scope="module")
def threaded_outputs(cli, request):
    wn18rr = request.getfixturevalue("wn18rr")
    # 2.5 blocks: the last block is a short one.
    args = ["sample", wn18rr, "-n", 2 * BLOCK_PATHS + 500, "--seed", 42, "--mean", 4]
    return {t: cli(*args, "--threads", t).stdout for t in (1, 2, 3, 8)}


def test_blocks_are_samplers_seeded_by_the_derived_seed(threaded_outputs, wn18rr):
    assert threaded_outputs[1] == threaded_outputs[2] == threaded_outputs[3] == threaded_outputs[8]
    assert tsv_paths(threaded_outputs[1]) == block_paths(wn18rr, 2 * BLOCK_PATHS + 500, 4.0, 10, 42)


def test_single_stream_is_not_the_block_output(cli, countries):
    args = ["sample", countries, "-n", 100]
    assert cli(*args, "--single-stream").stdout != cli(*args).stdout


# Forms and start modes.

def write_starts(tmp_path, labels):
    path = tmp_path / "starts.txt"
    path.write_bytes(b"".join(label + b"\n" for label in labels))
    return path


COUNTRIES_LISTED = [b"rwanda", b"kenya", b"haiti", b"rwanda"]  # rwanda twice: it counts twice

START_MODES = {
    "anywhere": lambda tmp: ["-n", 2 * BLOCK_PATHS + 500],
    "listed": lambda tmp: ["-n", 2 * BLOCK_PATHS + 500, "--starts", write_starts(tmp, COUNTRIES_LISTED)],
    "each": lambda tmp: ["--per-entity", 9],  # 271 entities: a block spans several rounds
    "each-listed": lambda tmp: ["--per-entity", 700, "--starts", write_starts(tmp, COUNTRIES_LISTED)],
}


@pytest.fixture(scope="module")
def form_outputs(cli, request, tmp_path_factory):
    """Every form x start mode x thread count, on countries."""
    countries = request.getfixturevalue("countries")
    tmp = tmp_path_factory.mktemp("starts")
    return {(form, mode, threads): cli("sample", countries, *make(tmp), "--seed", 5, "--max", 6,
                                       "--form", form, "--threads", threads).stdout
            for form in ("path", "full", "entities") for mode, make in START_MODES.items()
            for threads in (1, 2, 3, 8)}


@pytest.mark.parametrize("mode", START_MODES)
@pytest.mark.parametrize("form", ["path", "full", "entities"])
def test_output_is_the_same_for_every_thread_count(form_outputs, form, mode):
    outputs = {threads: form_outputs[form, mode, threads] for threads in (1, 2, 3, 8)}
    assert len(set(outputs.values())) == 1, {t: len(out) for t, out in outputs.items()}
    assert outputs[1].count(b"\n") > 2 * BLOCK_PATHS


# Each worker draws several blocks at once, a walk stage per block in turn
# (LORVANE_SAMPLE_INTERLEAVE of them; 1 draws one block at a time with
# draw_path): the bytes are those of one block at a time.
@pytest.mark.parametrize("fmt", ["tsv", "jsonl", "text", "ids"])
@pytest.mark.parametrize("mode", START_MODES)
@pytest.mark.parametrize("form", ["path", "full", "entities"])
def test_interleaved_blocks_write_what_one_block_at_a_time_writes(cli, countries, tmp_path, form, mode, fmt):
    args = ["sample", countries, *START_MODES[mode](tmp_path), "--seed", 5, "--max", 6, "--form", form,
            "--format", fmt, *(["--vocab", tmp_path / "vocab"] if fmt == "ids" else [])]
    plain = cli(*args, "--threads", 1, env={"LORVANE_SAMPLE_INTERLEAVE": "1"}).stdout
    assert plain.count(b"\n") > 2 * BLOCK_PATHS
    for width, threads in [(None, 1), ("3", 2), ("64", 1), ("2", 8)]:
        env = {"LORVANE_SAMPLE_INTERLEAVE": width} if width else None
        assert cli(*args, "--threads", threads, env=env).stdout == plain, (width, threads)


@pytest.fixture(scope="module")
def gz_outputs(cli, request, tmp_path_factory):
    """form_outputs compressed: every form x start mode x thread count."""
    countries = request.getfixturevalue("countries")
    tmp = tmp_path_factory.mktemp("gz")
    outputs = {}
    for form in ("path", "full", "entities"):
        for mode, make in START_MODES.items():
            for threads in (1, 2, 3, 8):
                out = tmp / f"{form}-{mode}-{threads}.gz"
                cli("sample", countries, *make(tmp), "--seed", 5, "--max", 6, "--form", form,
                    "--threads", threads, "-o", out)
                outputs[form, mode, threads] = out.read_bytes()
    return outputs


@pytest.mark.parametrize("mode", START_MODES)
@pytest.mark.parametrize("form", ["path", "full", "entities"])
def test_gz_output_is_the_same_for_every_thread_count(gz_outputs, form_outputs, form, mode):
    outputs = {threads: gz_outputs[form, mode, threads] for threads in (1, 2, 3, 8)}
    assert len(set(outputs.values())) == 1, {t: len(out) for t, out in outputs.items()}
    members = gzip_member_data(outputs[1])
    assert b"".join(members) == form_outputs[form, mode, 1]
    paths = form_outputs[form, mode, 1].count(b"\n")
    assert [member.count(b"\n") for member in members] == block_sizes(paths)


@pytest.mark.parametrize("mode", START_MODES)
def test_forms_write_the_same_walks(form_outputs, mode):
    path, full, entities = (tsv_paths(form_outputs[form, mode, 1]) for form in ("path", "full", "entities"))
    # Without its middle entities a full walk is the path form's line; its
    # entities alone are the entities form's.
    assert [[f[0], *f[1::2], f[-1]] for f in full] == path
    assert [f[0::2] for f in full] == entities
    assert any(len(f) > 3 for f in full)


def reference_kg(path):
    return KG.from_triples(read_triples(read_file(path), 0, path))


def walk_from(kg, node, path_len, rng):
    """The module's walk from a given node: one draw per step, no start draw."""
    labels, previous = [node.label.decode()], None
    for _ in range(path_len):
        edge, forward = kg.select_edge(node, previous, rng)
        previous, node = edge, kg.nodes[edge.dst if forward else edge.src]
        labels += [edge.label.decode() + ("::-->" if forward else "::<--"), node.label.decode()]
    return labels


def round_order(ids, seed, r):
    """Round r: the list shuffled by Fisher-Yates with the stream keyed (seed, r + 1)."""
    order = list(ids)
    rng = ChaCha20Rng(seed.to_bytes(8, "big") + (r + 1).to_bytes(8, "big") + bytes(16))
    for i in range(len(order) - 1, 0, -1):
        j = uniform(rng, i + 1)
        order[i], order[j] = order[j], order[i]
    return order


@pytest.mark.parametrize("mode", ["each", "each-listed"])
def test_walks_from_every_entity_follow_the_documented_order(form_outputs, countries, mode):
    full = tsv_paths(form_outputs["full", mode, 3])
    kg = reference_kg(countries)
    if mode == "each":
        ids, rounds = list(range(len(kg.nodes))), 9
    else:
        ids, rounds = [kg.node_ids[label] for label in COUNTRIES_LISTED], 700
    # Coverage: each listed entity starts exactly N walks (a label listed twice, 2N).
    assert len(full) == rounds * len(ids)
    starts = [f[0] for f in full]
    for i in set(ids):
        assert starts.count(kg.nodes[i].label.decode()) == rounds * ids.count(i)
    # Mixed: consecutive rounds are shuffles, not the list in its order.
    assert starts[:len(ids)] != [kg.nodes[i].label.decode() for i in ids]
    # Walk i: from entry i mod n of round i div n, drawn from its block's
    # stream as one Poisson draw and then the steps (blocks 0 and 1 here).
    orders = {}
    lengths = ReferenceSampler(countries, 2.0, 6, 0)
    for block in (0, 1):
        lengths.rng = ChaCha20Rng.from_random_state(derive_seed(5, block))
        for i in range(block * BLOCK_PATHS, (block + 1) * BLOCK_PATHS):
            r = i // len(ids)
            if r not in orders:
                orders[r] = round_order(ids, 5, r)
            path_len = lengths.next_path_len()
            assert full[i] == walk_from(kg, kg.nodes[orders[r][i % len(ids)]], path_len, lengths.rng), i


def test_listed_starts_draw_uniformly_among_the_list(form_outputs, countries):
    full = tsv_paths(form_outputs["full", "listed", 2])
    kg = reference_kg(countries)
    ids = [kg.node_ids[label] for label in COUNTRIES_LISTED]
    lengths = ReferenceSampler(countries, 2.0, 6, 0)
    lengths.rng = ChaCha20Rng.from_random_state(derive_seed(5, 1))
    for walk in full[BLOCK_PATHS:BLOCK_PATHS + 50]:
        path_len = lengths.next_path_len()
        start = kg.nodes[ids[uniform(lengths.rng, len(ids))]]
        assert walk == walk_from(kg, start, path_len, lengths.rng)


@pytest.mark.parametrize("fmt", ["tsv", "jsonl"])
def test_forms_in_both_formats_with_tricky_labels(cli, tricky, fmt):
    args = ["sample", tricky, "-n", 500, "--mean", 3, "--format", fmt]
    full = PARSE[fmt](cli(*args, "--form", "full").stdout)
    assert [[f[0], *f[1::2], f[-1]] for f in full] == PARSE[fmt](cli(*args).stdout)
    assert [f[0::2] for f in full] == PARSE[fmt](cli(*args, "--form", "entities").stdout)


@pytest.mark.parametrize("form", ["path", "full", "entities"])
def test_jsonl_text_holds_the_text_formats_lines(cli, tricky, form):
    args = ["sample", tricky, "-n", 3000, "--mean", 3, "--form", form, "--threads", 3]
    text = cli(*args, "--format", "text").stdout.decode().split("\n")
    lines = cli(*args, "--format", "jsonl-text").stdout.decode().split("\n")
    assert text[-1] == lines[-1] == ""
    assert [json.loads(line) for line in lines[:-1]] == [{"text": line} for line in text[:-1]]
    assert lines[0].startswith('{"text": "') and lines[0].endswith('"}')


@pytest.mark.parametrize("mode", START_MODES)
@pytest.mark.parametrize("form", ["path", "full", "entities"])
def test_token_formats_in_every_form_and_start_mode(cli, countries, tmp_path, form_outputs, form, mode):
    args = ["sample", countries, *START_MODES[mode](tmp_path), "--seed", 5, "--max", 6, "--form", form,
            "--threads", 3]
    expected = tsv_paths(form_outputs[form, mode, 3])
    assert text_paths(cli(*args, "--format", "text").stdout) == expected
    vocab_path = tmp_path / "vocab.tsv"
    ids = cli(*args, "--format", "ids", "--vocab", vocab_path).stdout
    vocab = read_vocabulary(vocab_path.read_bytes())
    assert [[vocab[int(number)] for number in line.split(b" ")] for line in ids.split(b"\n")[:-1]] == expected


def batches(*sizes):
    """Ranges [(first, n), ...] in turn, of the sizes in a cycle, up to a corpus's end."""
    def make(total):
        ranges, first, cycle = [], 0, itertools.cycle(sizes)
        while first < total:
            ranges.append((first, size := next(cycle)))
            first += size
        return ranges
    return make


@pytest.mark.parametrize("ranges, threads, single", [
    pytest.param(batches(1000), 1, False, id="batches-of-1000"),
    pytest.param(batches(777), 3, False, id="batches-of-777-on-3-threads"),
    pytest.param(batches(1, 2047, 5000), 8, False, id="uneven-batches-on-8-threads"),
    pytest.param(lambda total: [(1500, 10), (0, total + 10)], 2, False, id="out-of-order"),
    pytest.param(batches(300), 1, True, id="single-stream"),
    pytest.param(lambda total: [(1500, 10), (0, 600), (600, total)], 4, True, id="single-stream-again"),
])
@pytest.mark.parametrize("mode", START_MODES)
@pytest.mark.parametrize("form", ["path", "full", "entities"])
def test_engine_ranges_of_ids_are_the_tools_paths(cli, countries, tmp_path, form, mode, ranges, threads, single):
    probe = pytest.importorskip("_lorvane_probe")
    args = ["sample", countries, *START_MODES[mode](tmp_path), "--seed", 5, "--max", 6, "--form", form,
            *(["--single-stream"] if single else [])]
    vocab_path = tmp_path / "vocab.tsv"
    expected = [[int(n) for n in line.split(b" ")]
                for line in cli(*args, "--format", "ids", "--vocab", vocab_path).stdout.split(b"\n")[:-1]]
    ids = {token: id for id, token in enumerate(read_vocabulary(vocab_path.read_bytes()))}
    listed = [ids[label.decode()] for label in COUNTRIES_LISTED] if "--starts" in args else []
    if mode == "each":
        listed = list(range(len(ids) - 4))  # every entity: countries has 2 relations
    count = args[args.index("--per-entity") + 1] if "each" in mode else len(expected)
    drawn = probe.corpus_ids(countries, form, mode.removesuffix("-listed"), listed, count, 5, 6, single,
                             ranges(len(expected)), threads)
    assert drawn == [row for first, n in ranges(len(expected)) for row in expected[first:first + n]]


def test_a_walk_of_no_edge(cli, countries):
    args = ["sample", countries, "-n", 3, "--max", 0]
    path, full, entities = (tsv_paths(cli(*args, "--form", form).stdout) for form in ("path", "full", "entities"))
    assert [len(p) for p in path] == [2] * 3 and all(p[0] == p[1] for p in path)
    assert full == entities == [[p[0]] for p in path]


@pytest.mark.parametrize("content, message", [
    pytest.param(b"rwanda\nnowhere\nkenya\n", "starts.txt:2: unknown entity 'nowhere'", id="unknown"),
    pytest.param(b"rwanda\r\n\n", "starts.txt:2: unknown entity ''", id="empty-line"),
    pytest.param(b"neighbor\n", "starts.txt:1: unknown entity 'neighbor'", id="a-relation"),
    pytest.param(b"", "starts.txt: no entity listed, no path can be drawn", id="empty-list"),
])
def test_bad_start_lists_exit_1_before_writing(cli, countries, tmp_path, content, message):
    starts = tmp_path / "starts.txt"
    starts.write_bytes(content)
    out = tmp_path / "out.tsv"
    out.write_bytes(b"kept")
    result = cli("sample", countries, "--starts", starts, "-o", out, check=False)
    assert (result.returncode, result.stdout) == (1, b"")
    assert result.stderr.decode() == f"lorvane: {tmp_path / message}\n"
    assert out.read_bytes() == b"kept"


def test_a_missing_start_list(cli, countries, tmp_path):
    result = cli("sample", countries, "--starts", tmp_path / "nope.txt", check=False)
    assert result.returncode == 1
    assert result.stderr.decode() == f"lorvane: [Errno 2] No such file or directory: '{tmp_path / 'nope.txt'}'\n"


# A plain file of some MiB loads on several threads, each reading the parts
# it parses at their offsets (gzip, stdin, --skip-lines and --manifest read
# in order): the graph, the paths and every error are those of one thread.
@pytest.fixture(scope="module")
def big_text():
    rng = random.Random(3)
    return b"".join(b"entity-%d\trel-%d\tentity-%d\n" % (rng.randrange(90_000), rng.randrange(50),
                                                           rng.randrange(90_000)) for _ in range(700_000))


@pytest.mark.parametrize("where, fault", [
    pytest.param(None, b"", id="sound"),
    pytest.param(0, b"\x00\n", id="nul-first"),
    pytest.param(0, b"caf\xe9\tr\tb\n", id="not-utf8-first"),
    pytest.param(-1, b"caf\xe9\n", id="not-utf8-last"),
    pytest.param(9_000_007, b"x\n", id="short-line-mid"),
    pytest.param(-1, b"a\tb", id="short-last-line-no-feed"),
])
def test_a_big_file_loads_on_threads_as_on_one(cli, tmp_path, big_text, where, fault):
    text = big_text
    if where is not None:
        at = len(text) if where == -1 else text.index(b"\n", where) + 1 if where else 0
        text = text[:at] + fault + text[at:]
    path = tmp_path / "big.tsv"
    path.write_bytes(text)
    assert len(text) > 16 << 20  # over a thread's share
    runs = [cli("sample", path, "-n", 3000, "--seed", 9, "--threads", threads, check=False)
            for threads in (1, 3, 8)]
    assert [(r.returncode, r.stdout, r.stderr) for r in runs[1:]] == [(runs[0].returncode, runs[0].stdout,
                                                                        runs[0].stderr)] * 2
    assert (runs[0].returncode == 0) == (where is None), runs[0].stderr


# gzip, from a file or standard input, damaged or not: the error is the one
# earliest in the text, a damage counting where the text it lets through
# ends, on every thread count (the threads read a batch ahead).
def damaged(packed: bytes, damage: str) -> bytes:
    if damage == "truncated":
        return packed[:len(packed) - 5000]
    if damage == "bad-crc":
        return packed[:-8] + bytes(4) + packed[-4:]
    if damage == "bad-block":
        at = len(packed) - 5000
        return packed[:at] + bytes(b ^ 0x55 for b in packed[at:at + 64]) + packed[at + 64:]
    return packed


def inflated_before_failure(packed: bytes) -> bytes:
    """The text that gzip data lets through before it fails (to within a
    few hundred bytes)."""
    inflater = zlib.decompressobj(31)
    text = b""
    for at in range(0, len(packed), 256):
        try:
            text += inflater.decompress(packed[at:at + 256])
        except zlib.error:
            break
    return text


@pytest.mark.parametrize("stdin", [False, True], ids=["file", "stdin"])
@pytest.mark.parametrize("fault_at, damage", [
    pytest.param(None, "truncated", id="sound-truncated"),
    pytest.param(None, "bad-crc", id="sound-bad-crc"),
    pytest.param(512 << 10, "truncated", id="utf8-early-truncated"),
    pytest.param(512 << 10, "bad-crc", id="utf8-early-bad-crc"),
    pytest.param(512 << 10, "bad-block", id="utf8-early-bad-block"),
    pytest.param(-30000, "truncated", id="utf8-just-before-the-cut"),
    pytest.param(-1, "bad-crc", id="utf8-last-bad-crc"),
    pytest.param(-1, None, id="utf8-last"),
])
def test_gzip_errors_are_the_first_in_the_text_on_every_thread_count(cli, tmp_path, big_text, fault_at, damage,
                                                                     stdin):
    text = big_text[:6 << 20]
    if fault_at is not None:
        at = (text.index(b"\n", fault_at) if fault_at >= 0 else text.rindex(b"\n", 0, len(text) + fault_at)) + 1
        text = text[:at] + b"caf\xe9\n" + text[at:]
    packed = damaged(gzip.compress(text, 1), damage)
    path = tmp_path / "graph.tsv.gz"
    path.write_bytes(packed)
    runs = [cli("sample", "-" if stdin else path, "-n", 100, "--threads", threads, check=False,
                stdin=packed if stdin else None) for threads in (1, 2, 3, 8)]
    assert len({(r.returncode, r.stdout, r.stderr) for r in runs}) == 1, [r.stderr for r in runs]
    valid = text if damage == "bad-crc" else inflated_before_failure(packed)  # the CRC is checked after the text
    name = "<stdin>" if stdin else str(path)
    if damage and b"caf\xe9" not in valid[:-4]:
        assert runs[0].stderr.decode().startswith(f"lorvane: {name}: ") and "gzip data" in runs[0].stderr.decode()
    else:
        plain = cli("sample", "-", "-n", 100, stdin=text, check=False)
        assert runs[0].stderr == plain.stderr.replace(b"<stdin>", name.encode())
    assert runs[0].returncode == 1


def test_threads_with_jsonl_and_a_file(cli, tricky, tmp_path):
    out = tmp_path / "paths.jsonl"
    cli("sample", tricky, "-n", 3000, "--threads", 4, "--format", "jsonl", "-o", out)
    by_two = cli("sample", tricky, "-n", 3000, "--threads", 2, "--format", "jsonl").stdout
    assert out.read_bytes() == by_two
    assert len(jsonl_paths(by_two)) == 3000


def test_blocks_too_large_to_hold_stay_in_order(cli, countries):
    # ~30 MB blocks: each is written while it grows, once the ones before it are out.
    args = ["sample", countries, "-n", 2 * BLOCK_PATHS + 50, "--mean", 2000, "--max", 2000]
    two = cli(*args, "--threads", 2).stdout
    assert two == cli(*args, "--threads", 3).stdout
    # One thread holds all three blocks: the later ones wait, full, to be written.
    assert two == cli(*args, "--threads", 1).stdout
    assert two == cli(*args, "--threads", 1, env={"LORVANE_SAMPLE_INTERLEAVE": "1"}).stdout
    lines = two.split(b"\n")
    assert len(lines) == 2 * BLOCK_PATHS + 51
    assert sum(map(len, lines[BLOCK_PATHS:2 * BLOCK_PATHS])) > 16 << 20  # the spill size


# Standard input, output file.

@pytest.mark.parametrize("fmt", ["tsv", "jsonl"])
def test_dash_reads_standard_input(cli, countries, fmt):
    data = pathlib.Path(countries).read_bytes()
    args = ["-n", 100, "--seed", 5, "--format", fmt]
    assert cli("sample", "-", *args, stdin=data).stdout == cli("sample", countries, *args).stdout


def test_output_file_holds_what_stdout_would(cli, countries, tmp_path):
    out = tmp_path / "paths.tsv"
    out.write_bytes(b"old content that is longer than nothing\n" * 1000)
    assert cli("sample", countries, "-n", 50, "-o", out).stdout == b""
    assert out.read_bytes() == cli("sample", countries, "-n", 50).stdout


def test_count_zero_writes_nothing_even_for_an_empty_graph(cli, tsv):
    assert cli("sample", tsv(b""), "-n", 0).stdout == b""


# info.

def expected_info(path):
    """The figures worked out here from the file (nearest-rank quantiles)."""
    triples = [line.split(b"\t")[:3] for line in pathlib.Path(path).read_bytes().split(b"\n")[:-1]]
    triples = [(h, r, t.removesuffix(b"\r")) for h, r, t in triples]
    degree = {}
    for h, _, t in triples:
        degree[h] = degree.get(h, 0) + 1
        degree[t] = degree.get(t, 0) + 1
    degrees = sorted(degree.values())
    n = len(degrees)
    component = {node: node for node in degree}  # union-find with path halving

    def root(node):
        while component[node] != node:
            component[node] = node = component[component[node]]
        return node

    for h, _, t in triples:
        component[root(h)] = root(t)
    sizes = {}
    for node in degree:
        sizes[root(node)] = sizes.get(root(node), 0) + 1
    return {"components": len(sizes), "largest_component": max(sizes.values(), default=0),"triples": len(triples), "nodes": n, "relations": len({r for _, r, _ in triples}),
            "self_loops": sum(h == t for h, _, t in triples),
            "degree_median": degrees[(n + 1) // 2 - 1], "degree_p99": degrees[-(-99 * n // 100) - 1],
            "degree_max": degrees[-1]}


@pytest.mark.parametrize("graph", ["countries", "wn18rr", "tricky", "islands", "islands-named-in-latin-1"])
def test_info_json(cli, request, tsv, graph):
    # islands: three components (one a lone self-loop), ties between relations.
    if graph.startswith("islands"):
        path = tsv(b"a\tr\tb\nc\ts\td\nb\tr\ta\ne\ts\te\nd\tt\tc\n", "\udce9les.tsv" if "latin" in graph else "")
    else:
        path = request.getfixturevalue(graph)
    info = json.loads(cli("info", path, "--json", "--relations").stdout)
    assert {k: info[k] for k in expected_info(path)} == expected_info(path)
    # A name that is not UTF-8 is shown with U+FFFD for each bad byte.
    assert info["file"] == os.fsencode(path).decode("utf-8", "replace")
    assert info["load_seconds"] >= 0 and info["graph_bytes"] > 0 and info["peak_rss_bytes"] > 0
    relations = [line.split(b"\t")[1].decode() for line in pathlib.Path(path).read_bytes().split(b"\n")[:-1]]
    first_seen = list(dict.fromkeys(relations))
    by_count = sorted(first_seen, key=lambda r: (-relations.count(r), first_seen.index(r)))
    assert list(info["relation_triples"].items()) == [(r, relations.count(r)) for r in by_count]
    assert "relation_triples" not in json.loads(cli("info", path, "--json").stdout)
    # Loaded on other thread counts: the same graph.
    for threads in (1, 3):
        again = json.loads(cli("info", path, "--json", "--relations", "--threads", threads).stdout)
        assert {k: again[k] for k in info if not k.endswith(("seconds", "bytes"))} == \
            {k: info[k] for k in info if not k.endswith(("seconds", "bytes"))}


def test_info_json_of_an_empty_graph_from_stdin(cli):
    info = json.loads(cli("info", "-", "--json", stdin=b"").stdout)
    assert info["file"] == "<stdin>"
    assert [info[k] for k in ("triples", "nodes", "relations", "self_loops", "degree_max", "components",
                              "largest_component")] == [0] * 7


def test_info_text_is_aligned(cli, wn18rr):
    lines = cli("info", wn18rr).stdout.decode().splitlines()
    rows = [re.match(r"(\S+(?: \S+)*)( {2,})(\S.*)$", line) for line in lines]
    assert all(rows), lines
    assert len({len(row[1]) + len(row[2]) for row in rows}) == 1  # one value column
    values = {row[1]: row[3] for row in rows}
    facts = expected_info(wn18rr)
    assert values["triples"] == str(facts["triples"]) and values["nodes"] == str(facts["nodes"])
    assert values["self-loops"] == str(facts["self_loops"])
    assert values["degree 99th percentile"] == str(facts["degree_p99"])
    assert values["components"] == str(facts["components"])
    assert values["largest component"] == str(facts["largest_component"])
    assert re.fullmatch(r"\d+\.\d+ m?s", values["load time"])
    assert re.fullmatch(r"\d+\.\d (KiB|MiB|GiB)", values["peak resident memory"])


# Errors and exit statuses.

def module_error(path, mean=2.0):
    """str() of what the module raises for the file, constructing or sampling."""
    try:
        PathSampler(path, mean, 10, 0).sample_path()
    except Exception as e:  # noqa: BLE001 - the exception is the result
        return str(e)
    pytest.fail("the module raised nothing")


@pytest.mark.parametrize("content, name", [
    pytest.param(None, "missing.tsv", id="missing"),
    pytest.param(None, "it's \"here\"\t.tsv", id="missing-quotes-in-name"),
    pytest.param("dir", "", id="directory"),
    pytest.param(b"a\tr\tb\n\xff\n", "", id="invalid-start-byte"),
    pytest.param(b"a\tr\tb\xe2\x82\n", "", id="truncated-sequence"),
    pytest.param(b"a\tr\tb\n\nc\td\te\n", "", id="blank-line"),
    pytest.param(b"a\tr\n", "", id="two-fields"),
    pytest.param(b"", "", id="empty-graph"),
])
def test_data_errors_exit_1_with_the_modules_message(cli, tsv, tmp_path, content, name):
    if content is None:
        path = str(tmp_path / name)
    elif content == "dir":
        path = str(tmp_path)
    else:
        path = tsv(content)
    result = cli("sample", path, check=False)
    assert (result.returncode, result.stdout) == (1, b"")
    assert result.stderr.decode() == f"lorvane: {module_error(path)}\n"
    if content != b"":
        info = cli("info", path, check=False)
        assert (info.returncode, info.stderr) == (1, result.stderr)


def test_errors_in_standard_input_name_it(cli):
    result = cli("sample", "-", stdin=b"a\tb\n", check=False)
    assert result.returncode == 1
    assert result.stderr == b"lorvane: <stdin>:1: expected at least 3 tab-separated fields, found 2\n"


@pytest.mark.parametrize("mean", ["0", "-1.5", "nan", "inf", "1e999"])
def test_invalid_mean_exits_2_with_the_modules_message(cli, countries, mean):
    result = cli("sample", countries, "--mean", mean, check=False)
    assert result.returncode == 2
    first_line = result.stderr.decode().splitlines()[0]
    assert first_line == f"lorvane: {module_error(countries, float(mean))}"


@pytest.mark.parametrize("text", [
    pytest.param("0x10", id="hex-refused"),
    pytest.param("0x1p4", id="hex-float-refused"),
    pytest.param("1e400", id="overflow-is-inf"),
    pytest.param("1e-400", id="underflow-is-0"),
    pytest.param(" \t3.5\n", id="ascii-whitespace"),
    pytest.param("\u30003\u00a0", id="unicode-whitespace"),
    pytest.param("\x1c3", id="separator-is-not-stripped"),
    pytest.param("1_0", id="underscore"),
    pytest.param("1e1_0", id="underscore-in-exponent"),
    pytest.param("1__0", id="double-underscore"),
    pytest.param("_1", id="leading-underscore"),
    pytest.param("1_.5", id="underscore-before-point"),
    pytest.param("+.5", id="sign-and-point"),
    pytest.param("5.", id="trailing-point"),
    pytest.param(".", id="point-alone"),
    pytest.param("1e", id="empty-exponent"),
    pytest.param("-iNfinity", id="infinity-any-case"),
    pytest.param("+NaN", id="nan-with-sign"),
    pytest.param("infinit", id="not-infinity"),
])
def test_mean_is_read_as_pythons_float_reads_it(cli, countries, text):
    result = cli("sample", countries, "-n", 5, "--mean", text, "--single-stream", check=False)
    try:
        mean = float(text)
    except ValueError:
        assert result.returncode == 2
        assert result.stderr.decode().startswith(f"lorvane: invalid value for --mean: {text!r} (expected a number)")
        return
    if mean > 0 and mean != float("inf"):
        assert result.returncode == 0 and tsv_paths(result.stdout) == module_paths(countries, 5, mean)
    else:
        assert result.returncode == 2
        assert result.stderr.decode().splitlines()[0] == f"lorvane: {module_error(countries, mean)}"


@pytest.mark.parametrize("args, message", [
    pytest.param([], "a command is needed", id="no-command"),
    pytest.param(["walk"], "unknown command 'walk'", id="unknown-command"),
    pytest.param(["sample"], "DATA is missing", id="no-data"),
    pytest.param(["sample", "a", "b"], "unexpected argument 'b'", id="two-data"),
    pytest.param(["sample", "x", "--bogus"], "unknown option '--bogus'", id="unknown-option"),
    pytest.param(["sample", "x", "-n"], "option -n needs a value", id="missing-value"),
    pytest.param(["sample", "x", "-n", "-1"], "invalid value for -n: '-1'", id="negative-count"),
    pytest.param(["sample", "x", "--seed", str(2**64)], "invalid value for --seed", id="seed-too-big"),
    pytest.param(["sample", "x", "--max", "1e3"], "invalid value for --max: '1e3'", id="max-not-whole"),
    pytest.param(["sample", "x", "--mean", "two"], "invalid value for --mean: 'two'", id="mean-not-number"),
    pytest.param(["sample", "x", "--threads", "0"], "--threads must be from 1", id="threads-0"),
    pytest.param(["sample", "x", "--format", "csv"], "invalid value for --format: 'csv'", id="format"),
    pytest.param(["sample", "x", "--quiet=yes"], "option --quiet takes no value", id="flag-with-value"),
    pytest.param(["sample", "x", "--format", "ids"], "--format ids needs --vocab FILE", id="ids-without-vocab"),
    pytest.param(["sample", "x", "--vocab", "v"], "--vocab goes with --format ids only", id="vocab-without-ids"),
    pytest.param(["info", "x", "--seed", "2"], "unknown option '--seed'", id="info-option"),
    pytest.param(["info", "x", "--threads", "0"], "--threads must be from 1 to 1024", id="info-threads"),
    pytest.param(["sample", "x", "--threads", "1025"], "--threads must be from 1 to 1024", id="threads-1025"),
    pytest.param(["sample", "x", "--form", "e-r-e"], "invalid value for --form: 'e-r-e'", id="form"),
    pytest.param(["sample", "x", "-n", "5", "--per-entity", "2"], "-n and --per-entity exclude", id="n-per-entity"),
    pytest.param(["sample", "x", "--single-stream", "--threads", "2"], "--single-stream samples on one",
                 id="single-stream-threads"),
    pytest.param(["sample", "x", "--verbose=1"], "option --verbose takes no value", id="verbose-value"),
])
def test_bad_arguments_exit_2(cli, args, message):
    # Arguments are checked before DATA is read: "x" does not exist.
    result = cli(*args, check=False)
    assert (result.returncode, result.stdout) == (2, b"")
    first, hint = result.stderr.decode().splitlines()
    assert first.startswith(f"lorvane: {message}")
    assert hint.startswith("Try 'lorvane") and hint.endswith(" --help'.")


@pytest.mark.parametrize("out, errno_text", [
    pytest.param("missing-dir/out.tsv", "[Errno 2] No such file or directory", id="cannot-open"),
    pytest.param("/dev/full", "[Errno 28] No space left on device", id="cannot-write"),
])
def test_output_errors_exit_1(cli, countries, tmp_path, out, errno_text):
    if out.startswith("/dev/") and not os.path.exists(out):
        pytest.skip(f"no {out} here")
    target = out if out.startswith("/") else str(tmp_path / out)
    result = cli("sample", countries, "-n", 100000, "-o", target, check=False)
    assert result.returncode == 1
    assert result.stderr.decode() == f"lorvane: {errno_text}: {target!r}\n"


@pytest.mark.parametrize("stdout, message", [
    pytest.param("full", "[Errno 28] No space left on device", id="full"),
    pytest.param("closed", "[Errno 9] Bad file descriptor", id="closed"),
])
@pytest.mark.parametrize("args", [
    pytest.param(["info", "{countries}", "--json"], id="info-json"),
    pytest.param(["info", "{countries}"], id="info-text"),
    pytest.param(["sample", "{countries}"], id="sample"),
    pytest.param(["--help"], id="help"),
    pytest.param(["sample", "--help"], id="sample-help"),
    pytest.param(["--version"], id="version"),
])
def test_standard_output_errors_exit_1(cli, countries, args, stdout, message):
    if stdout == "full" and not os.path.exists("/dev/full"):
        pytest.skip("no /dev/full here")
    args = [cli.exe] + [arg.format(countries=countries) for arg in args]
    if stdout == "full":
        with open("/dev/full", "wb") as full:
            result = subprocess.run(args, stdout=full, stderr=subprocess.PIPE, timeout=60)
    else:
        result = subprocess.run(args, stderr=subprocess.PIPE, timeout=60,
                                preexec_fn=lambda: os.close(1))
    assert (result.returncode, result.stderr.decode()) == (1, f"lorvane: {message}: '<stdout>'\n")


@pytest.mark.parametrize("args, start", [
    pytest.param(["--help"], "usage: lorvane sample DATA [options]", id="main"),
    pytest.param(["sample", "--help"], "usage: lorvane sample DATA [-n COUNT]", id="sample"),
    pytest.param(["sample", "x", "-h"], "usage: lorvane sample DATA [-n COUNT]", id="sample-short"),
    pytest.param(["info", "--help"], "usage: lorvane info DATA [--json]", id="info"),
])
def test_help(cli, args, start):
    assert cli(*args).stdout.decode().startswith(start)


def test_sample_help_warns_about_carriage_returns(cli):
    text = " ".join(cli("sample", "--help").stdout.decode().split())
    assert "carriage return" in text and "prefer jsonl" in text


def lorvane_version():
    return re.search(r'^version = "([^"]+)"', (ROOT / "pyproject.toml").read_text(), re.M)[1]


def test_version_is_the_packages(cli):
    assert cli("--version").stdout == f"lorvane {lorvane_version()}\n".encode()


def test_readme_first_command_runs(cli):
    first = (ROOT / "README.md").read_text(encoding="utf-8").split("```sh\n")[1].splitlines()[0]
    install, command = first.split(" && ")
    assert install == "pip install ." and command.startswith("lorvane sample ")
    out = subprocess.run([cli.exe, *command.split()[1:]], cwd=ROOT, capture_output=True, timeout=60)
    assert out.returncode == 0 and out.stdout.count(b"\n") == 5


# Pipes and terminals.

@pytest.mark.parametrize("threads", [1, 4])
def test_closed_pipe_ends_quietly(cli, wn18rr, threads):
    proc = subprocess.Popen([cli.exe, "sample", wn18rr, "-n", str(10**10), "--threads", str(threads)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    assert proc.stdout.readline().count(b"\t") >= 2
    proc.stdout.close()  # as `| head -1` does
    try:
        assert proc.wait(timeout=30) == 0
    finally:
        proc.kill()
    assert proc.stderr.read() == b""


def test_progress_bar_is_silent_when_stderr_is_not_a_terminal(cli, countries):
    # The reader waits before reading, so the run lasts long enough for a bar.
    proc = subprocess.Popen([cli.exe, "sample", countries, "-n", "300000"], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    time.sleep(1.5)
    out, err = proc.communicate(timeout=30)
    assert (proc.returncode, err, out.count(b"\n")) == (0, b"", 300000)


@pytest.mark.parametrize("quiet", [False, True])
def test_progress_bar_on_a_terminal(cli, countries, quiet):
    pty = pytest.importorskip("pty")
    master, slave = pty.openpty()
    args = [cli.exe, "sample", countries, "-n", "300000"] + ["--quiet"] * quiet
    proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=slave)
    os.close(slave)
    time.sleep(1.5)
    proc.stdout.read()
    assert proc.wait(timeout=30) == 0
    shown = b""
    while select.select([master], [], [], 0.2)[0]:
        try:
            chunk = os.read(master, 65536)
        except OSError:  # the terminal's other end is closed
            break
        if not chunk:
            break
        shown += chunk
    os.close(master)
    if quiet:
        assert shown == b""
    else:
        assert b"300000 paths in" in shown and b"[" in shown


# Signals.

def wait_for(predicate, timeout=20.0):
    end = time.monotonic() + timeout
    while not predicate():
        assert time.monotonic() < end, "timed out"
        time.sleep(0.02)


def catches(pid, sig):
    """Whether the process has a handler for the signal (where /proc tells; else assume so)."""
    try:
        status = pathlib.Path(f"/proc/{pid}/status").read_text()
    except OSError:
        return True
    mask = int(re.search(r"^SigCgt:\s*([0-9a-f]+)", status, re.M)[1], 16)
    return bool(mask >> (sig - 1) & 1)


# A signal while writing to a file, a FIFO or a pipe: tests/test_cli_files.py.

def test_signal_says_that_standard_output_is_incomplete(cli, wn18rr):
    proc = subprocess.Popen([cli.exe, "sample", wn18rr, "-n", str(10**10)], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    try:
        assert proc.stdout.readline().count(b"\t") >= 2
        proc.send_signal(signal.SIGINT)
        proc.stdout.read()
        assert proc.wait(timeout=30) == 130
    finally:
        proc.kill()
    assert proc.stderr.read() == b"lorvane: interrupted, the output is incomplete\n"


def feed_lines(stream):
    """Writes distinct lines to `stream` until its reader goes away."""
    try:
        for k in itertools.count():
            stream.write(b"".join(b"e%d-%d\tr\te%d\n" % (k, i, i) for i in range(10_000)))
    except (BrokenPipeError, ValueError, OSError):
        pass


# Waiting for input, the signal wakes the read; while input keeps coming,
# the load's check between chunks sees it.
@pytest.mark.parametrize("threads", [1, 4])
@pytest.mark.parametrize("input_stays", ["idle", "busy"])
def test_signal_while_loading_creates_no_output(cli, tmp_path, input_stays, threads):
    out = tmp_path / "paths.tsv"
    proc = subprocess.Popen([cli.exe, "sample", "-", "-o", out, "--threads", str(threads)], stdin=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    feeder = None
    try:
        proc.stdin.write(b"a\tr\tb\n" * 1000)
        proc.stdin.flush()  # the input stays open: the load waits for more
        if input_stays == "busy":
            feeder = threading.Thread(target=feed_lines, args=(proc.stdin,))
            feeder.start()
        wait_for(lambda: catches(proc.pid, signal.SIGTERM))
        time.sleep(0.2)
        proc.send_signal(signal.SIGTERM)
        assert proc.wait(timeout=30) == 128 + signal.SIGTERM
    finally:
        proc.kill()
        if feeder:
            feeder.join()
    assert proc.stderr.read() == b""
    assert not out.exists()


# Manifest: a record of the run that makes the same bytes again.

def replay_args(manifest, tmp_path):
    """The command line that the manifest's values give, its files moved to tmp_path/again-*."""
    args = ["sample", manifest["input"]["name"]]
    for name, value in manifest["options"].items():
        if value is None or value is False:
            continue
        if name in ("output", "vocab", "manifest"):
            value = tmp_path / f"again-{name}"
        args += [f"--{name}"] if value is True else [f"--{name}", value]
    return args


@pytest.mark.parametrize("options, stdin", [
    pytest.param(["--threads", 3, "--format", "jsonl", "--mean", 2.5, "--seed", 2**64 - 1], False, id="file-threads"),
    pytest.param(["--format", "ids", "--vocab", "VOCAB", "--max", 4, "-q"], True, id="gzip-stdin-ids"),
    pytest.param(["--format", "text", "--skip-lines", 100, "--mean", "1e-3"], False, id="skip-lines-text"),
    # 600 listed entities, 5 walks each: 3000 walks too.
    pytest.param(["--form", "full", "--starts", "STARTS", "--per-entity", 5, "--threads", 2], False,
                 id="form-per-entity"),
])
def test_manifest_rerun_makes_the_same_bytes(cli, wn18rr, tmp_path, options, stdin):
    data = pathlib.Path(wn18rr).read_bytes()
    if stdin:
        data = gzip.compress(data)
    out, manifest_path = tmp_path / "paths", tmp_path / "manifest.json"
    starts = tmp_path / "starts"
    heads = dict.fromkeys(line.split(b"\t")[0] for line in pathlib.Path(wn18rr).read_bytes().splitlines())
    starts.write_bytes(b"".join(head + b"\n" for head in list(heads)[:600]))
    options = [{"VOCAB": tmp_path / "vocab", "STARTS": starts}.get(option, option) for option in options]
    count = [] if "--per-entity" in options else ["-n", 3000]
    cli("sample", "-" if stdin else wn18rr, *count, *options, "-o", out, "--manifest", manifest_path,
        stdin=data if stdin else None)
    manifest = json.loads(manifest_path.read_text())
    assert manifest["input"] == {"name": "-" if stdin else wn18rr, "bytes": len(data),
                                 "sha256": hashlib.sha256(data).hexdigest()}
    assert (manifest["version"], manifest["walks"]) == (lorvane_version(), 3000)
    assert manifest["seed"] == manifest["options"]["seed"]
    cli(*replay_args(manifest, tmp_path), stdin=data if stdin else None)
    assert (tmp_path / "again-output").read_bytes() == out.read_bytes()
    again = json.loads((tmp_path / "again-manifest").read_text())
    run_facts = ("options", "outputs", "wall_seconds")  # the names given, and the time taken
    assert {k: v for k, v in again.items() if k not in run_facts} == \
        {k: v for k, v in manifest.items() if k not in run_facts}
    for name, facts in manifest["outputs"].items():
        assert (facts and {**facts, "name": None}) == (again["outputs"][name] and {**again["outputs"][name], "name": None})


@pytest.mark.parametrize("size, name", [
    *[pytest.param(size, "", id=str(size)) for size in (0, 6, 55, 56, 63, 64, 65, 119, 120, 128, 100_000)],
    pytest.param(6, "\udce9t\udce9.tsv", id="name-in-latin-1"),
])
def test_manifest_checksum_is_sha256(cli, tsv, tmp_path, size, name):
    content = b"a\tr\t" + b"x" * (size - 6) + b"\n" if size else b""
    manifest = tmp_path / "manifest.json"
    path = tsv(content, name)
    cli("sample", path, "-n", 0, "--manifest", manifest)
    facts = json.loads(manifest.read_text())["input"]
    assert facts["sha256"] == hashlib.sha256(content).hexdigest()
    assert facts["name"] == os.fsencode(path).decode("utf-8", "replace")


def test_manifest_is_not_left_by_a_failed_run(cli, countries, tmp_path):
    manifest = tmp_path / "manifest.json"
    result = cli("sample", countries, "-o", tmp_path / "no-dir" / "out", "--manifest", manifest, check=False)
    assert result.returncode == 1 and not manifest.exists()


# Input: gzip found by its magic bytes, header lines skipped, binary refused.

def gzip_members(data: bytes) -> bytes:
    """Two gzip members, as a concatenation of gzip files is."""
    half = len(data) // 2
    return gzip.compress(data[:half]) + gzip.compress(data[half:])


@pytest.mark.parametrize("stdin", [False, True], ids=["file", "stdin"])
@pytest.mark.parametrize("pack", [gzip.compress, gzip_members], ids=["one-member", "two-members"])
def test_gzip_input_reads_as_its_text(cli, wn18rr, tsv, stdin, pack):
    packed = pack(pathlib.Path(wn18rr).read_bytes())
    args = ["-n", 2000, "--seed", 8, "--threads", 2]
    got = cli("sample", "-", *args, stdin=packed) if stdin else cli("sample", tsv(packed, "graph.tsv"), *args)
    assert got.stdout == cli("sample", wn18rr, *args).stdout


@pytest.mark.parametrize("content", [
    pytest.param(b"a\tr\tb\n" * 50000 + b"c\td\n", id="short-line-late"),
    pytest.param(b"a\tr\tb\n" * 3 + b"\xe9t\xe9\tr\tb\n", id="latin-1-line-4"),
])
def test_gzip_input_errors_name_lines_of_the_text(cli, tsv, content):
    plain = cli("sample", tsv(content, "data.tsv"), check=False)
    packed = cli("sample", tsv(gzip.compress(content), "data.tsv"), check=False)
    assert (packed.returncode, packed.stderr) == (1, plain.stderr)


@pytest.mark.parametrize("damage, message", [
    pytest.param(lambda data: data[:len(data) // 2], "truncated gzip data (the stream ends inside a member)",
                 id="truncated"),
    pytest.param(lambda data: data[:-4] + b"\0\0\0\0", "corrupt gzip data (incorrect length check)",
                 id="bad-length"),
    pytest.param(lambda data: data[:-8] + bytes(4) + data[-4:], "corrupt gzip data (incorrect data check)",
                 id="bad-crc"),
    pytest.param(lambda data: data[:10] + bytes([data[10] | 0x06]) + data[11:], "corrupt gzip data (",
                 id="bad-block"),
])
def test_corrupt_gzip_input_exits_1(cli, countries, tsv, damage, message):
    path = tsv(damage(gzip.compress(pathlib.Path(countries).read_bytes())), "graph.tsv.gz")
    result = cli("info", path, check=False)
    assert (result.returncode, result.stdout) == (1, b"")
    assert result.stderr.decode().startswith(f"lorvane: {path}: {message}")


@pytest.mark.parametrize("content, skip, message", [
    pytest.param(b"head\xff\nh2\na\tr\tb\nc\td\n", 2, "{path}:4: expected at least 3 tab-separated fields, found 2",
                 id="short-line"),
    pytest.param(b"h1\na\tr\tb\nc\xe9\n", 1,
                 "'utf-8' codec can't decode byte 0xe9 in position 0: {path}:3: invalid continuation byte (byte offset 10)",
                 id="utf8-offset-in-the-file"),
    # Skipped lines longer than one read (256 KiB) still count byte for byte.
    pytest.param(b"#" * 300_000 + b"\n" + b"#" * 600_000 + b"\na\tr\tb\nc\xe9\n", 2,
                 "'utf-8' codec can't decode byte 0xe9 in position 0: {path}:4: invalid continuation byte "
                 "(byte offset 900009)",
                 id="utf8-offset-after-long-skipped-lines"),
])
def test_skip_lines_keeps_line_numbers(cli, tsv, content, skip, message):
    path = tsv(content)
    for command in ("sample", "info"):
        result = cli(command, path, "--skip-lines", skip, check=False)
        assert (result.returncode, result.stderr.decode()) == (1, f"lorvane: {message.format(path=path)}\n")


def info_without_timings(cli, *args):
    info = json.loads(cli("info", *args, "--json", "--relations").stdout)
    return {k: v for k, v in info.items() if k != "file" and not k.endswith(("seconds", "bytes"))}


# big: a file that loads on several threads, where a header read as a
# triple would change the figures and the paths.
@pytest.mark.parametrize("graph, threads", [
    pytest.param("countries", 1, id="small"),
    pytest.param("big", 1, id="big-one-thread"),
    pytest.param("big", 4, id="big-threads"),
])
def test_skip_lines_reads_the_rest(cli, request, tmp_path, graph, threads):
    data = request.getfixturevalue("big_text") if graph == "big" else pathlib.Path(request.getfixturevalue(graph)).read_bytes()
    plain, headed = tmp_path / "plain.tsv", tmp_path / "headed.tsv"
    plain.write_bytes(data)
    headed.write_bytes(b"head\tof\tcolumns\n# \xff not UTF-8\n" + data)
    args = ["--threads", threads]
    assert info_without_timings(cli, headed, "--skip-lines", 2, *args) == info_without_timings(cli, plain, *args)
    assert cli("sample", headed, "--skip-lines", 2, "-n", 100, *args).stdout == \
        cli("sample", plain, "-n", 100, *args).stdout


# The sniff refuses only what will not load anyway, and says what it looks
# like; what the module loads (text beginning with another format's first
# bytes, NUL bytes in labels, a long first line) the tool loads too. Rows:
# the text (given to the tool gzip-compressed where `packed`), and why the
# tool refuses it (None: it loads).
LONG_LINE = b"x" * 65535 + "\u00e9".encode() + b"\tr\tb\n"  # the character across byte 65,536


def zip_of(text: bytes) -> bytes:
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED) as archive:
        archive.writestr("graph.tsv", text)
    return buffer.getvalue()


ELF_HEAD = b"\x7fELF\x02\x01\x01\x00" + bytes(8) + b"\x03\x00\x3e\x00\x01\x00\x00\x00\xe0\x9f\x01\x00"
PDF_HEAD = b"%PDF-1.7\n%\xe2\xe3\xcf\xd3\n1 0 obj\n<< /Type /Catalog >>\nendobj\n"
SOUND = b"a\tr\tb\nb\tr\tc\n"


@pytest.mark.parametrize("content, packed, why", [
    pytest.param(b"a\tr\tb\x00c\n", False, None, id="nul-in-a-label"),
    pytest.param(b"a\tr\x00b", False, "a NUL byte at offset 3", id="nul-in-a-line-of-two-fields"),
    pytest.param(b"BZh91AY&SY\tr\tb\n", False, None, id="bzip2-magic-then-triples"),
    pytest.param(b"BZh91AY&SY", False, "bzip2 data", id="bzip2-magic-then-text"),
    pytest.param(b"PK\x03\x04\x14\x00", False, "zip data", id="zip-magic"),
    pytest.param(b"PK\x03\x04\tr\tb\n", False, None, id="zip-magic-then-triples"),
    pytest.param(zip_of(SOUND * 50), False, "zip data", id="zip"),
    pytest.param(b"\xfd7zXZ\x00\x00", False, "xz data", id="xz-magic"),
    pytest.param(b"\xfd7zXZ\x00\tr\tb\n", False, "xz data", id="xz-magic-then-triples"),
    pytest.param(lzma.compress(SOUND * 50), False, "xz data", id="xz"),
    pytest.param(ELF_HEAD, False, "ELF data", id="elf"),
    pytest.param(b"\x7fELF\tr\tb\n", False, None, id="elf-magic-then-triples"),
    pytest.param(PDF_HEAD, False, "PDF data", id="pdf"),
    pytest.param(b"%PDF-1.7\tr\tb\n", False, None, id="pdf-magic-then-triples"),
    pytest.param(b"\x89PNG\r\n\x1a\n", False, "a byte that is not UTF-8, 0x89, at offset 0", id="png"),
    pytest.param(LONG_LINE, False, None, id="long-first-line"),
    pytest.param(LONG_LINE, True, None, id="long-first-line-gzip"),
    pytest.param(LONG_LINE + SOUND * 20000, False, None, id="long-first-line-then-more"),
    pytest.param(b"BZh91AY&SY\tr\tb\n", True, None, id="gzip-of-bzip2-magic-then-triples"),
    pytest.param(b"\x00" * 100, True, "a NUL byte at offset 0", id="gzip-of-binary"),
])
def test_the_sniff_refuses_only_what_the_module_refuses(cli, tsv, content, packed, why):
    path = tsv(gzip.compress(content) if packed else content)
    result = cli("sample", path, "-n", 5, check=False)
    try:
        PathSampler(tsv(content), 2.0, 10, 0)
        loads = True
    except (ValueError, UnicodeDecodeError):
        loads = False
    assert (result.returncode == 0) == loads == (why is None), result.stderr
    if why is not None:
        assert (result.returncode, result.stderr.decode()) == (
            1, f"lorvane: {path}: does not look like a text triples file ({why})\n")


# bzip2 and zstd data are decoded (the module reads neither): a whole
# stream loads, a broken one is the decoder's error, not the sniff's.
@pytest.mark.parametrize("content, message", [
    pytest.param(bz2.compress(SOUND * 50), None, id="bzip2"),
    pytest.param(b"\x28\xb5\x2f\xfd\x00", "truncated zstd data", id="zstd-magic"),
    pytest.param(b"\x28\xb5\x2f\xfd\tr\tb\n", "corrupt zstd data", id="zstd-magic-then-triples"),
])
def test_bzip2_and_zstd_are_decoded_where_the_module_refuses_them(cli, tsv, content, message):
    path = tsv(content)
    result = cli("sample", path, "-n", 5, check=False)
    with pytest.raises(ValueError):
        PathSampler(tsv(content), 2.0, 10, 0)
    if message is None:
        assert result.returncode == 0 and result.stdout.count(b"\n") == 5
    else:
        assert result.returncode == 1 and result.stderr.decode().startswith(f"lorvane: {path}: {message}")
