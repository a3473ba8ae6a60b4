"""The reader: lines, fields and columns of the triples file, in
the C++ core through _lorvane_probe.read_triples and in the module through
data_size; the UTF-8 check of the whole-file read."""

import random

import pytest

import _lorvane_probe as probe
import reference
from lorvane import PathSampler

HRT, HTR = 0, 1


def core_triples(text: bytes, order: int = HRT):
    """The core's triples as label bytes, and its entity labels in id order."""
    entities, relations, lines = probe.read_triples(text, order)
    return [(entities[h], relations[r], entities[t]) for h, r, t in lines], entities


def first_occurrence(triples):
    """Entity labels in order of first occurrence, head before tail."""
    return list(dict.fromkeys(label for h, _, t in triples for label in (h, t)))


# One row per rule of the file format: the exact bytes and the triples they give.
LINE_AND_FIELD_RULES = [
    pytest.param(b"", [], id="empty-file"),
    pytest.param(b"x\tr\ty", [(b"x", b"r", b"y")], id="no-final-LF"),
    pytest.param(b"x\tr\ty\n", [(b"x", b"r", b"y")], id="LF"),
    pytest.param(b"x\tr\ty\r\n", [(b"x", b"r", b"y")], id="CRLF"),
    pytest.param(b"x\tr\ty\r", [(b"x", b"r", b"y")], id="final-CR-without-LF"),
    pytest.param(b"x\tr\ty\r\r\n", [(b"x", b"r", b"y\r")], id="CR-CR-LF"),
    pytest.param(b"x\tr\ty\r\r\nx\tr\ty\n", [(b"x", b"r", b"y\r"), (b"x", b"r", b"y")],
                 id="CR-CR-LF-tail-differs"),
    pytest.param(b"a\rb\tr\rs\tc\rd\n", [(b"a\rb", b"r\rs", b"c\rd")], id="CR-inside-fields"),
    pytest.param(b"\rx\tr\ty\n", [(b"\rx", b"r", b"y")], id="leading-CR"),
    pytest.param(b"x\tr\ty\r\nu\tv\tw\nz\tq\tx", [(b"x", b"r", b"y"), (b"u", b"v", b"w"), (b"z", b"q", b"x")],
                 id="mixed-endings"),
    pytest.param(b"x\tr\ty\t0.5\n", [(b"x", b"r", b"y")], id="fourth-field-ignored"),
    pytest.param(b"x\tr\ty\t\n", [(b"x", b"r", b"y")], id="trailing-tab"),
    pytest.param(b"x\tr\ty\ta\tb\tc\r\n", [(b"x", b"r", b"y")], id="many-extra-fields"),
    pytest.param(b"x\t\ty\n", [(b"x", b"", b"y")], id="empty-relation"),
    pytest.param(b"\tr\ty\nx\tr\t\n", [(b"", b"r", b"y"), (b"x", b"r", b"")], id="empty-head-and-tail"),
    pytest.param(b"\t\t\n", [(b"", b"", b"")], id="all-empty-line"),
    pytest.param(b"\t\t", [(b"", b"", b"")], id="all-empty-line-no-LF"),
    pytest.param(b"x\tr\ty\nx \tr\ty\nX\tr\ty\n x\tr\ty\n",
                 [(b"x", b"r", b"y"), (b"x ", b"r", b"y"), (b"X", b"r", b"y"), (b" x", b"r", b"y")],
                 id="case-and-spaces"),
    pytest.param("\u00e9\tr\te\u0301\n".encode(), [("\u00e9".encode(), b"r", "e\u0301".encode())],
                 id="no-unicode-normalisation"),
    pytest.param(b"x\tr\ty\n" * 3, [(b"x", b"r", b"y")] * 3, id="duplicates"),
    pytest.param(b"x\tr\tx\n", [(b"x", b"r", b"x")], id="self-loop"),
    pytest.param(b"x\ty\tz\nz\tx\tw\n", [(b"x", b"y", b"z"), (b"z", b"x", b"w")],
                 id="relation-labels-make-no-nodes"),
    pytest.param(b"\xef\xbb\xbfx\tr\ty\nx\tr\ty\n",
                 [(b"\xef\xbb\xbfx", b"r", b"y"), (b"x", b"r", b"y")], id="byte-order-mark"),
    pytest.param(b"x\tr\ty\nw\x00\tr\x00\t\x00\n", [(b"x", b"r", b"y"), (b"w\x00", b"r\x00", b"\x00")],
                 id="NUL-bytes-are-content"),
]


# Label lengths on both sides of the blocks labels are hashed and compared
# in: one masked 32-byte block up to 32 bytes, two whole blocks up to 64, four
# up to 128, a loop of blocks beyond (16 for the portable build's short hash).
LABEL_LENGTHS = [*range(41), 47, 48, 49, 63, 64, 65, 95, 96, 97, 127, 128, 129, 160, 161, 300]


def test_labels_one_byte_apart_stay_apart():
    # Labels of the lengths above, each also changed in one byte at every
    # position: every one is its own entity, found again on its second line.
    labels = []
    for n in LABEL_LENGTHS:
        label = bytes(97 + i % 26 for i in range(n))
        labels += [label] + [label[:i] + b"#" + label[i + 1:] for i in range(n)]
    text = b"".join(b"%s\tr\t%s\n" % (label, label) for label in labels * 2)
    triples, entities = core_triples(text)
    assert entities == labels
    assert triples == [(label, b"r", label) for label in labels * 2]


@pytest.mark.parametrize("n", LABEL_LENGTHS)
def test_label_comparison_and_hash_read_only_the_label(n):
    # Each label is followed by bytes of its own: equal labels compare equal
    # and hash alike, and a change at any position (to ASCII or to a byte
    # above 0x7F) makes them compare unequal.
    label = bytes(97 + i % 26 for i in range(n))
    assert probe.same_label(label, label) == (True, True)
    for i in range(n):
        for byte in (b"#", b"\xe9"):
            assert probe.same_label(label, label[:i] + byte + label[i + 1:])[0] is False, (i, byte)


def test_a_map_that_grows_far_past_its_first_size_keeps_every_label():
    # Every line brings two new entities, eight times what the map is first
    # sized for, so it grows several times while lines still point back to
    # labels from before each growth.
    lines = [(b"h%d" % i, b"r%d" % (i % 3), b"t%d" % i) for i in range(20_000)]
    lines += [(b"t%d" % i, b"r0", b"h%d" % (i * 7 % 20_000)) for i in range(20_000)]
    text = b"".join(b"\t".join(line) + b"\n" for line in lines)
    triples, entities = core_triples(text)
    assert triples == lines
    assert entities == first_occurrence(lines)


@pytest.mark.parametrize("text, expected", LINE_AND_FIELD_RULES)
def test_line_and_field_rules(tsv, text, expected):
    triples, entities = core_triples(text)
    assert triples == expected
    assert triples == reference.read_triples(text)
    # Entities are numbered by first occurrence, head before tail.
    assert entities == first_occurrence(expected)
    # The module reads the same file to the same count.
    assert PathSampler(tsv(text), 1.0, 1, 0).data_size == len(expected)


def test_node_numbering_of_relation_labels_and_self_loops():
    _, entities = core_triples(b"x\ty\tz\nz\tx\tw\n")
    assert entities == [b"x", b"z", b"w"]  # y and x as relations make no node
    _, entities = core_triples(b"a\tr\ta\nb\tr\tc\n")
    assert entities == [b"a", b"b", b"c"]


HTR_ROWS = [
    pytest.param(b"a\tb\tr\n", [(b"a", b"r", b"b")], [b"a", b"b"], id="one-line"),
    pytest.param(b"a\tb\tr\r\nc\ta\ts\tignored\n", [(b"a", b"r", b"b"), (b"c", b"s", b"a")],
                 [b"a", b"b", b"c"], id="two-lines-extra-field"),
    pytest.param(b"a\t\t\n", [(b"a", b"", b"")], [b"a", b""], id="empty-tail-and-relation"),
]


@pytest.mark.parametrize("text, expected, entities", HTR_ROWS)
def test_htr_column_order(text, expected, entities):
    triples, numbered = core_triples(text, HTR)
    assert triples == expected == reference.read_triples(text, reference.HTR)
    assert numbered == entities  # head (field 1) before tail (field 2)


# Lines with fewer than three fields: the first one is reported with its
# 1-based line number and field count.
TOO_FEW_FIELDS = [
    pytest.param(b"x\n", 1, 1, id="no-tab"),
    pytest.param(b"x", 1, 1, id="no-tab-no-LF"),
    pytest.param(b"x\tr\n", 1, 2, id="one-tab"),
    pytest.param(b"x\tr\r\n", 1, 2, id="one-tab-CRLF"),
    pytest.param(b"\n", 1, 1, id="single-LF"),
    pytest.param(b"\r\n", 1, 1, id="single-CRLF"),
    pytest.param(b"x\tr\ty\n\nx\tr\ty\n", 2, 1, id="blank-line-between"),
    pytest.param(b"x\tr\ty\n\n", 2, 1, id="two-final-LFs"),
    pytest.param(b"x\tr\ty\n" * 1000 + b"x y z\n", 1001, 1, id="spaces-are-not-tabs"),
    pytest.param(b"x\tr\ty\nx\tr\nx\n", 2, 2, id="first-bad-line-wins"),
    pytest.param(b"x\tr\ty\r\r\n\r\n", 2, 1, id="CR-line"),
]


@pytest.mark.parametrize("text, line, fields", TOO_FEW_FIELDS)
def test_too_few_fields(text, line, fields):
    message = f"<text>:{line}: expected at least 3 tab-separated fields, found {fields}"
    for order in (HRT, HTR):
        with pytest.raises(ValueError) as info:
            probe.read_triples(text, order)
        assert info.value.args == (message,)
    with pytest.raises(ValueError) as info:
        reference.read_triples(text)
    assert info.value.args == (message,)


def test_triple_limit():
    # Ids are 32-bit: the reader refuses more lines than its limit, whole.
    text = b"a\tr\tb\n" * 3
    assert len(probe.read_triples(text, HRT, 3)[2]) == 3
    with pytest.raises(ValueError) as info:
        probe.read_triples(text, HRT, 2)
    assert info.value.args == ("<text>: more than 2 lines; a graph holds at most 2 triples",)


# --------------------------------------------------------------------------
# Files are read in chunks into one reused buffer. A chunk's end may cut a
# line, a field, a CR-LF or a UTF-8 sequence anywhere; lines may be longer
# than a chunk. None of that may change the result or the error.
# --------------------------------------------------------------------------

MAX = 2**31 - 1


def outcome(text: bytes, order: int = HRT, limit: int = MAX, chunk: int = 0, threads: int = 1,
            at_offsets: bool = False):
    try:
        return probe.read_triples(text, order, limit, chunk, threads, at_offsets)
    except ValueError as e:
        return e.args


# When a file has several faults, the error is that of the first kind in
# this order: not UTF-8, too many lines, a short line.
ERROR_ORDER = [
    pytest.param(b"x\n" + b"a\tb\tc\n" * 5 + b"caf\xe9", MAX,
                 "<text>:7: unexpected end of data (byte offset 35)", id="UTF-8-after-short-line"),
    pytest.param(b"a\tb\tc\n" * 5 + b"\xff\n", 2,
                 "<text>:6: invalid start byte (byte offset 30)", id="UTF-8-after-too-many"),
    pytest.param(b"x\n" + b"a\tb\tc\n" * 3, 2,
                 "<text>: more than 2 lines; a graph holds at most 2 triples", id="too-many-after-short-line"),
    pytest.param(b"a\tb\tc\n" * 3 + b"x\n" + b"a\tb\n", MAX,
                 "<text>:4: expected at least 3 tab-separated fields, found 1", id="first-short-line"),
]


@pytest.mark.parametrize("text, limit, message", ERROR_ORDER)
def test_error_order(text, limit, message):
    for chunk in (0, 1, 4, 9, 4096):
        assert outcome(text, HRT, limit, chunk) == (message,)


def chunked_inputs():
    rows = LINE_AND_FIELD_RULES + HTR_ROWS + TOO_FEW_FIELDS + UTF8_ROWS + ERROR_ORDER
    texts = [row.values[0] for row in rows]
    rng = random.Random(7)
    pieces = [b"a", b"bb", b"\t", b"\n", b"\r", b"\r\n", "\u00e9".encode(), "\U0001f600".encode(), b"x" * 40]
    texts += [b"".join(rng.choice(pieces) for _ in range(rng.randrange(60))) for _ in range(300)]
    return texts


@pytest.mark.parametrize("chunk", [1, 2, 3, 5, 16, 64])
def test_chunked_reading_equals_reading_in_memory(chunk):
    for text in chunked_inputs():
        for order in (HRT, HTR):
            assert outcome(text, order, MAX, chunk) == outcome(text, order), (text, order)
        assert outcome(text, HRT, 3, chunk) == outcome(text, HRT, 3), text


# --------------------------------------------------------------------------
# With several threads, parts of whole lines are read on their own and merged
# in file order: the numbering, the lines and the first error (with its
# message) are those of one thread, wherever the parts begin. One thread
# reads without the merge, so these compare the two ways of reading.
# --------------------------------------------------------------------------


def faulty_inputs():
    rng = random.Random(11)
    good = [f"e{rng.randrange(40)}\tr{rng.randrange(4)}\te{rng.randrange(40)}\n".encode() for _ in range(200)]
    faults = [b"caf\xe9\n", b"x\n", b"a\tb\r\n", b"\xed\xa0\x80\ta\tb\n"]
    texts = []
    for _ in range(60):
        lines = list(good[: rng.randrange(10, 200)])
        for _ in range(rng.randrange(3)):
            lines.insert(rng.randrange(len(lines) + 1), rng.choice(faults))
        texts.append(b"".join(lines) + rng.choice([b"", b"a\tb", b"a\tb\tc"]))
    return texts


def recurring_labels_text() -> bytes:
    """20,000 lines over 3,000 entity labels, most of them recurring in later
    parts and batches: heads and tails drawn from the first 10, 300 or all of
    the labels, some labels not ASCII, some longer than a cache line."""
    rng = random.Random(5)
    names = [("\u00e9" if i % 7 == 0 else "") + f"n{i}" + "x" * rng.randrange(90) for i in range(3000)]

    def pick() -> str:
        return rng.choice(names[: rng.choice([10, 300, len(names)])])

    return "".join(f"{pick()}\tr{rng.randrange(30)}\t{pick()}\n" for _ in range(20_000)).encode()


# Each label keeps the id of its first occurrence, whichever part, batch and
# hash partition it falls in, and each line its three ids.
@pytest.mark.parametrize("threads", [2, 3, 8])
@pytest.mark.parametrize("chunk, at_offsets", [(64, False), (4096, False), (64, True), (4096, True)],
                         ids=["chunk64-in-order", "chunk4096-in-order", "chunk64-at-offsets",
                              "chunk4096-at-offsets"])
def test_threads_number_recurring_labels_as_one_thread(threads, chunk, at_offsets):
    text = recurring_labels_text()
    assert outcome(text, HRT, MAX, chunk, threads, at_offsets) == outcome(text)


# A file is read in order by the calling thread, or at offsets by the
# threads, each part (the lines that begin in its `chunk` bytes) by the
# thread that parses it.
@pytest.mark.parametrize("threads", [2, 3, 8])
@pytest.mark.parametrize("chunk, at_offsets", [(0, False), (1, False), (7, False), (64, False), (1000, False),
                                               (1, True), (2, True), (7, True), (64, True), (1000, True)],
                         ids=lambda v: f"chunk{v}" if type(v) is int else ("at-offsets" if v else "in-order"))
def test_threads_read_as_one_thread(threads, chunk, at_offsets):
    for text in chunked_inputs() + faulty_inputs():
        for order in (HRT, HTR):
            assert (outcome(text, order, MAX, chunk, threads, at_offsets)
                    == outcome(text, order, MAX, chunk)), (text, order)
        for limit in (3, 150):
            assert (outcome(text, HRT, limit, chunk, threads, at_offsets)
                    == outcome(text, HRT, limit, chunk)), (text, limit)


# A source that fails (a bad sector, damaged gzip data) ends the input where
# it fails: a bad UTF-8 byte before that point is the error, else the
# failure is (a character that the failure cuts is no bad byte), whatever
# the chunks, the thread count and the way of reading.
def cut_outcome(text: bytes, cut: int, chunk: int = 0, threads: int = 1, at_offsets: bool = False):
    try:
        return probe.read_triples(text, HRT, MAX, chunk, threads, at_offsets, cut)
    except ValueError as e:
        return e.args


def bad_byte_before(text: bytes, cut: int) -> bool:
    try:
        text[:cut].decode("utf-8")
    except UnicodeDecodeError as e:
        return not (e.reason == "unexpected end of data" and e.end == cut)
    return False


@pytest.mark.parametrize("threads", [1, 2, 3, 8])
@pytest.mark.parametrize("chunk, at_offsets", [(0, False), (1, False), (7, False), (64, False),
                                               (1, True), (7, True), (64, True)],
                         ids=lambda v: f"chunk{v}" if type(v) is int else ("at-offsets" if v else "in-order"))
def test_a_failing_source_reports_the_first_error_in_the_text(threads, chunk, at_offsets):
    rng = random.Random(5)
    texts = [t for t in chunked_inputs() + faulty_inputs() if len(t) > 1]
    texts.append(b"a\tr\tb\n" * 40 + "\u00e9\u20ac\U0001f600".encode() * 30 + b"\tr\tb\n" + b"caf\xe9\n" * 3)
    for text in texts:
        for cut in {0, len(text) - 1, *(rng.randrange(len(text)) for _ in range(3))}:
            expected = outcome(text) if bad_byte_before(text, cut) else ("",)
            assert cut_outcome(text, cut, chunk, threads, at_offsets) == expected, (text, cut)


def test_long_labels_across_many_chunks():
    label = "\u00e9".encode() * 5000
    text = b"a\tr\t" + label + b"\n" + label + b"\tr\tb\r\n"
    assert outcome(text, HRT, MAX, 64) == ([b"a", label, b"b"], [b"r"], [(0, 0, 1), (1, 0, 2)])


@pytest.mark.parametrize("threads", [2, 3, 8])
def test_a_source_that_throws_mid_read_leaves_no_thread_at_work(threads):
    # The threads parse and merge a batch while the source is asked for the
    # next: a throw there must wait for them before anything is freed (the
    # sanitized run sees any use after free).
    text = b"".join(b"e%d\tr%d\te%d\n" % (i, i % 5, i * 7 % 500) for i in range(3000))
    for chunks in range(0, len(text) // 64 + 2, 3):
        with pytest.raises(MemoryError):
            probe.read_failing(text, 64, threads, chunks)


@pytest.mark.parametrize("threads", [1, 2, 3, 8])
@pytest.mark.parametrize("chunk", [5, 64, 1000])
def test_a_read_at_offsets_that_fails_fails_the_load(threads, chunk):
    # Whichever byte cannot be read, some part needs it: the load fails with
    # the read's error (or its throw) and leaves no thread at work; a source
    # that fails only past the end fails nothing.
    text = b"".join(b"e%d\tr%d\te%d\n" % (i, i % 5, i * 7 % 500) for i in range(300))
    whole = probe.read_triples(text, HRT)
    counts = (len(whole[0]), len(whole[1]), len(whole[2]))
    for offset in list(range(0, len(text), 97)) + [len(text) - 1]:
        with pytest.raises(ValueError):  # the os error (the text itself is sound)
            probe.read_failing_at(text, chunk, threads, offset, False)
        with pytest.raises(MemoryError):
            probe.read_failing_at(text, chunk, threads, offset, True)
    assert probe.read_failing_at(text, chunk, threads, len(text), True) == counts


# --------------------------------------------------------------------------
# The UTF-8 check: the core must agree with Python's own decoder on where the
# first bad sequence starts, how long it is and why it is bad.
# --------------------------------------------------------------------------

def python_verdict(data: bytes):
    try:
        data.decode("utf-8")
    except UnicodeDecodeError as e:
        return (e.start, e.end - e.start, e.reason, data.count(b"\n", 0, e.start) + 1)
    return None


VALID = "plain ascii\t\u00e9\u0301 \u20ac \U0001f600 \uffff \U0010ffff\n".encode()

UTF8_ROWS = [
    pytest.param(b"", None, id="empty"),
    pytest.param(VALID, None, id="all-lengths"),
    pytest.param(b"\xef\xbb\xbfx\tr\ty\n", None, id="byte-order-mark"),
    pytest.param(b"\x00\x7f", None, id="NUL-and-DEL"),
    pytest.param("caf\xe9\tr\ty\n".encode("latin-1"), (3, 1, "invalid continuation byte", 1),
                 id="latin-1-letter"),
    pytest.param(b"x\tr\ty\ncaf\xe9", (9, 1, "unexpected end of data", 2), id="latin-1-at-end"),
    pytest.param(b"\x80", (0, 1, "invalid start byte", 1), id="lone-continuation"),
    pytest.param(b"\xc0\x80", (0, 1, "invalid start byte", 1), id="overlong-C0"),
    pytest.param(b"\xc1\xbf", (0, 1, "invalid start byte", 1), id="overlong-C1"),
    pytest.param(b"\xe0\x80\x80", (0, 1, "invalid continuation byte", 1), id="overlong-3-byte"),
    pytest.param(b"\xf0\x80\x80\x80", (0, 1, "invalid continuation byte", 1), id="overlong-4-byte"),
    pytest.param(b"\xed\xa0\x80", (0, 1, "invalid continuation byte", 1), id="surrogate"),
    pytest.param(b"\xf4\x90\x80\x80", (0, 1, "invalid continuation byte", 1), id="above-10FFFF"),
    pytest.param(b"\xf5\x80\x80\x80", (0, 1, "invalid start byte", 1), id="lead-F5"),
    pytest.param(b"\xff", (0, 1, "invalid start byte", 1), id="FF"),
    pytest.param(b"\xe2\x82", (0, 2, "unexpected end of data", 1), id="truncated-3-byte"),
    pytest.param(b"\xf0\x9f\x98", (0, 3, "unexpected end of data", 1), id="truncated-4-byte"),
    pytest.param(b"\xe2\x82A", (0, 2, "invalid continuation byte", 1), id="cut-3-byte"),
    pytest.param(b"\xf0\x9f\x98A", (0, 3, "invalid continuation byte", 1), id="cut-4-byte"),
    pytest.param(b"1234567\xff", (7, 1, "invalid start byte", 1), id="offset-7"),
    pytest.param(b"12345678\xff", (8, 1, "invalid start byte", 1), id="offset-8"),
    pytest.param(b"123456789abcdef\n\xff", (16, 1, "invalid start byte", 2), id="offset-16-line-2"),
    pytest.param(b"a\tb\tc\n\n\nd\t\xe9\t", (10, 1, "invalid continuation byte", 4), id="line-4"),
    pytest.param(VALID * 3 + b"\xc3", (3 * len(VALID), 1, "unexpected end of data", 4), id="after-valid"),
]


@pytest.mark.parametrize("data, verdict", UTF8_ROWS)
def test_check_utf8(data, verdict):
    assert python_verdict(data) == verdict  # the row itself is right
    assert probe.check_utf8(data) == verdict


def test_check_utf8_agrees_with_python_on_random_bytes():
    rng = random.Random(20260101)
    pieces = [b"a", b"\t", b"\n", "\u00e9".encode(), "\u20ac".encode(), "\U0001f600".encode()]
    for _ in range(3000):
        data = b"".join(rng.choice(pieces) for _ in range(rng.randrange(20)))
        cut = rng.randrange(len(data) + 1)
        data = data[:cut] + bytes(rng.randrange(256) for _ in range(rng.randrange(4))) + data[cut:]
        assert probe.check_utf8(data) == python_verdict(data), data


def test_check_utf8_agrees_with_python_on_long_text():
    # Runs of characters of every length up to about 7 KB, cut at random, a
    # fault put anywhere (or none), line feeds among them: the check takes
    # such text whole blocks and spans of 4 KiB at a time, and a fault's
    # place and kind must still be Python's, the line feeds counted the same.
    rng = random.Random(20261215)
    pieces = [b"a", b"\n", b"\t", "\u00e9".encode(), "\u0416".encode(), "\u20ac".encode(),
              "\uffff".encode(), "\U0001f600".encode(), "\U0010ffff".encode()]
    faults = [b"\x80", b"\xbf", b"\xc0", b"\xc1\xbf", b"\xc3", b"\xe0\x80", b"\xe0\x9f\xbf", b"\xed\xa0\x80",
              b"\xef\xbf", b"\xf0\x8f\xbf\xbf", b"\xf0\x9f\x98", b"\xf4\x90\x80\x80", b"\xf5", b"\xf8", b"\xff"]
    for _ in range(2000):
        data = b"".join(rng.choice(pieces) for _ in range(rng.randrange(2, 3000)))
        data = data[:rng.randrange(len(data) + 1)]
        if rng.random() < 0.7:
            cut = rng.randrange(len(data) + 1)
            data = data[:cut] + rng.choice(faults) + data[cut:]
        verdict = python_verdict(data)
        assert probe.check_utf8(data) == verdict, data
        assert probe.utf8_line_feeds(data) == (None if verdict else data.count(b"\n")), data


# --------------------------------------------------------------------------
# decode_utf8: one sequence at a time, by the check's own lead-byte rule.
# --------------------------------------------------------------------------

def python_first_char(data: bytes):
    """(length, code point) of the character at the start of `data` as Python
    decodes it, or (0, 0) if no valid sequence starts there."""
    for length in range(1, min(4, len(data)) + 1):
        try:
            text = data[:length].decode("utf-8")
        except UnicodeDecodeError:
            continue
        if len(text) == 1:
            return length, ord(text)
    return 0, 0


SECOND_BYTES = [0x00, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xFF]


def test_decode_utf8_agrees_with_python_for_every_lead_byte():
    for lead in range(256):
        for second in SECOND_BYTES:
            data = bytes([lead, second, 0x80, 0xBF])
            for end in range(1, 5):  # and cut short by the end of the text
                assert probe.decode_utf8(data[:end], 0) == python_first_char(data[:end]), data[:end]


@pytest.mark.parametrize("data, verdict", UTF8_ROWS)
def test_decode_utf8_stops_where_the_check_does(data, verdict):
    stop = len(data) if verdict is None else verdict[0]
    i, chars = 0, []
    while i < len(data):
        length, code_point = probe.decode_utf8(data, i)
        if length == 0:
            break
        chars.append(chr(code_point))
        i += length
    assert i == stop
    assert "".join(chars) == data[:stop].decode("utf-8")
