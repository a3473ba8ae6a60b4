"""Every error outcome of construction (the
constructor's limits and the reader's), the order in which the limits are
met, and failed constructions that release everything they allocated."""

import contextlib
import ctypes
import gc
import math
import os
import subprocess
import sys
import tempfile

import pytest

from lorvane import PathSampler

GOOD = b"x\tr\ty\n"


def raised(call):
    """The exception that call() raises (None if it returns)."""
    try:
        call()
    except Exception as e:  # noqa: BLE001 - the exception is the result
        return e
    return None


@contextlib.contextmanager
def unprivileged():
    """Runs the block without root's power to read any file."""
    if os.geteuid() != 0:
        yield
        return
    try:
        os.seteuid(65534)
    except PermissionError:
        pytest.skip("running as root without the right to drop privileges")
    try:
        yield
    finally:
        os.seteuid(0)


@pytest.fixture
def unreadable():
    """A file with no read permission in a directory that anyone may search."""
    folder = tempfile.mkdtemp(prefix="lorvane-")
    os.chmod(folder, 0o755)
    path = os.path.join(folder, "locked.tsv")
    with open(path, "wb") as f:
        f.write(GOOD)
    os.chmod(path, 0)
    yield path
    os.remove(path)
    os.rmdir(folder)


# --------------------------------------------------------------------------
# Files that cannot be opened or read: the OSError subclass that open()
# raises for the same errno, with filename set to the path as given.
# --------------------------------------------------------------------------

def make_loop(tmp_path):
    os.symlink("loop", tmp_path / "loop")
    return str(tmp_path / "loop")


OS_ERRORS = [
    pytest.param(lambda tmp: str(tmp / "missing.tsv"), FileNotFoundError, id="missing-file"),
    pytest.param(lambda tmp: str(tmp / "nowhere" / "g.tsv"), FileNotFoundError, id="missing-folder"),
    pytest.param(lambda tmp: str(tmp / "gr\u00e4ph \u20ac.tsv"), FileNotFoundError, id="missing-non-ASCII"),
    pytest.param(lambda tmp: "no-such-relative.tsv", FileNotFoundError, id="missing-relative"),
    pytest.param(lambda tmp: "", FileNotFoundError, id="empty-path"),
    pytest.param(lambda tmp: str(tmp), IsADirectoryError, id="directory"),
    pytest.param(lambda tmp: str(tmp) + "/", IsADirectoryError, id="directory-slash"),
    pytest.param(lambda tmp: __file__ + "/g.tsv", NotADirectoryError, id="file-as-folder"),
    pytest.param(lambda tmp: str(tmp / ("n" * 300)), OSError, id="name-too-long"),
    pytest.param(make_loop, OSError, id="symlink-loop"),
]


def check_like_open(path, error):
    expected = raised(lambda: open(path, "rb"))
    got = raised(lambda: PathSampler(path, 2.0, 5, 7))
    assert type(expected) is error  # the row itself is right
    assert type(got) is error
    assert (got.errno, got.strerror, got.filename, got.filename2) == (
        expected.errno, expected.strerror, path, None)
    assert str(got) == str(expected)


@pytest.mark.parametrize("make_path, error", OS_ERRORS)
def test_os_errors_are_those_of_open(tmp_path, make_path, error):
    check_like_open(make_path(tmp_path), error)


def test_unreadable_file_is_a_permission_error(unreadable):
    with unprivileged():
        check_like_open(unreadable, PermissionError)


# --------------------------------------------------------------------------
# The other limits, each with its exact exception
# --------------------------------------------------------------------------

@pytest.mark.parametrize("suffix", [
    pytest.param("\0", id="trailing-NUL"),
    pytest.param("\0.tsv", id="NUL-before-suffix"),
    pytest.param("/\0", id="NUL-after-slash"),
])
def test_nul_in_path(tsv, suffix):
    # The part before the NUL names a readable file: it must not be read.
    path = tsv(GOOD)
    with pytest.raises(ValueError) as info:
        PathSampler(path + suffix, 2.0, 5, 7)
    assert type(info.value) is ValueError
    assert info.value.args == ("embedded null character in data_path",)


def python_utf8_verdict(data: bytes):
    try:
        data.decode("utf-8")
    except UnicodeDecodeError as e:
        return e
    raise AssertionError("the row's bytes are valid UTF-8")


@pytest.mark.parametrize("data, line", [
    pytest.param("caf\xe9\tr\ty\n".encode("latin-1"), 1, id="latin-1-letter"),
    pytest.param(GOOD * 3 + b"y\ts\t\xff\n", 4, id="line-4"),
    pytest.param(GOOD + b"x\tr\t\xe2\x82", 2, id="truncated-at-end"),
    pytest.param(b"\xef\xbb\xbf" + GOOD + b"\xed\xa0\x80\tr\ty\n", 2, id="surrogate-after-BOM"),
    pytest.param(b"x\n\xc0\x80", 2, id="before-the-reader"),  # line 1 has 1 field
])
def test_invalid_utf8(tsv, data, line):
    python = python_utf8_verdict(data)
    path = tsv(data)
    with pytest.raises(UnicodeDecodeError) as info:
        PathSampler(path, 2.0, 5, 7)
    e = info.value
    bad = data[python.start:python.end]
    assert (e.encoding, e.object, e.start, e.end) == ("utf-8", bad, 0, len(bad))
    assert e.reason == f"{path}:{line}: {python.reason} (byte offset {python.start})"


def test_invalid_utf8_does_not_copy_the_file_into_the_exception(tsv):
    path = tsv(b"a\tb\tc\n" * 500_000 + b"\x80")
    with pytest.raises(UnicodeDecodeError) as info:
        PathSampler(path, 2.0, 5, 7)
    assert info.value.object == b"\x80"
    assert info.value.reason == f"{path}:500001: invalid start byte (byte offset 3000000)"
    assert len(str(info.value)) < 200 + len(path)


@pytest.mark.skipif(not os.path.exists("/dev/urandom"), reason="needs /dev/urandom")
def test_endless_input_stops_at_its_first_bad_byte():
    # The file is read a chunk at a time, and reading stops at the first
    # UTF-8 error: an endless device is not read to its end.
    code = ("import lorvane\n"
            "try:\n    lorvane.PathSampler('/dev/urandom', 2.0, 5, 7)\n"
            "except UnicodeDecodeError as e:\n    print(e.reason.startswith('/dev/urandom:'))\n")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert out.stdout == "True\n", out.stderr


@pytest.mark.parametrize("data, line, fields", [
    pytest.param(b"x\n", 1, 1, id="no-tab"),
    pytest.param(b"x\tr\n", 1, 2, id="one-tab"),
    pytest.param(b"\n", 1, 1, id="single-LF"),
    pytest.param(GOOD + b"\n" + GOOD, 2, 1, id="blank-line"),
    pytest.param(GOOD + b"\n", 2, 1, id="two-final-LFs"),
    pytest.param(GOOD * 1000 + b"x r y", 1001, 1, id="line-1001"),
    pytest.param(GOOD + b"x\tr\r\n", 2, 2, id="one-tab-CRLF"),
])
def test_too_few_fields(tsv, data, line, fields):
    path = tsv(data)
    with pytest.raises(ValueError) as info:
        PathSampler(path, 2.0, 5, 7)
    assert type(info.value) is ValueError
    assert info.value.args == (f"{path}:{line}: expected at least 3 tab-separated fields, found {fields}",)


MEAN_PREFIX = "mean_path_len must be a finite number greater than 0, got "


@pytest.mark.parametrize("mean", [0.0, -0.0, -1.0, -5e-324, -1e308, math.nan, -math.nan, math.inf, -math.inf],
                         ids=repr)
def test_mean_path_len_out_of_limits(tsv, mean):
    with pytest.raises(ValueError) as info:
        PathSampler(tsv(GOOD), mean, 5, 7)
    assert type(info.value) is ValueError
    (message,) = info.value.args
    assert message.startswith(MEAN_PREFIX)
    # The message names the value given.
    value = float(message[len(MEAN_PREFIX):])
    if math.isnan(mean):
        assert math.isnan(value)
    else:
        assert value == mean and math.copysign(1, value) == math.copysign(1, mean)


# --------------------------------------------------------------------------
# The limits are met in order: file, UTF-8, reader, mean
# --------------------------------------------------------------------------

@pytest.mark.parametrize("data, error, pattern", [
    pytest.param(None, FileNotFoundError, "No such file", id="file-before-mean"),
    pytest.param(b"x\tr\n\xff", UnicodeDecodeError, "invalid start byte", id="utf8-before-reader"),
    pytest.param(b"x\tr\n", ValueError, "expected at least 3", id="reader-before-mean"),
    pytest.param(b"", ValueError, "^mean_path_len", id="mean-on-empty-file"),
])
def test_limits_are_met_in_order(tsv, tmp_path, data, error, pattern):
    path = str(tmp_path / "missing.tsv") if data is None else tsv(data)
    with pytest.raises(error, match=pattern):
        PathSampler(path, math.nan, 5, 7)


def test_nul_is_met_before_the_mean(tsv):
    with pytest.raises(ValueError, match="embedded null"):
        PathSampler(tsv(GOOD) + "\0", -1.0, 5, 7)


# --------------------------------------------------------------------------
# Failed constructions release what they allocated, and never destroy a
# state that was never built
# --------------------------------------------------------------------------

def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


UNDER_ASAN = sys.platform != "win32" and hasattr(ctypes.CDLL(None), "__asan_init")
RSS_ALLOWANCE = 2 * 1024 * 1024  # the instance alone would leak 10,000 x >= 400 bytes
BLOCK_ALLOWANCE = 1000           # the instance is one interpreter block


@pytest.mark.skipif(not os.path.exists("/proc/self/statm"), reason="needs /proc/self/statm")
def test_failed_constructions_do_not_grow_memory(tsv, tmp_path):
    # 64 KiB files of distinct labels, so that a leaked text, reader output
    # or graph would add up to hundreds of MiB.
    body = b"".join(b"head%05d\trel%d\ttail%05d\n" % (i, i % 7, i) for i in range(2800))
    good, bad_utf8, bad_line = tsv(body), tsv(body + b"\xff"), tsv(body + b"x\ty\n")
    missing = str(tmp_path / "missing.tsv")
    failures = [
        lambda: PathSampler(),                                   # binding
        lambda: PathSampler(good, 2.0, 5, 7, 8),                 # binding
        lambda: PathSampler(good, "2.0", 5, 7),                  # conversion
        lambda: PathSampler(good, 2.0, 5, -1),                   # conversion
        lambda: PathSampler(missing, 2.0, 5, 7),                 # open
        lambda: PathSampler(good + "\0", 2.0, 5, 7),             # NUL
        lambda: PathSampler(bad_utf8, 2.0, 5, 7),                # UTF-8, after the read
        lambda: PathSampler(bad_line, 2.0, 5, 7),                # reader, after interning
        lambda: PathSampler(good, math.nan, 5, 7),               # mean, after the graph
    ]

    def fail(count):
        for i in range(count):
            assert raised(failures[i % len(failures)]) is not None

    fail(1000)  # warm up the allocators and the interpreter's caches
    gc.collect()
    rss, blocks = rss_bytes(), sys.getallocatedblocks()
    fail(10_000)
    gc.collect()
    # Under AddressSanitizer freed memory sits in a quarantine, so pages say
    # nothing there; LeakSanitizer checks leaks in that run instead.
    if not UNDER_ASAN:
        assert rss_bytes() - rss <= RSS_ALLOWANCE
    assert sys.getallocatedblocks() - blocks <= BLOCK_ALLOWANCE
    # The same files still construct, and the instances go cleanly.
    assert PathSampler(good, 2.0, 5, 7).data_size == 2800
