"""Bad input in bulk and at the extremes: memory that stays flat over
100,000 failed constructions of every kind and 1,000,000 paths, memory that
comes back when a sampler goes, many samplers and threads at once, huge
labels and lines, odd bytes, extreme arguments, and the storage limit.

tools/growth.py runs the same growth checks and prints the figures.
"""

import ctypes
import gc
import math
import os
import resource
import shutil
import subprocess
import sys
import threading

import pytest

import _lorvane_probe as probe
import lorvane
from lorvane import PathSampler
from reference import ReferenceSampler
from test_cli import find_cli
from test_load import big_file_of

U64_MAX = 2**64 - 1
MiB = 1024 * 1024

# --------------------------------------------------------------------------
# Measuring memory: resident pages, and the C heap's bytes in use (glibc's
# mallinfo2: exact for every malloc and new, whatever the pages do).
# --------------------------------------------------------------------------

_libc = ctypes.CDLL(None) if sys.platform != "win32" else None
# Under AddressSanitizer freed memory sits in a quarantine and the heap
# figures are the sanitizer's: there LeakSanitizer checks leaks instead.
UNDER_ASAN = hasattr(_libc, "__asan_init")


class _Mallinfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in (
        "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks",
        "uordblks", "fordblks", "keepcost")]


_mallinfo2 = getattr(_libc, "mallinfo2", None) if _libc else None
if _mallinfo2 is not None:
    _mallinfo2.restype = _Mallinfo2


def rss_bytes() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def heap_bytes() -> int:
    """Bytes of the C heap in use (0 where glibc's mallinfo2 is missing)."""
    if _mallinfo2 is None:
        return 0
    info = _mallinfo2()
    return info.uordblks + info.hblkhd


def memory() -> tuple[int, int]:
    gc.collect()
    return rss_bytes(), heap_bytes()


needs_proc = pytest.mark.skipif(not os.path.exists("/proc/self/statm"), reason="needs /proc/self/statm")

# Allowed growth over a whole run of 100,000 failures or 1,000,000 paths: a
# leak of 21 bytes a failure (or 3 bytes a path) shows in the resident
# pages, and of 1 byte a failure in the heap.
RSS_ALLOWANCE = 2 * MiB
HEAP_ALLOWANCE = 64 * 1024


def growth(action, count: int, warm_up: int) -> tuple[int, int]:
    """Runs action() warm_up times, then count times; returns how much the
    resident pages and the heap grew over the second run."""
    for _ in range(warm_up):
        action()
    rss, heap = memory()
    for _ in range(count):
        action()
    rss_after, heap_after = memory()
    return rss_after - rss, heap_after - heap


def assert_flat(grew: tuple[int, int]) -> None:
    if UNDER_ASAN:
        return
    rss, heap = grew
    assert rss <= RSS_ALLOWANCE, f"resident memory grew by {rss} bytes"
    assert heap <= HEAP_ALLOWANCE, f"the heap grew by {heap} bytes"


# --------------------------------------------------------------------------
# Every kind of failure, each with the exception a user sees
# --------------------------------------------------------------------------

# 4 KiB files of distinct labels: a leaked text, triples or graph per
# failure would add up to hundreds of MiB over 100,000 failures.
BODY = b"".join(b"head%03d\trel%d\ttail%03d\n" % (i, i % 7, i) for i in range(200))


def write_files(folder) -> dict:
    """The files of the failure tables, written into folder (a pathlib.Path)."""
    def write(name, data):
        path = folder / name
        path.write_bytes(data)
        return str(path)

    return {
        "good": write("good.tsv", BODY),
        "empty": write("empty.tsv", b""),
        "bad_utf8": write("latin1.tsv", BODY + "caf\xe9\tr\tb\n".encode("latin-1")),
        "blank_line": write("blank.tsv", BODY + b"\n" + BODY),
        "two_fields": write("two.tsv", BODY + b"x\ty\n"),
        "missing": str(folder / "missing.tsv"),
        "folder": str(folder),
    }


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    return write_files(tmp_path_factory.mktemp("stress"))


class Boom(Exception):
    pass


class RaisingFloat:
    def __float__(self):
        raise Boom


class IntFloat:
    def __float__(self):
        return 2  # not a float


class RaisingIndex:
    def __index__(self):
        raise Boom


class StrIndex:
    def __index__(self):
        return "5"  # not an int


class UncomparableKey:
    """A keyword that hashes as the first parameter name and fails to compare."""
    def __hash__(self):
        return hash("data_path")

    def __eq__(self, other):
        raise Boom


class UnprintableKey:
    """A keyword whose name cannot be shown in the message."""
    def __str__(self):
        raise Boom


_object_call = ctypes.pythonapi.PyObject_Call
_object_call.restype = ctypes.py_object
_object_call.argtypes = [ctypes.py_object] * 3


def call_with_keywords(func, args: tuple, kwargs: dict):
    """Calls func with kwargs as they are: a call from Python refuses keys
    that are not str before they arrive, a call from C does not."""
    return _object_call(func, args, kwargs)


# (id, how to fail given the files, exception type)
CONSTRUCTION_FAILURES = [
    ("missing-file", lambda f: PathSampler(f["missing"], 2.0, 5, 7), FileNotFoundError),
    ("directory", lambda f: PathSampler(f["folder"], 2.0, 5, 7), IsADirectoryError),
    ("nul-in-path", lambda f: PathSampler(f["good"] + "\0", 2.0, 5, 7), ValueError),
    ("invalid-utf8", lambda f: PathSampler(f["bad_utf8"], 2.0, 5, 7), UnicodeDecodeError),
    ("blank-line", lambda f: PathSampler(f["blank_line"], 2.0, 5, 7), ValueError),
    ("two-fields", lambda f: PathSampler(f["two_fields"], 2.0, 5, 7), ValueError),
    ("mean-nan", lambda f: PathSampler(f["good"], math.nan, 5, 7), ValueError),
    ("mean-zero", lambda f: PathSampler(f["good"], 0.0, 5, 7), ValueError),
    ("mean-inf", lambda f: PathSampler(f["good"], math.inf, 5, 7), ValueError),
    ("mean-negative", lambda f: PathSampler(f["good"], -2.0, 5, 7), ValueError),
    ("missing-argument", lambda f: PathSampler(f["good"], 2.0, 5), TypeError),
    ("extra-keyword", lambda f: PathSampler(f["good"], 2.0, 5, 7, seed=1), TypeError),
    ("extra-positional", lambda f: PathSampler(f["good"], 2.0, 5, 7, 8), TypeError),
    ("multiple-values", lambda f: PathSampler(f["good"], 2.0, 5, 7, data_path=f["good"]), TypeError),
    ("keyword-not-str", lambda f: call_with_keywords(PathSampler, (f["good"], 2.0, 5, 7), {1: 2}), TypeError),
    ("keyword-compare-raises",
     lambda f: call_with_keywords(PathSampler, (f["good"], 2.0, 5, 7), {UncomparableKey(): 2}), Boom),
    ("keyword-str-raises",
     lambda f: call_with_keywords(PathSampler, (f["good"], 2.0, 5, 7), {UnprintableKey(): 2}), Boom),
    ("path-not-str", lambda f: PathSampler(f["good"].encode(), 2.0, 5, 7), TypeError),
    ("mean-not-number", lambda f: PathSampler(f["good"], "2.0", 5, 7), TypeError),
    ("mean-float-raises", lambda f: PathSampler(f["good"], RaisingFloat(), 5, 7), Boom),
    ("mean-float-not-float", lambda f: PathSampler(f["good"], IntFloat(), 5, 7), TypeError),
    ("negative-max", lambda f: PathSampler(f["good"], 2.0, -1, 7), OverflowError),
    ("max-2^64", lambda f: PathSampler(f["good"], 2.0, 2**64, 7), OverflowError),
    ("max-index-raises", lambda f: PathSampler(f["good"], 2.0, RaisingIndex(), 7), Boom),
    ("max-index-not-int", lambda f: PathSampler(f["good"], 2.0, StrIndex(), 7), TypeError),
    ("negative-seed", lambda f: PathSampler(f["good"], 2.0, 5, -1), OverflowError),
    ("seed-2^64", lambda f: PathSampler(f["good"], 2.0, 5, 2**64), OverflowError),
    ("seed-index-raises", lambda f: PathSampler(f["good"], 2.0, 5, RaisingIndex()), Boom),
    ("lone-surrogate-path", lambda f: PathSampler(f["good"] + "\udc80", 2.0, 5, 7), UnicodeEncodeError),
]

# (id, sampler arguments given the files, the failing call on the sampler, exception type)
CALL_FAILURES = [
    ("empty-graph", lambda f: (f["empty"], 2.0, 5, 7), lambda s: s.sample_path(), ValueError),
    ("path-beyond-memory", lambda f: (f["good"], 1.7e308, U64_MAX, 7), lambda s: s.sample_path(), MemoryError),
    ("an-argument", lambda f: (f["good"], 2.0, 5, 7), lambda s: s.sample_path(1), TypeError),
    ("a-keyword", lambda f: (f["good"], 2.0, 5, 7), lambda s: s.sample_path(n=1), TypeError),
    ("keyword-not-str", lambda f: (f["good"], 2.0, 5, 7),
     lambda s: call_with_keywords(s.sample_path, (), {1: 2}), TypeError),
]


def failing(call, error):
    def action():
        try:
            call()
        except error:
            return
        raise AssertionError(f"no {error.__name__}")
    return action


# Under the sanitizers the figures are not asserted (see UNDER_ASAN) and a
# tenth of the runs is enough for LeakSanitizer and the error paths.
FAILURES, PATHS = (10_000, 100_000) if UNDER_ASAN else (100_000, 1_000_000)


@needs_proc
@pytest.mark.parametrize("fail, error", [pytest.param(fail, error, id=name)
                                         for name, fail, error in CONSTRUCTION_FAILURES])
def test_100000_failed_constructions_leave_memory_flat(files, fail, error):
    # A reference kept to an argument grows no memory: the paths' counts show it.
    references = [sys.getrefcount(path) for path in files.values()]
    assert_flat(growth(failing(lambda: fail(files), error), FAILURES, warm_up=2_000))
    assert [sys.getrefcount(path) for path in files.values()] == references


@needs_proc
@pytest.mark.parametrize("args, call, error", [pytest.param(args, call, error, id=name)
                                               for name, args, call, error in CALL_FAILURES])
def test_100000_failed_calls_leave_memory_flat(files, args, call, error):
    sampler = PathSampler(*args(files))
    references = sys.getrefcount(sampler)
    assert_flat(growth(failing(lambda: call(sampler), error), FAILURES, warm_up=2_000))
    assert sys.getrefcount(sampler) == references


@needs_proc
def test_1000000_paths_leave_memory_flat(countries):
    sampler = PathSampler(countries, 3.0, 20, 7)
    assert_flat(growth(sampler.sample_path, PATHS, warm_up=20_000))


@needs_proc
@pytest.mark.parametrize("fixture", ["countries", "wn18rr"])
def test_a_deleted_sampler_gives_back_all_its_memory(request, fixture):
    path = request.getfixturevalue(fixture)

    def build_use_drop():
        sampler = PathSampler(path, 2.0, 10, 3)
        for _ in range(100):
            sampler.sample_path()
        del sampler

    rss, heap = growth(build_use_drop, 50, warm_up=3)
    if not UNDER_ASAN:
        assert heap <= 4096, f"the heap grew by {heap} bytes"
        assert rss <= RSS_ALLOWANCE, f"resident memory grew by {rss} bytes"


# --------------------------------------------------------------------------
# Many samplers, many threads
# --------------------------------------------------------------------------

def first_paths(path, random_state, count, mean=2.0, max_path_len=10):
    sampler = PathSampler(path, mean, max_path_len, random_state)
    return [sampler.sample_path() for _ in range(count)]


def test_1000_live_samplers_are_independent(countries):
    _, heap = memory()
    samplers = [PathSampler(countries, 2.0, 10, seed) for seed in range(1000)]
    # Round robin: every sampler draws from its own stream only.
    got = [[] for _ in samplers]
    for _ in range(3):
        for seed, sampler in enumerate(samplers):
            got[seed].append(sampler.sample_path())
    for seed in (0, 1, 500, 998, 999):
        assert got[seed] == first_paths(countries, seed, 3), f"seed {seed}"
    assert len({str(paths) for paths in got}) > 990
    del samplers, sampler
    if not UNDER_ASAN and heap:
        assert memory()[1] - heap <= 64 * 1024


@pytest.fixture
def fast_switching():
    """Makes the interpreter switch threads as often as it can."""
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(interval)


THREADS, CALLS = 8, 1500


def run_threads(target):
    barrier = threading.Barrier(THREADS)
    errors = []

    def run(index):
        try:
            barrier.wait()
            target(index)
        except BaseException as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=run, args=(i,)) for i in range(THREADS)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert not errors, errors


def test_threads_with_their_own_samplers_get_their_own_sequences(countries, fast_switching):
    results = [None] * THREADS

    def work(index):
        sampler = PathSampler(countries, 2.0, 10, 100 + index)
        results[index] = [sampler.sample_path() for _ in range(CALLS)]

    run_threads(work)
    for index, paths in enumerate(results):
        assert paths == first_paths(countries, 100 + index, CALLS), f"thread {index}"


def test_threads_sharing_a_sampler_split_its_one_sequence(countries, fast_switching):
    # Each call is whole under the interpreter's lock, so the threads get the
    # single-threaded sequence between them, each path exactly once.
    shared = PathSampler(countries, 2.0, 10, 7)
    results = [None] * THREADS

    def work(index):
        results[index] = [shared.sample_path() for _ in range(CALLS)]

    run_threads(work)
    got = sorted(map(tuple, (path for paths in results for path in paths)))
    want = sorted(map(tuple, first_paths(countries, 7, THREADS * CALLS)))
    assert got == want


# --------------------------------------------------------------------------
# Huge and odd content
# --------------------------------------------------------------------------

@pytest.mark.parametrize("unit", [pytest.param(b"A", id="ascii"), pytest.param("é".encode(), id="utf8")])
def test_a_100_mb_label_comes_back_whole(tmp_path, unit):
    label = unit * (100 * MiB // len(unit))
    path = tmp_path / "huge.tsv"
    path.write_bytes(label + b"\tr\t" + label + b"\n")  # a self-loop on the huge node
    sampler = PathSampler(str(path), 0.5, 1, 7)
    del label
    text = unit.decode() * (100 * MiB // len(unit))
    assert sampler.data_size == 1
    for _ in range(3):
        start, step, end = sampler.sample_path()
        assert start == text and end == text
        assert step in ("r::-->", "r::<--")


def test_a_line_of_a_million_fields(tsv):
    path = tsv(b"h\tr\tt" + b"\tx" * 999_997 + b"\nt\ts\th\n")
    sampler, model = PathSampler(path, 3.0, 8, 7), ReferenceSampler(path, 3.0, 8, 7)
    assert sampler.data_size == 2
    for _ in range(20):
        assert sampler.sample_path() == model.sample_path()


# Content whose labels are empty, hold NUL bytes (valid UTF-8, so an ordinary
# label byte that comes back unchanged) or differ by a single byte.
def near_labels() -> bytes:
    """Labels of every length to 130 that share their bytes but the length
    or one byte (in 41-, 64-, 65- and 128-byte labels, at every position),
    chained so that a wrong match changes the paths."""
    labels = [b"x" * n for n in range(131)]
    labels += [b"x" * i + b"y" + b"x" * (n - 1 - i) for n in (41, 64, 65, 128) for i in range(n)]
    return b"".join(b"%s\tr%d\t%s\n" % (a, i % 3, b) for i, (a, b) in enumerate(zip(labels, labels[1:])))


ODD_CONTENT = [
    pytest.param(near_labels(), id="labels-one-byte-apart"),
    pytest.param(b"\t\t\n" * 1000 + b"\t\t\t\t\n", id="only-tabs-and-LFs"),
    pytest.param(b"\t\t\r\n\t\t\t\r\n", id="only-tabs-and-CRLFs"),
    pytest.param(b"a\0b\tr\0\t\0\n\0\t\0r\ta\0b\n\0\0\t\0\t\0\0\n", id="NUL-in-ASCII-labels"),
    pytest.param("\0é\t\0λ\0\t東\0京\n東\0京\tρ\0\t\0é\n".encode(), id="NUL-in-UTF-8-labels"),
]


@pytest.mark.parametrize("content", ODD_CONTENT)
def test_odd_labels_come_back_unchanged(tsv, content):
    path = tsv(content)
    sampler, model = PathSampler(path, 4.0, 12, 3), ReferenceSampler(path, 4.0, 12, 3)
    assert sampler.data_size == model.data_size
    for _ in range(50):
        assert sampler.sample_path() == model.sample_path()


@pytest.mark.parametrize("content, error", [
    pytest.param(b"\t\n\t\t\n", "1: expected at least 3 tab-separated fields, found 2", id="tabs-too-few"),
    pytest.param(b"\n\n\n", "1: expected at least 3 tab-separated fields, found 1", id="only-LFs"),
])
def test_tabs_and_line_feeds_that_are_not_triples(tsv, content, error):
    path = tsv(content)
    with pytest.raises(ValueError) as info:
        PathSampler(path, 2.0, 5, 7)
    assert str(info.value) == f"{path}:{error}"


def test_a_binary_file_passed_by_mistake():
    # The compiled module itself: refused at its first non-UTF-8 byte, with
    # only that byte in the exception.
    path = lorvane.__file__
    with open(path, "rb") as f:
        data = f.read()
    with pytest.raises(UnicodeDecodeError) as python:
        data.decode("utf-8")
    with pytest.raises(UnicodeDecodeError) as info:
        PathSampler(path, 2.0, 5, 7)
    start, end = python.value.start, python.value.end
    line = data.count(b"\n", 0, start) + 1
    assert info.value.object == data[start:end]
    assert info.value.reason == f"{path}:{line}: {python.value.reason} (byte offset {start})"


# --------------------------------------------------------------------------
# Extreme arguments
# --------------------------------------------------------------------------

def outcomes(sampler, count):
    """The paths, or the exception types, of count calls."""
    result = []
    for _ in range(count):
        try:
            result.append(sampler.sample_path())
        except MemoryError as e:
            result.append(type(e))
    return result


@pytest.mark.parametrize("random_state", [0, U64_MAX], ids=["seed0", "seed2^64-1"])
@pytest.mark.parametrize("max_path_len", [0, U64_MAX], ids=["max0", "max2^64-1"])
@pytest.mark.parametrize("mean", [5e-324, 1.7e308], ids=["mean5e-324", "mean1.7e308"])
def test_extreme_arguments_match_the_model(tsv, mean, max_path_len, random_state):
    path = tsv(b"a\tr\tb\nb\ts\tc\nc\tt\ta\na\tu\ta\n")
    sampler = PathSampler(path, mean, max_path_len, random_state)
    model = ReferenceSampler(path, mean, max_path_len, random_state)
    got = outcomes(sampler, 10)
    assert got == outcomes(model, 10)
    if mean > 1 and max_path_len == U64_MAX:
        assert got == [MemoryError] * 10
    else:
        assert all(len(p) == min(max_path_len, 1) + 2 for p in got)


# --------------------------------------------------------------------------
# The storage limit: more triples than the ids hold is an error, shown here
# with a small limit (the real one is 2^31 - 1 triples).
# --------------------------------------------------------------------------

@pytest.mark.parametrize("text, limit, triples", [
    pytest.param(b"", 0, 0, id="empty-at-0"),
    pytest.param(b"a\tr\tb\n" * 3, 3, 3, id="at-the-limit"),
    pytest.param(b"a\tr\tb\n" * 2 + b"a\tr\tb", 3, 3, id="at-the-limit-no-final-LF"),
    pytest.param(b"a\tr\tb\n" * 4, 3, None, id="one-over"),
    pytest.param(b"a\tr\tb\n" * 3 + b"a\tr\tb", 3, None, id="one-over-no-final-LF"),
    pytest.param(b"\n" * 4, 3, None, id="blank-lines-over"),
    pytest.param(b"a\tr\tb\n", 0, None, id="any-at-0"),
])
def test_more_triples_than_the_limit_is_a_clear_error(text, limit, triples):
    if triples is None:
        with pytest.raises(ValueError) as info:
            probe.read_triples(text, 0, limit)
        assert str(info.value) == f"<text>: more than {limit} lines; a graph holds at most {limit} triples"
    else:
        assert len(probe.read_triples(text, 0, limit)[2]) == triples


# --------------------------------------------------------------------------
# Found by the sanitizer run: the mean's message read its exponent past the
# end of the digits that std::to_chars wrote (it writes no NUL), so stray
# stack bytes could change the notation. Means on both sides of repr()'s
# switch between fixed and scientific notation.
# --------------------------------------------------------------------------

@pytest.mark.parametrize("mean", [-1e16, -1e15, -123.456, -1e-4, -1e-5, -5e-324, -1.7976931348623157e308, -0.0],
                         ids=repr)
def test_the_mean_in_its_message_is_written_as_python_writes_it(tsv, mean):
    message = f"mean_path_len must be a finite number greater than 0, got {mean!r}"
    assert probe.mean_message(mean) == message  # on a stack full of digits
    with pytest.raises(ValueError) as info:
        PathSampler(tsv(b"a\tr\tb\n"), mean, 5, 7)
    assert str(info.value) == message


# --------------------------------------------------------------------------
# Memory and threads that run out. Under a limit on address space the
# module raises MemoryError and the tool says "out of memory" (exit 1), or
# they succeed: never an abort, on any thread count. A new thread's first
# exception needed per-thread storage of the C++ runtime, made on first
# use, and the process ended when that could not be made. A thread that
# cannot be started is no error: the others do its work, with the same
# result.
# --------------------------------------------------------------------------

@pytest.fixture(scope="module")
def million_lines(tmp_path_factory):
    """A file of a million lines (25.5 MB: a load on 3 threads)."""
    yield from big_file_of(tmp_path_factory, "million", 30e6)


# A child sets the limit once the module is imported (the interpreter itself
# needs some), loads, and lifts the limit (only the soft one was lowered)
# before it reports.
LIMITED_LOAD = r"""
import resource, sys
from lorvane import PathSampler
resource.setrlimit(resource.RLIMIT_AS, (int(sys.argv[2]) << 20, resource.RLIM_INFINITY))
try:
    sampler = PathSampler(sys.argv[1], 2.0, 10, 0)
    result = "loaded"
except MemoryError:
    result = "MemoryError"
resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
print(result)
"""

# MiB: steps of 17 up to 400 (where loads begin to succeed), then wider.
LIMITS = [*range(20, 400, 17), 512, 1024]


def limited(mebibytes):
    return lambda: resource.setrlimit(resource.RLIMIT_AS, (mebibytes << 20, mebibytes << 20))


@pytest.mark.skipif(not sys.platform.startswith("linux") or UNDER_ASAN,
                    reason="address-space limits as Linux counts them; the sanitizers reserve terabytes")
@pytest.mark.parametrize("threads", [1, 3, 8])
@pytest.mark.parametrize("front", ["module", "tool"])
def test_memory_limits_give_memory_errors_never_an_abort(million_lines, front, threads):
    outcomes = set()
    for mebibytes in LIMITS:
        if front == "module":
            run = subprocess.run([sys.executable, "-c", LIMITED_LOAD, million_lines, str(mebibytes)],
                                 capture_output=True, text=True, env=dict(os.environ, LORVANE_THREADS=str(threads)))
            assert (run.returncode, run.stderr) == (0, ""), (mebibytes, run.stderr)
            assert run.stdout in ("loaded\n", "MemoryError\n"), (mebibytes, run.stdout)
            outcomes.add(run.stdout)
        else:
            run = subprocess.run([find_cli(), "sample", million_lines, "-n", "20000", "--threads", str(threads),
                                  "-o", os.devnull], capture_output=True, text=True, preexec_fn=limited(mebibytes))
            assert (run.returncode, run.stderr) in ((0, ""), (1, "lorvane: out of memory\n")), (mebibytes, run)
            outcomes.add(run.returncode)
    assert len(outcomes) == 2  # the sweep reaches both


# pthread_create fails with EAGAIN after the first $LORVANE_TEST_THREADS
# calls, as it does when the system has no room for another thread.
FAILING_THREADS_C = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdlib.h>

static int calls;

int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*run)(void*), void* arg) {
  const char* allowed = getenv("LORVANE_TEST_THREADS");
  if (allowed && __atomic_fetch_add(&calls, 1, __ATOMIC_SEQ_CST) >= atoi(allowed)) return EAGAIN;
  int (*real)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*) = dlsym(RTLD_NEXT, "pthread_create");
  return real(thread, attr, run, arg);
}
"""


@pytest.fixture(scope="module")
def failing_threads(tmp_path_factory):
    compiler = shutil.which("cc") or shutil.which("gcc") or shutil.which("clang")
    if compiler is None or not sys.platform.startswith("linux") or UNDER_ASAN:
        pytest.skip("needs a C compiler and LD_PRELOAD (not under the sanitizers' preload)")
    folder = tmp_path_factory.mktemp("shim")
    (folder / "failing_threads.c").write_text(FAILING_THREADS_C)
    library = folder / "failing_threads.so"
    subprocess.run([compiler, "-shared", "-fPIC", "-o", library, folder / "failing_threads.c", "-ldl"], check=True)
    return str(library)


SAMPLE_PATHS = r"""
import sys
from lorvane import PathSampler
sampler = PathSampler(sys.argv[1], 2.0, 10, 0)
print(sampler.data_size, [sampler.sample_path() for _ in range(200)])
"""


@pytest.mark.parametrize("started", [0, 1, 2, 5])
@pytest.mark.parametrize("front", ["module", "tool"])
def test_threads_that_cannot_start_leave_the_work_to_the_others(million_lines, failing_threads, front, started):
    if front == "module":
        def run(env):
            return subprocess.run([sys.executable, "-c", SAMPLE_PATHS, million_lines], capture_output=True,
                                  env={**os.environ, "LORVANE_THREADS": "8", **env})
    else:
        def run(env):
            return subprocess.run([find_cli(), "sample", million_lines, "-n", "30000", "--threads", "8"],
                                  capture_output=True, env={**os.environ, **env})
    normal = run({})
    failing = run({"LD_PRELOAD": failing_threads, "LORVANE_TEST_THREADS": str(started)})
    assert (failing.returncode, failing.stderr) == (0, b""), failing.stderr
    assert failing.stdout == normal.stdout
