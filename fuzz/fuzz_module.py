"""Atheris target over the Python surface: fuzzed file bytes and arguments
go to lorvane.PathSampler and to the plain-Python model (tests/reference.py)
side by side; both must succeed or fail alike and give the same paths.

    PYTHONPATH=<build dir>:tests python3 fuzz/fuzz_module.py [libFuzzer flags] [corpus dirs]

Needs `pip install atheris`. Arguments of the wrong type or range are tried
too: they must raise the binding's TypeError or OverflowError, never crash.
"""

import math
import os
import sys
import tempfile

import atheris

with atheris.instrument_imports():
    import reference

import lorvane

U64_MAX = 2**64 - 1
PATH = os.path.join(tempfile.mkdtemp(prefix="lorvane-fuzz-"), "graph.tsv")

# Means where the draw changes method or the arithmetic gets extreme; with
# the unbounded max_path_len only those whose paths the model can walk in
# time, or that no memory can hold.
MEANS = [5e-324, 1e-9, 0.5, 2.0, 9.999999999999998, 10.0, 10.000000000000002, 37.5]
HUGE_MEANS = [1e19, 1e300, 1.7e308, sys.float_info.max]
BAD_MEANS = [0.0, -0.0, -1.0, -1e-300, math.nan, math.inf, -math.inf]
SEEDS = [0, 1, 7, 2**63, U64_MAX]
BAD_INTEGERS = [-1, 2**64, 2**100, 1.0, "5", None]


def outcome(call):
    """('ok', value) or the exception's comparable facts."""
    try:
        return ("ok", call())
    except UnicodeDecodeError as e:
        return (UnicodeDecodeError, e.object, e.start, e.end)
    except ValueError as e:
        text = str(e)
        # The reader's messages are the same text; the mean's are worded apart.
        return (ValueError, text if "tab-separated" in text or "embedded null" in text else "")
    except MemoryError:
        return (MemoryError,)


def test_one_input(data: bytes) -> None:
    fdp = atheris.FuzzedDataProvider(data)
    mode = fdp.ConsumeIntInRange(0, 15)
    calls = fdp.ConsumeIntInRange(1, 4)
    seed = fdp.PickValueInList(SEEDS) if mode & 1 else fdp.ConsumeIntInRange(0, U64_MAX)
    if mode & 2:
        mean = fdp.PickValueInList(BAD_MEANS)
    elif mode & 4:
        mean = fdp.ConsumeRegularFloat()
    else:
        mean = fdp.PickValueInList(MEANS + HUGE_MEANS)
    max_path_len = U64_MAX if mode & 8 else fdp.ConsumeIntInRange(0, 40)
    if max_path_len == U64_MAX and not (mean in HUGE_MEANS or 0 < mean <= 40):
        max_path_len = 40  # a path of a million edges is a minute for the model
    content = fdp.ConsumeBytes(fdp.remaining_bytes())
    with open(PATH, "wb") as f:
        f.write(content)

    if mode == 15:  # arguments of the wrong type or range
        bad = fdp.PickValueInList(BAD_INTEGERS)
        for args in [(PATH, mean, bad, seed), (PATH, mean, 5, bad), (PATH.encode(), mean, 5, seed),
                     (PATH, str(mean), 5, seed), (PATH,), (PATH, mean, 5, seed, 1)]:
            try:
                lorvane.PathSampler(*args)
            except (TypeError, OverflowError):
                continue
            raise AssertionError(f"no TypeError or OverflowError for {args!r}")
        return

    got = outcome(lambda: lorvane.PathSampler(PATH, mean, max_path_len, seed))
    want = outcome(lambda: reference.ReferenceSampler(PATH, mean, max_path_len, seed))
    if got[0] != "ok" or want[0] != "ok":
        assert got == want, (got, want)
        return
    sampler, model = got[1], want[1]
    assert sampler.data_size == model.data_size
    for _ in range(calls):
        if not model.kg.nodes:
            path = outcome(sampler.sample_path)
            assert path[0] is ValueError, path
            continue
        path, expected = outcome(sampler.sample_path), outcome(model.sample_path)
        assert path == expected, (path, expected)


def main() -> None:
    atheris.Setup(sys.argv, test_one_input)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
