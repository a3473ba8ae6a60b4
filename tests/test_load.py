"""Loading on several threads (LORVANE_THREADS), stopping a load with
Ctrl-C, and the memory a load reserves, seen through the module."""

import ctypes
import os
import signal
import subprocess
import sys
import time

import pytest

from lorvane import PathSampler

# Under AddressSanitizer every step of a load runs several times slower, so
# the time from the signal to the stop is held to a looser bound there.
UNDER_ASAN = hasattr(ctypes.CDLL(None), "__asan_init")
STOP_SECONDS = 1.0 if UNDER_ASAN else 0.25


def paths(path, n=200):
    sampler = PathSampler(path, 3.0, 12, 5)
    return sampler.data_size, [sampler.sample_path() for _ in range(n)]


def write_big(path, size):
    """A file of about `size` bytes: many distinct labels, each block of lines
    linking entities across the whole file."""
    block = "".join(f"entity{i}\trel{i % 97}\tentity{(i * 7919) % 4_000_000}\n" for i in range(100_000)).encode()
    with open(path, "wb") as f:
        for k in range(int(size // len(block)) + 1):
            f.write(block.replace(b"entity", f"e{k}x".encode()))


def big_file_of(tmp_path_factory, name, size):
    """Yields the path of a fresh file made by write_big; removes it after."""
    path = tmp_path_factory.mktemp(name) / f"{name}.tsv"
    write_big(path, size)
    yield str(path)
    path.unlink()


@pytest.fixture(scope="module")
def threaded_file(tmp_path_factory):
    """A file big enough to load on 8 threads (a thread takes 8 MiB or more)."""
    yield from big_file_of(tmp_path_factory, "threaded", 80e6)


# A small file loads on fewer threads than asked; a big one on all of them.
@pytest.mark.xdist_group("threaded-file")  # one 80 MB file, not one per worker
@pytest.mark.parametrize("threads", ["2", "3", "8", "1000"])
@pytest.mark.parametrize("graph", ["wn18rr", "threaded_file"])
def test_threads_give_the_same_object(request, monkeypatch, graph, threads):
    path = request.getfixturevalue(graph)
    monkeypatch.delenv("LORVANE_THREADS", raising=False)
    one = paths(path)
    monkeypatch.setenv("LORVANE_THREADS", threads)
    assert paths(path) == one


@pytest.mark.parametrize("value", ["", "0", "1", "-4", "two", "8x", "99999999999999999999999"])
def test_values_that_do_not_ask_for_threads_load_with_one(countries, monkeypatch, value):
    monkeypatch.setenv("LORVANE_THREADS", value)
    assert PathSampler(countries, 2.0, 10, 0).data_size > 0


# 72 MB of lines before the faults: enough for 8 threads.
@pytest.mark.parametrize("threads", ["1", "8"])
def test_errors_with_threads_are_those_of_one_thread(tsv, monkeypatch, threads):
    monkeypatch.setenv("LORVANE_THREADS", threads)
    lines = b"a\tr\tb\n" * 12_000_000
    path = tsv(lines + b"x\n" + b"a\tr\tb\n" * 10 + b"caf\xe9\n")
    with pytest.raises(UnicodeDecodeError, match=r":12000012: invalid continuation byte \(byte offset 72000065\)"):
        PathSampler(path, 2.0, 10, 0)
    path = tsv(lines + b"x\n" + b"a\tr\tb\n" * 10)
    with pytest.raises(ValueError, match=r":12000001: expected at least 3 tab-separated fields, found 1"):
        PathSampler(path, 2.0, 10, 0)


# A child loads a file and reports; Ctrl-C (SIGINT) sent once it is loading
# must stop it within a quarter of a second with KeyboardInterrupt.
CHILD = r"""
import signal, sys, time
from lorvane import PathSampler
signal.signal(signal.SIGINT, signal.default_int_handler)  # even if started with SIGINT ignored
print("loading", flush=True)
try:
    PathSampler(sys.argv[1], 2.0, 10, 0)
    print("loaded", flush=True)
except KeyboardInterrupt:
    print("interrupted", time.monotonic(), flush=True)
"""


@pytest.fixture(scope="module")
def big_file(tmp_path_factory):
    """A regular file of about 300 MB: many distinct labels, so its load takes a while."""
    yield from big_file_of(tmp_path_factory, "big", 300e6)


@pytest.mark.xdist_group("big-file")  # one 300 MB file, not one per worker
@pytest.mark.parametrize("threads", ["1", "8"])
@pytest.mark.parametrize("source, delay", [("file", 0.3), ("/dev/zero", 0.1)])
def test_ctrl_c_stops_a_load(big_file, source, delay, threads):
    path = big_file if source == "file" else source
    env = dict(os.environ, LORVANE_THREADS=threads)
    child = subprocess.Popen([sys.executable, "-c", CHILD, path], stdout=subprocess.PIPE, text=True, env=env)
    try:
        assert child.stdout.readline() == "loading\n"
        time.sleep(delay)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        word, *when = child.stdout.readline().split()
        assert word == "interrupted"
        assert float(when[0]) - sent < STOP_SECONDS
        assert child.wait(10) == 0
    finally:
        child.kill()
        child.wait()


# The lines of a file in one order and in the other take the same memory:
# reservations follow what has been read, not a guess from the first lines.
# The peaks are the process's own (VmPeak, VmHWM): getrusage's maxrss would
# start from the parent's, kept across exec.
MEASURE = r"""
import sys
from lorvane import PathSampler
def peaks():
    fields = dict(line.split(":", 1) for line in open("/proc/self/status"))
    return int(fields["VmPeak"].split()[0]), int(fields["VmHWM"].split()[0])
before = peaks()
PathSampler(sys.argv[1], 2.0, 10, 0)
after = peaks()
print(after[0] - before[0], after[1] - before[1])
"""


def test_memory_does_not_depend_on_the_order_of_lines(tsv):
    short = b"".join(b"%c\tr\t%c\n" % (97 + i % 26, 65 + i % 26) for i in range(180_000))  # six bytes a line
    long = b"".join(b"h%d\tr\t" % i + b"t" * 1000 + b"%d\n" % i for i in range(60_000))
    results = []
    for text in (short + long, long + short):
        out = subprocess.run([sys.executable, "-c", MEASURE, tsv(text)], capture_output=True, text=True, check=True)
        results.append([int(x) for x in out.stdout.split()])
    (space_a, rss_a), (space_b, rss_b) = results
    # Within a tenth and 16 MiB of each other (KiB).
    assert abs(space_a - space_b) <= 0.1 * max(space_a, space_b) + 16384, results
    assert abs(rss_a - rss_b) <= 0.1 * max(rss_a, rss_b) + 16384, results
