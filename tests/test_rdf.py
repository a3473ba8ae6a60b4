"""N-Triples and N-Quads input, and bzip2 and zstd input: the terms each kind
of line of the N-Triples grammar gives (or the error it gets), Turtle beyond
the N-Triples subset named, N-Quads' graph term ignored or filtering, the
same paths as the TSV of the same triples, and compressed inputs (good,
multi-stream, truncated, corrupt) read alike on any number of threads.
"""

import bz2
import gzip
import json
import pathlib
import random
import re
import shutil
import subprocess

import pytest

import _lorvane_probe as probe
import lorvane_walks
from test_cli import find_cli

XSD = "http://www.w3.org/2001/XMLSchema#"


@pytest.fixture(scope="module")
def exe():
    return find_cli()


def tool(exe, *args):
    return subprocess.run([exe, *map(str, args)], capture_output=True, timeout=120)


# One line each: the (head, relation, tail) labels it gives with literals
# kept, None for no triple, or ("error", words of the message).
LINES = [
    ("iris", "<http://a/s> <http://a/p> <http://a/o> .", ("http://a/s", "http://a/p", "http://a/o")),
    ("no-spaces", "<http://a/s><http://a/p><http://a/o>.", ("http://a/s", "http://a/p", "http://a/o")),
    ("tabs-and-trailing-space", "\t<http://a/s>\t<http://a/p>  <http://a/o> . \t",
     ("http://a/s", "http://a/p", "http://a/o")),
    ("crlf", "<http://a/s> <http://a/p> <http://a/o> .\r", ("http://a/s", "http://a/p", "http://a/o")),
    ("comment-after", "<http://a/s> <http://a/p> <http://a/o> . # note", ("http://a/s", "http://a/p", "http://a/o")),
    ("comment-line", "# only a comment", None),
    ("blank-line", "   ", None),
    ("iri-u-escape", r"<http://a/\u00E9> <http://a/p> <http://a/\U0001F600> .",
     ("http://a/\u00e9", "http://a/p", "http://a/\U0001F600")),
    ("iri-utf8", "<http://a/\u00e9\u4e2d> <http://a/p> <urn:x:y> .", ("http://a/\u00e9\u4e2d", "http://a/p", "urn:x:y")),
    ("blank-nodes", "_:b1 <http://a/p> _:b.2 .", ("_:b1", "http://a/p", "_:b.2")),
    ("blank-node-then-dot", "_:b1 <http://a/p> _:x.", ("_:b1", "http://a/p", "_:x")),
    ("blank-node-digit-first", "_:1a <http://a/p> _:\u00e9-x .", ("_:1a", "http://a/p", "_:\u00e9-x")),
    ("plain-literal", '<http://a/s> <http://a/p> "hi there" .', ("http://a/s", "http://a/p", '"hi there"')),
    ("empty-literal", '<http://a/s> <http://a/p> "" .', ("http://a/s", "http://a/p", '""')),
    ("language-tag", '<http://a/s> <http://a/p> "chat"@fr-BE-1994 .', ("http://a/s", "http://a/p", '"chat"@fr-BE-1994')),
    ("datatype", f'<http://a/s> <http://a/p> "5"^^<{XSD}integer> .', ("http://a/s", "http://a/p", f'"5"^^<{XSD}integer>')),
    ("string-escapes", r'<http://a/s> <http://a/p> "t\tn\nr\rb\bf\fq\"a\'s\\" .',
     ("http://a/s", "http://a/p", r'"t\tn\nr\rb\bf\fq\"a' + "'" + r's\\"')),
    ("raw-tab-in-literal", '<http://a/s> <http://a/p> "a\tb" .', ("http://a/s", "http://a/p", r'"a\tb"')),
    ("literal-u-escapes", r'<http://a/s> <http://a/p> "\u0041\U0001F600\u0009" .',
     ("http://a/s", "http://a/p", '"A\U0001F600\\t"')),
    ("literal-with-hash", '<http://a/s> <http://a/p> "a # b" .', ("http://a/s", "http://a/p", '"a # b"')),
    # Invalid lines.
    ("relative-iri", "<s> <http://a/p> <http://a/o> .", ("error", "relative IRI")),
    ("space-in-iri", "<http://a/s x> <http://a/p> <http://a/o> .", ("error", "space or control character in an IRI")),
    ("bad-iri-char", "<http://a/s{> <http://a/p> <http://a/o> .", ("error", "character '{' in an IRI")),
    ("escaped-space-in-iri", r"<http://a/\u0020> <http://a/p> <http://a/o> .", ("error", "may not hold, even escaped")),
    ("bad-iri-escape", r"<http://a/\n> <http://a/p> <http://a/o> .", ("error", "not a \\u or \\U escape")),
    ("short-u-escape", r"<http://a/\u00E> <http://a/p> <http://a/o> .", ("error", "needs 4 hex digits")),
    ("surrogate-escape", r'<http://a/s> <http://a/p> "\uD800" .', ("error", "not a character")),
    ("unterminated-iri", "<http://a/s <http://a/p> <http://a/o> .", ("error", "in an IRI")),
    ("unterminated-literal", '<http://a/s> <http://a/p> "abc .', ("error", "no closing '\"'")),
    ("bad-string-escape", r'<http://a/s> <http://a/p> "a\q" .', ("error", "unknown string escape \\q")),
    ("bad-language-tag", '<http://a/s> <http://a/p> "a"@1x .', ("error", "language tag")),
    ("bad-language-subtag", '<http://a/s> <http://a/p> "a"@en- .', ("error", "empty part in a language tag")),
    ("datatype-not-iri", '<http://a/s> <http://a/p> "a"^^xsd:int .', ("error", "datatype that is not an IRI")),
    ("missing-dot", "<http://a/s> <http://a/p> <http://a/o>", ("error", "no '.' at the end")),
    ("text-after-dot", "<http://a/s> <http://a/p> <http://a/o> . <http://a/x>", ("error", "more text after")),
    ("literal-subject", '"s" <http://a/p> <http://a/o> .', ("error", "a literal where the subject")),
    ("literal-predicate", '<http://a/s> "p" <http://a/o> .', ("error", "a literal where the predicate")),
    ("blank-predicate", "<http://a/s> _:p <http://a/o> .", ("error", "a blank node where the predicate")),
    ("bad-blank-node", "_:-x <http://a/p> <http://a/o> .", ("error", "blank node with no name")),
    ("underscore-alone", "_x <http://a/p> <http://a/o> .", ("error", "does not begin a blank node")),
    ("missing-object", "<http://a/s> <http://a/p> .", ("error", "where the object should be")),
    ("graph-in-ntriples", "<http://a/s> <http://a/p> <http://a/o> <http://a/g> .", ("error", "fourth term")),
    # Turtle outside the subset: named, with the line.
    ("turtle-prefix", "@prefix ex: <http://a/> .", ("error", "prefix declaration '@prefix' (Turtle")),
    ("turtle-sparql-prefix", "PREFIX ex: <http://a/>", ("error", "prefix declaration 'PREFIX' (Turtle")),
    ("turtle-base", "@base <http://a/> .", ("error", "base declaration")),
    ("turtle-predicate-list", "<http://a/s> <http://a/p> <http://a/o> ; <http://a/q> <http://a/r> .",
     ("error", "predicate list ';' (Turtle")),
    ("turtle-object-list", "<http://a/s> <http://a/p> <http://a/o> , <http://a/r> .",
     ("error", "object list ',' (Turtle")),
    ("turtle-a", "<http://a/s> a <http://a/C> .", ("error", "keyword 'a' where the predicate")),
    ("turtle-prefixed-name", "ex:s <http://a/p> <http://a/o> .", ("error", "prefixed name 'ex:s'")),
    ("turtle-property-list", "<http://a/s> <http://a/p> [ <http://a/q> <http://a/r> ] .", ("error", "property list '['")),
    ("turtle-collection", "<http://a/s> <http://a/p> ( <http://a/o> ) .", ("error", "collection '('")),
    ("turtle-long-string", '<http://a/s> <http://a/p> """a""" .', ("error", 'long string (""")')),
    ("turtle-single-quotes", "<http://a/s> <http://a/p> 'a' .", ("error", "single-quoted string")),
    ("turtle-number", "<http://a/s> <http://a/p> 42 .", ("error", "bare number")),
    ("turtle-boolean", "<http://a/s> <http://a/p> true .", ("error", "bare boolean")),
]


@pytest.mark.parametrize("line, expected", [row[1:] for row in LINES], ids=[row[0] for row in LINES])
def test_ntriples_line(tmp_path, line, expected):
    path = tmp_path / "one.nt"
    # A good first line, so that a bad line is line 2 and a good one adds to it.
    path.write_bytes(b"<http://z/s> <http://z/p> <http://z/o> .\n" + line.encode() + b"\n")
    if expected and expected[0] == "error":
        with pytest.raises(ValueError) as error:
            lorvane_walks.Graph(str(path), keep_literals=True)
        assert str(error.value).startswith(f"{path}:2: ")
        assert expected[1] in str(error.value)
        return
    graph = lorvane_walks.Graph(str(path), keep_literals=True)
    assert graph.num_triples == (1 if expected is None else 2)
    if expected is not None:
        head, relation, tail = expected
        assert graph.entity_labels[2:] == ((head, tail) if head != tail else (head,))
        assert graph.relation_labels[-1] == relation



# Long IRIs (read 32 bytes at a time, the last block overlapping the one
# before it), each with one byte an IRI may not hold as it is, or an escape:
# at the IRI's start, past its first 32 bytes, or as its last byte.
IRI_BYTES = [
    ("brace", "{", ("error", "character '{' in an IRI")),
    ("bar", "|", ("error", "character '|' in an IRI")),
    ("caret", "^", ("error", "character '^' in an IRI")),
    ("backquote", "`", ("error", "character '`' in an IRI")),
    ("quote", '"', ("error", "character '\"' in an IRI")),
    ("angle", "<", ("error", "character '<' in an IRI")),
    ("space", " ", ("error", "space or control character in an IRI")),
    ("control", "\x1f", ("error", "space or control character in an IRI")),
    ("bad-escape", "\\n", ("error", "not a \\u or \\U escape")),
    ("u-escape", "\\u0041", "A"),
    ("non-ascii", "\u00e9", "\u00e9"),
    ("tilde-and-del", "~\x7f", "~\x7f"),
]


@pytest.mark.parametrize("term", [0, 1, 2], ids=["subject", "predicate", "object"])
@pytest.mark.parametrize("where", [0, 40, -1], ids=["start", "past-32", "last"])
@pytest.mark.parametrize("text, expected", [row[1:] for row in IRI_BYTES], ids=[row[0] for row in IRI_BYTES])
def test_long_iri_bytes(tmp_path, term, where, text, expected):
    body = "x" * 60
    iris = [f"http://a/{i}{body}" for i in range(3)]
    cut = len(iris[term]) if where == -1 else len("http://a/") + where
    iris[term] = iris[term][:cut] + text + iris[term][cut:]
    path = tmp_path / "long.nt"
    path.write_bytes(b"<http://z/s> <http://z/p> <http://z/o> .\n" + " ".join(f"<{i}>" for i in iris).encode()
                     + b" .\n")
    if expected[0] == "error":
        with pytest.raises(ValueError, match=re.escape(f"{path}:2: ") + ".*" + re.escape(expected[1])):
            lorvane_walks.Graph(str(path))
        return
    graph = lorvane_walks.Graph(str(path))
    labels = [i.replace(text, expected) for i in iris]
    assert graph.entity_labels[2:] == (labels[0], labels[2])
    assert graph.relation_labels[-1] == labels[1]

# The common line's IRIs have their ends found 64 bytes at a time: IRIs of
# every length from 1 to 130 put each end, and a bad byte, at every place of
# a block; the text may end inside one, with or without its line feed.
def plain_lines(bad_at=None):
    lines = [f"<http://e/{'h' * n}> <http://r/{n % 3}> <urn:{'t' * (131 - n)}> .\n" for n in range(1, 131)]
    if bad_at is not None:
        lines[1] = lines[1][:bad_at] + "{" + lines[1][bad_at:]
    return "".join(lines).encode()


@pytest.mark.parametrize("end", [b"", b"\n"], ids=["ends-inside-a-line", "ends-with-a-line-feed"])
def test_iris_of_every_length(end):
    text = plain_lines().rstrip(b"\n") + end
    entities, relations, triples, _ = probe.read_rdf(text, 0, 1, True)
    heads = [f"http://e/{'h' * n}".encode() for n in range(1, 131)]
    tails = [f"urn:{'t' * (131 - n)}".encode() for n in range(1, 131)]
    assert entities == [label for pair in zip(heads, tails) for label in pair]
    assert relations == [b"http://r/1", b"http://r/2", b"http://r/0"]
    assert triples == [(2 * i, {1: 0, 2: 1, 0: 2}[(i + 1) % 3], 2 * i + 1) for i in range(130)]


def test_a_bad_byte_anywhere_in_a_common_line():
    for bad_at in range(2, len(plain_lines().split(b"\n")[1]) - 2):
        message = rdf_outcome(plain_lines(bad_at), 0, 1, True)[0]
        assert message.startswith("<text>:2: "), (bad_at, message)


NQUADS = (b"<http://a/s> <http://a/p> <http://a/o> <http://a/g1> .\n"
          b"<http://a/s> <http://a/p> <http://a/o2> _:g2 .\n"
          b"<http://a/s> <http://a/p> <http://a/o3> .\n"
          b'<http://a/s> <http://a/p> "lit" <http://a/g1> .\n')


@pytest.mark.parametrize("graphs, tails, left_out", [
    (None, ["http://a/o", "http://a/o2", "http://a/o3"], 0),
    (["http://a/g1"], ["http://a/o"], 2),
    (["_:g2", ""], ["http://a/o2", "http://a/o3"], 2),
], ids=["graph-ignored", "one-graph", "blank-and-default-graph"])
def test_nquads_graphs(exe, tmp_path, graphs, tails, left_out):
    path = tmp_path / "quads.nq"
    path.write_bytes(NQUADS)
    graph = lorvane_walks.Graph(str(path), graphs=graphs)
    assert list(graph.entity_labels[1:]) == tails
    args = [a for g in graphs or [] for a in ("--graph", g)]
    info = json.loads(tool(exe, "info", "--json", path, *args).stdout)
    assert info["triples"] == len(tails)
    assert info["literal_triples_left_out"] == (1 if graphs in (None, ["http://a/g1"]) else 0)
    assert info.get("other_graph_triples_left_out", 0) == left_out


def test_literals_left_out_and_counted(exe, tmp_path):
    path = tmp_path / "g.nt"
    path.write_bytes(b'<http://a/s> <http://a/p> "x" .\n<http://a/s> <http://a/p> <http://a/o> .\n'
                     b'<http://a/o> <http://a/q> "y"@en .\n')
    info = json.loads(tool(exe, "info", "--json", path).stdout)
    assert (info["triples"], info["nodes"], info["literal_triples_left_out"]) == (1, 2, 2)
    info = json.loads(tool(exe, "info", "--json", "--keep-literals", path).stdout)
    assert (info["triples"], info["nodes"], info["literal_triples_left_out"]) == (3, 4, 0)


@pytest.mark.parametrize("name, args, message", [
    ("g.tsv", ["--keep-literals"], "read as TSV"),
    ("g.nt", ["--graph", "http://a/g"], "read as N-Triples"),
    ("g.tsv", ["--data-format", "xml"], "invalid value for --data-format"),
], ids=["literals-on-tsv", "graph-on-ntriples", "unknown-format"])
def test_syntax_option_errors(exe, tmp_path, name, args, message):
    path = tmp_path / name
    path.write_bytes(b"a\tb\tc\n")
    result = tool(exe, "info", path, *args)
    assert result.returncode != 0 and message in result.stderr.decode()


def test_same_paths_as_tsv(exe, tmp_path, countries):
    """The TSV of the same triples (IRI labels, a literal kept as a node)
    numbers entities alike: same paths, byte for byte."""
    tsv_lines, nt_lines = [], []
    for i, line in enumerate(pathlib.Path(countries).read_text().splitlines()):
        h, r, t = (f"http://c/{field}" for field in line.split("\t")[:3])
        tail_nt, tail_tsv = (f'"{t}"@en', f'"{t}"@en') if i % 7 == 0 else (f"<{t}>", t)
        tsv_lines.append(f"{h}\t{r}\t{tail_tsv}\n")
        nt_lines.append(f"<{h}> <{r}> {tail_nt} .\n")
    (tmp_path / "g.tsv").write_text("".join(tsv_lines))
    (tmp_path / "g.ttl").write_text("# countries\n" + "".join(nt_lines))
    common = ["-n", "300", "--seed", "7", "--threads", "3"]
    want = tool(exe, "sample", tmp_path / "g.tsv", *common).stdout
    got = tool(exe, "sample", tmp_path / "g.ttl", "--keep-literals", *common).stdout
    assert want and got == want
    tsv = lorvane_walks.Graph(str(tmp_path / "g.tsv"))
    nt = lorvane_walks.Graph(str(tmp_path / "g.ttl"), format="nt", keep_literals=True, threads=4)
    assert nt.entity_labels == tsv.entity_labels


def many_triples(count):
    return "".join(f"<http://e/{i % 97}> <http://r/{i % 5}> <http://e/{i * 7 % 101}> .\n"
                   for i in range(count)).encode()


def zstd_compress(data):
    if not shutil.which("zstd"):
        pytest.skip("no zstd command")
    return subprocess.run(["zstd", "-q", "-c", "-1"], input=data, capture_output=True, check=True).stdout


def bzip2_streams(data):
    """Two streams (as parallel compressors write), of several small blocks each."""
    half = data.rfind(b"\n", 0, len(data) // 2) + 1
    return bz2.compress(data[:half], 1) + bz2.compress(data[half:], 1)


TEXT = many_triples(60_000)  # about 3 MB: several bzip2 blocks
COMPRESS = {"gz": gzip.compress, "bz2": lambda d: bz2.compress(d, 1), "bz2-streams": bzip2_streams,
            "zst": zstd_compress}


def cut(data):
    return data[: len(data) * 2 // 3]


def flip(data):
    damaged = bytearray(data)
    damaged[len(data) // 2] ^= 0x20
    return bytes(damaged)


@pytest.mark.parametrize("kind", ["bz2", "bz2-streams", "zst"])
@pytest.mark.parametrize("damage, message", [
    (None, None), (cut, "truncated"), (flip, "corrupt"),
], ids=["good", "truncated", "corrupt"])
def test_compressed(tmp_path, kind, damage, message):
    data = COMPRESS[kind](TEXT)
    path = tmp_path / f"g.nt.{kind.split('-')[0]}"
    path.write_bytes(damage(data) if damage else data)
    results = []
    for threads in (1, 3, 8):
        try:
            graph = lorvane_walks.Graph(str(path), threads=threads)
            results.append(("ok", graph.num_triples, graph.entity_labels))
        except ValueError as error:
            results.append(("error", str(error)))
    assert results[0] == results[1] == results[2]
    if message is None:
        assert results[0][1] == 60_000
    else:
        assert results[0][0] == "error" and message in results[0][1], results[0]


@pytest.mark.parametrize("kind", ["gz", "bz2", "zst"])
def test_first_error_in_text_wins(tmp_path, kind):
    """A bad line before the damage is the error, on any number of threads;
    the same bad line with 8 threads' pieces of the text is found by its number."""
    lines = TEXT.splitlines(keepends=True)
    bad = 20_001
    lines[bad - 1] = b"<http://e/1> <http://r/1> oops .\n"
    data = COMPRESS[kind](b"".join(lines))
    path = tmp_path / f"g.nt.{kind}"
    path.write_bytes(cut(data))
    for threads in (1, 3, 8):
        with pytest.raises(ValueError, match=rf"^{path}:{bad}: 'oops' where the object should be"):
            lorvane_walks.Graph(str(path), threads=threads)


def test_bad_utf8_line(tmp_path):
    lines = TEXT.splitlines(keepends=True)
    lines[40_000] = b'<http://e/1> <http://r/1> "\xff" .\n'
    path = tmp_path / "g.nt.gz"
    path.write_bytes(gzip.compress(b"".join(lines)))
    messages = set()
    for threads in (1, 3, 8):
        with pytest.raises(UnicodeDecodeError) as error:
            lorvane_walks.Graph(str(path), threads=threads)
        messages.add(str(error.value))
    assert len(messages) == 1 and ":40001:" in messages.pop()


# A byte that is not UTF-8 in a line of three IRIs, which is translated
# the fast way: named at its offset in the text, not in the translation.
@pytest.mark.parametrize("line, want", [
    (b"<http://e/\xff> <http://r/1> <http://e/2> .\n", "invalid start byte (byte offset 51)"),
    (b"<http://e/1> <http://r/1> <http://e/\xc3> .\n", "invalid continuation byte (byte offset 77)"),
    (b"<http://e/\xff" + b"y" * 100 + b"> <http://r/1> <http://e/2> .\n", "invalid start byte (byte offset 51)"),
    (b"<http://e/" + b"\xc3\xa9" * 50 + b"\xff> <http://r/1> <http://e/2> .\n",
     "invalid start byte (byte offset 151)"),
], ids=["start", "cut", "start-of-a-long-iri", "end-of-a-long-iri"])
def test_bad_utf8_in_a_plain_line(line, want):
    text = b"<http://e/1> <http://r/1> <http://e/2> .\n" + line + b"<http://e/3> <http://r/1> <http://e/4> .\n"
    for threads, chunk, by_parts in ((1, 0, False), (3, 7, True)):
        assert rdf_outcome(text, chunk, threads, by_parts) == (f"<text>:2: {want}",)


def test_tsv_compressed_like_gzip(exe, tmp_path, countries):
    data = pathlib.Path(countries).read_bytes()
    want = tool(exe, "sample", countries, "-n", "50", "--seed", "1").stdout
    for name, packed in (("c.bz2", bz2.compress(data)), ("c.zst", zstd_compress(data))):
        (tmp_path / name).write_bytes(packed)
        assert tool(exe, "sample", tmp_path / name, "-n", "50", "--seed", "1").stdout == want


def test_a_line_longer_than_a_batch(tmp_path):
    """A 5 MB literal: the batch's buffer grows to hold its line, and the
    lines after it are read on as before."""
    literal = "x" * 5_000_000
    text = many_triples(1000) + f'<http://e/1> <http://r/l> "{literal}" .\n'.encode() + many_triples(1000)
    path = tmp_path / "long.nt.gz"
    path.write_bytes(gzip.compress(text, 1))
    for threads in (1, 3):
        graph = lorvane_walks.Graph(str(path), threads=threads, keep_literals=True)
        assert graph.num_triples == 2001
        assert f'"{literal}"' in graph.entity_labels


# --------------------------------------------------------------------------
# A plain file is read part by part, each part (the lines that begin in its
# bytes) read, translated and parsed on one thread; a compressed one is
# translated as a stream. The numbering, the lines left out and the first
# error (its line in the file) are the same either way, whatever the part
# size and the thread count.
# --------------------------------------------------------------------------

RDF_FAULTS = [b"<http://e/1> <http://r/1> oops .\n", b'<http://e/1> <http://r/1> "\xff" .\n',
              b'<http://e/1> <http://r/1> "\\uD800" .\n', b"@prefix ex: <http://e/> .\n",
              b"<http://e/1> <http://r/1> <http://e/\xc3"]


def rdf_texts():
    """Texts of recurring labels and every kind of line a part may begin or
    end in (comments, blank lines, CR LF, literals, lines longer than a part,
    no final line feed), some with one or two bad lines."""
    rng = random.Random(3)
    kinds = [
        lambda: f"<http://e/{rng.randrange(30)}> <http://r/{rng.randrange(4)}> <http://e/{rng.randrange(30)}> .\n",
        lambda: f"_:b{rng.randrange(5)} <http://r/1> <http://e/\u00e9{rng.randrange(9)}> .\r\n",
        lambda: f'<http://e/{rng.randrange(30)}> <http://r/2> "x{rng.randrange(3)}"@en .\n',
        lambda: "# a comment\n" if rng.random() < 0.5 else "\n",
        lambda: f"<http://e/{'y' * 150}> <http://r/3> <http://e/\\u00e9{rng.randrange(3)}> .\n",
    ]
    texts = [b"", b"\n", b"<http://e/1> <http://r/1> <http://e/2> ."]
    for _ in range(40):
        lines = [rng.choice(kinds)().encode() for _ in range(rng.randrange(1, 120))]
        for _ in range(rng.choice([0, 0, 1, 2])):
            lines.insert(rng.randrange(len(lines) + 1), rng.choice(RDF_FAULTS[:4]))
        texts.append(b"".join(lines) + rng.choice([b"", b"<http://e/1> <http://r/1> <http://e/2> .",
                                                   RDF_FAULTS[4]]))
    return texts


def rdf_outcome(text, chunk=0, threads=1, by_parts=False, keep_literals=False, cut=-1):
    try:
        return probe.read_rdf(text, chunk, threads, by_parts, keep_literals, cut)
    except ValueError as error:
        return error.args


@pytest.mark.parametrize("threads", [1, 2, 3, 8])
@pytest.mark.parametrize("chunk", [1, 7, 64, 1000])
def test_parts_read_as_the_stream(threads, chunk):
    outcomes = set()
    for text in rdf_texts():
        for keep_literals in (False, True):
            want = rdf_outcome(text, keep_literals=keep_literals)
            assert rdf_outcome(text, chunk, threads, True, keep_literals) == want, (text, keep_literals)
            outcomes.add(re.sub(r"[0-9]+", "N", want[0]) if len(want) == 1 else "ok")
    # Every kind of outcome was met: loaded, and each kind of bad line.
    assert {"ok", "<text>:N: 'oops' where the object should be",
            "<text>:N: invalid start byte (byte offset N)", "<text>:N: unexpected end of data (byte offset N)",
            "<text>:N: an escape of a code point that is not a character"} < outcomes


# A read error (a bad sector) ends the text after its last whole line
# before it: a bad line before that is the error, else the read error.
@pytest.mark.parametrize("threads", [1, 3, 8])
@pytest.mark.parametrize("chunk", [1, 7, 64])
def test_parts_cut_by_a_read_error(threads, chunk):
    rng = random.Random(9)
    for text in rdf_texts():
        for cut in {0, max(len(text) - 1, 0), *(rng.randrange(len(text) + 1) for _ in range(3))}:
            want = rdf_outcome(text, cut=cut)
            assert rdf_outcome(text, chunk, threads, True, cut=cut) == want, (text, cut)
