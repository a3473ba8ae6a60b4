"""The module and the class, construction and its state:
import, the type's fields and flags, the member table, argument binding and
conversion, data_size, and the seed and generator against RFC 8439."""

import importlib
import importlib.util
import os
import pathlib
import struct
import subprocess
import sys
import weakref

import pytest

import _lorvane_probe as probe
import lorvane
from lorvane import PathSampler
from reference import CHACHA_CONSTANTS, ChaCha20Rng
from test_reference import RFC_VECTORS, ZERO_KEY_BLOCK_0, ZERO_KEY_BLOCK_1

U64_MAX = 2**64 - 1

# --------------------------------------------------------------------------
# The module
# --------------------------------------------------------------------------

# What every module object carries besides what lorvane itself sets.
MODULE_MACHINERY = {"__name__", "__loader__", "__package__", "__spec__", "__file__"}


def test_module_attributes_are_exactly_doc_all_and_the_class():
    assert lorvane.__name__ == "lorvane"
    assert lorvane.__doc__ == ""
    assert type(lorvane.__all__) is list
    assert lorvane.__all__ == ["__doc__", "PathSampler"]
    assert lorvane.PathSampler is PathSampler
    assert set(vars(lorvane)) - MODULE_MACHINERY == {"__doc__", "__all__", "PathSampler"}
    assert not hasattr(lorvane, "__path__")  # the extension itself, not a package


def test_star_import_brings_doc_and_the_class():
    namespace = {}
    exec("from lorvane import *", namespace)
    assert namespace["__doc__"] == ""
    assert namespace["PathSampler"] is PathSampler


def test_reimport_gives_a_new_module_with_the_same_type(monkeypatch):
    monkeypatch.delitem(sys.modules, "lorvane")  # restored after the test
    again = importlib.import_module("lorvane")
    assert again is not lorvane
    assert again.PathSampler is PathSampler
    assert again.__doc__ == "" and again.__all__ == ["__doc__", "PathSampler"]


# --------------------------------------------------------------------------
# Sub-interpreters: an import there gives a working module or a clean
# ImportError, never a hang. Each case runs in a process of its own with a
# time limit, so that a hang fails the case and not the suite.
# --------------------------------------------------------------------------

# Run in each interpreter of a case: one line with the first paths of a
# sampler, or the ImportError.
SAMPLE_CODE = """
try:
    import lorvane
except ImportError as e:
    print("ImportError", e, flush=True)
else:
    s = lorvane.PathSampler({path!r}, 2.0, 5, 7)
    print("paths", s.data_size, [s.sample_path() for _ in range(3)], flush=True)
"""

# argv: runner, data path, then the interpreters in order ("main" or "sub").
DRIVER = """
import sys

runner, path, *order = sys.argv[1:]
code = SAMPLE_CODE.format(path=path)


def run_testcapi():
    import _testcapi
    if _testcapi.run_in_subinterp(code) != 0:
        print("sub-interpreter failed", flush=True)


def run_stdlib():
    try:
        from concurrent import interpreters  # 3.14 on
    except ImportError:
        interpreters = None
    if interpreters is not None:
        interp = interpreters.create()
        try:
            interp.exec(code)
        finally:
            interp.close()
        return
    try:
        import _interpreters as low  # 3.13
    except ImportError:
        import _xxsubinterpreters as low  # 3.11, 3.12
    interp = low.create()
    try:
        if low.run_string(interp, code) is not None:
            print("sub-interpreter failed", flush=True)
    finally:
        low.destroy(interp)


for where in order:
    if where == "main":
        exec(code)
    else:
        {"testcapi": run_testcapi, "stdlib": run_stdlib}[runner]()
"""


def stdlib_interpreters_available() -> bool:
    return any(importlib.util.find_spec(name)
               for name in ("concurrent.interpreters", "_interpreters", "_xxsubinterpreters"))


@pytest.mark.parametrize("runner", [
    pytest.param("testcapi", id="testcapi",
                 marks=pytest.mark.skipif(importlib.util.find_spec("_testcapi") is None,
                                          reason="needs _testcapi")),
    pytest.param("stdlib", id="stdlib",
                 marks=pytest.mark.skipif(not stdlib_interpreters_available(),
                                          reason="no sub-interpreter module")),
])
@pytest.mark.parametrize("order", [
    pytest.param(["sub"], id="sub-only"),
    pytest.param(["sub", "main"], id="sub-then-main"),
    pytest.param(["main", "sub"], id="main-then-sub"),
    pytest.param(["sub", "sub", "main"], id="two-subs-then-main"),
])
def test_import_in_a_sub_interpreter_works_or_fails_cleanly(countries, runner, order):
    sampler = PathSampler(countries, 2.0, 5, 7)
    expected = f"paths {sampler.data_size} {[sampler.sample_path() for _ in range(3)]}"
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(filter(None, [
        str(pathlib.Path(lorvane.__file__).parent), os.environ.get("PYTHONPATH")]))}
    script = f"SAMPLE_CODE = {SAMPLE_CODE!r}\n{DRIVER}"
    try:
        done = subprocess.run([sys.executable, "-c", script, runner, countries, *order],
                              capture_output=True, text=True, timeout=30, env=env)
    except subprocess.TimeoutExpired:
        pytest.fail(f"import in a sub-interpreter ({runner}, {order}) hangs")
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert len(lines) == len(order), done.stdout + done.stderr
    # Python 3.12 on makes the standard library's interpreters isolated by
    # default; the interpreter itself refuses a single-phase module there.
    may_refuse = runner == "stdlib" and sys.version_info >= (3, 12)
    for where, line in zip(order, lines):
        if where == "sub" and may_refuse and line.startswith("ImportError"):
            continue
        assert line == expected, f"{where}: {done.stderr}"


# --------------------------------------------------------------------------
# The type object
# --------------------------------------------------------------------------

READY = 1 << 12
# Flags the interpreter itself may add to a readied static type, by version:
# READY, IMMUTABLETYPE (3.10+), the version-tag bits, and the old value of
# Py_TPFLAGS_DEFAULT (HAVE_VERSION_TAG, 0x40000) from headers before 3.11.
INTERPRETER_FLAGS = READY | (1 << 8) | (1 << 18) | (1 << 19)
BASETYPE, HEAPTYPE, HAVE_GC = 1 << 10, 1 << 9, 1 << 14


def test_type_name_doc_base_and_layout():
    assert PathSampler.__name__ == PathSampler.__qualname__ == "PathSampler"
    assert PathSampler.__module__ == "builtins"  # no module prefix in tp_name
    assert repr(PathSampler) == "<class 'PathSampler'>"
    assert PathSampler.__doc__ is None
    assert PathSampler.__bases__ == (object,)
    assert PathSampler.__mro__ == (PathSampler, object)
    assert PathSampler.__basicsize__ > object.__basicsize__  # the state is inline
    assert PathSampler.__itemsize__ == 0
    assert PathSampler.__dictoffset__ == 0
    assert PathSampler.__weakrefoffset__ == 0
    assert PathSampler.__init__ is object.__init__  # tp_init inherited


def test_type_flags_are_the_default_only():
    flags = PathSampler.__flags__
    assert flags & READY
    assert flags & ~INTERPRETER_FLAGS == 0, hex(flags)
    assert not flags & (BASETYPE | HEAPTYPE | HAVE_GC)


def test_member_table_is_new_data_size_and_sample_path():
    # Any protocol slot (number, sequence, mapping, async, call, init, repr...)
    # would show up here as a slot wrapper.
    assert set(vars(PathSampler)) == {"__new__", "__doc__", "data_size", "sample_path"}
    data_size = vars(PathSampler)["data_size"]
    assert type(data_size).__name__ == "getset_descriptor"
    assert data_size.__doc__ == ""
    assert type(vars(PathSampler)["sample_path"]).__name__ == "method_descriptor"


def test_type_is_not_subclassable():
    with pytest.raises(TypeError, match="not an acceptable base type"):
        type("Sub", (PathSampler,), {})


def test_instance_has_no_dict_no_weakref_no_gc(countries):
    import gc

    sampler = PathSampler(countries, 2.0, 5, 7)
    assert type(sampler) is PathSampler
    assert not hasattr(sampler, "__dict__")
    assert not gc.is_tracked(sampler)
    assert not callable(sampler)
    with pytest.raises(AttributeError):
        sampler.other = 1
    with pytest.raises(TypeError):
        weakref.ref(sampler)
    with pytest.raises(TypeError):
        memoryview(sampler)


# --------------------------------------------------------------------------
# data_size
# --------------------------------------------------------------------------

def test_data_size_is_a_read_only_int(countries):
    sampler = PathSampler(countries, 2.0, 5, 7)
    assert type(sampler.data_size) is int
    assert sampler.data_size == 1111
    with pytest.raises(AttributeError):
        sampler.data_size = 3
    with pytest.raises(AttributeError):
        del sampler.data_size
    with pytest.raises(TypeError, match="'int' object is not callable"):
        sampler.data_size()
    assert sampler.data_size == 1111


@pytest.mark.parametrize("fixture, triples", [("countries", 1111), ("wn18rr", 86835)])
def test_data_size_of_the_bundled_files(request, fixture, triples):
    assert PathSampler(request.getfixturevalue(fixture), 2.0, 5, 7).data_size == triples


def test_duplicates_count_and_an_empty_file_is_a_graph(tsv):
    assert PathSampler(tsv(b"a\tr\tb\n" * 3 + b"b\ts\tc\n"), 1.0, 1, 0).data_size == 4
    assert PathSampler(tsv(b""), 1.0, 1, 0).data_size == 0


def test_the_file_is_read_once(tsv):
    path = tsv(b"a\tr\tb\n")
    sampler = PathSampler(path, 1.0, 3, 1)
    pathlib.Path(path).write_bytes(b"x\ty\tz\n" * 10)
    assert sampler.data_size == 1
    os.remove(path)
    assert sampler.data_size == 1
    assert sampler.sample_path()[0] in ("a", "b")


def test_relative_path_is_resolved_against_the_working_directory(tsv, tmp_path, monkeypatch):
    tsv(b"a\tr\tb\nb\tr\tc\n", name="relat\u00efve graph.tsv")
    monkeypatch.chdir(tmp_path)
    assert PathSampler("relat\u00efve graph.tsv", 1.0, 1, 0).data_size == 2


# --------------------------------------------------------------------------
# Arguments: binding (the four messages, word for word), then conversion in
# parameter order with its exact exceptions. "F" stands for a valid file.
# --------------------------------------------------------------------------

class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class Float:
    def __float__(self):
        return 2.0


class Boom(Exception):
    pass


class RaisingIndex:
    def __index__(self):
        raise Boom


class RaisingFloat:
    def __float__(self):
        raise Boom


class Str(str):
    pass


NEW = "PathSampler.__new__()"
MISSING = NEW + " missing required positional argument: "
NOT_REAL = "must be real number, not "
ANY = None  # the exception's type is checked, its message is the interpreter's

# (positional, keywords, exception type, exception args)
ARGUMENT_ERRORS = [
    # Binding.
    pytest.param((), {}, TypeError, (MISSING + "data_path",), id="no-arguments"),
    pytest.param(("F", 2.0, 5), {}, TypeError, (MISSING + "random_state",), id="three-positional"),
    pytest.param(("F",), {"random_state": 7}, TypeError, (MISSING + "mean_path_len",),
                 id="gap-before-keyword"),
    pytest.param(("F", 2.0, 5, 7, 8), {}, TypeError,
                 (NEW + " takes at most 4 positional arguments (5 given)",), id="five-positional"),
    pytest.param(("F", 2.0, 5, 7, 8, 9), {}, TypeError,
                 (NEW + " takes at most 4 positional arguments (6 given)",), id="six-positional"),
    pytest.param(("F", 2.0, 5, 7), {"data_path": "F"}, TypeError,
                 (NEW + " got multiple values for argument: data_path",), id="duplicate-first"),
    pytest.param(("F", 2.0), {"max_path_len": 5, "mean_path_len": 2.0}, TypeError,
                 (NEW + " got multiple values for argument: mean_path_len",), id="duplicate-second"),
    pytest.param(("F", 2.0, 5, 7), {"verbose": True}, TypeError,
                 (NEW + " got an unexpected keyword argument: verbose",), id="unexpected"),
    pytest.param(("F", 2.0, 5, 7), {"zz": 1, "aa": 2}, TypeError,
                 (NEW + " got an unexpected keyword argument: zz",), id="first-unexpected-in-call-order"),
    pytest.param((), {"verbose": True}, TypeError, (MISSING + "data_path",),
                 id="missing-before-unexpected"),
    pytest.param(("F", 2.0, 5, 7, 8), {"verbose": True}, TypeError,
                 (NEW + " got an unexpected keyword argument: verbose",), id="unexpected-before-too-many"),
    pytest.param(("F", 2.0, 5, 7, 8), {"data_path": "F"}, TypeError,
                 (NEW + " got multiple values for argument: data_path",), id="duplicate-before-too-many"),
    pytest.param((1, "x", -1), {}, TypeError, (MISSING + "random_state",), id="binding-before-conversion"),
    # Conversion of each parameter.
    pytest.param((1, 2.0, 5, 7), {}, TypeError, (), id="path-int"),
    pytest.param((b"F", 2.0, 5, 7), {}, TypeError, (), id="path-bytes"),
    pytest.param((pathlib.Path("F"), 2.0, 5, 7), {}, TypeError, (), id="path-pathlib"),
    pytest.param(("\ud800.tsv", 2.0, 5, 7), {}, UnicodeEncodeError, ANY, id="path-lone-surrogate"),
    pytest.param(("F", "2.0", 5, 7), {}, TypeError, (NOT_REAL + "str",), id="mean-str"),
    pytest.param(("F", None, 5, 7), {}, TypeError, (NOT_REAL + "NoneType",), id="mean-none"),
    pytest.param(("F", RaisingFloat(), 5, 7), {}, Boom, (), id="mean-raising-float"),
    pytest.param(("F", 2.0, 5.0, 7), {}, TypeError, ANY, id="max-float"),
    pytest.param(("F", 2.0, "5", 7), {}, TypeError, ANY, id="max-str"),
    pytest.param(("F", 2.0, -1, 7), {}, OverflowError, ANY, id="max-negative"),
    pytest.param(("F", 2.0, 2**64, 7), {}, OverflowError, ANY, id="max-2^64"),
    pytest.param(("F", 2.0, RaisingIndex(), 7), {}, Boom, (), id="max-raising-index"),
    pytest.param(("F", 2.0, 5, 7.0), {}, TypeError, ANY, id="state-float"),
    pytest.param(("F", 2.0, 5, -1), {}, OverflowError, ANY, id="state-negative"),
    pytest.param(("F", 2.0, 5, 2**64), {}, OverflowError, ANY, id="state-2^64"),
    pytest.param(("F", 2.0, 5, Index(-5)), {}, OverflowError, ANY, id="state-negative-index"),
    # Conversion goes in parameter order and stops at the first failure.
    pytest.param((1, "x", -1, 5.0), {}, TypeError, (), id="order-path-first"),
    pytest.param(("F", "x", -1, 5.0), {}, TypeError, (NOT_REAL + "str",), id="order-mean-second"),
    pytest.param(("F", 2.0, -1, 5.0), {}, OverflowError, ANY, id="order-max-third"),
    pytest.param(("F", 2.0, 5, RaisingIndex()), {}, Boom, (), id="order-state-last"),
    pytest.param((), {"random_state": 5.0, "max_path_len": -1, "data_path": "F"}, TypeError,
                 (MISSING + "mean_path_len",), id="keyword-order-irrelevant"),
    # Conversion comes before the file is opened.
    pytest.param(("/nonexistent/graph.tsv", "x", 5, 7), {}, TypeError, (NOT_REAL + "str",),
                 id="conversion-before-file"),
]


def with_file(values, path):
    """Puts the path in place of the placeholder "F" (of the same str type)."""
    return type(values)(type(v)(path) if isinstance(v, str) and v == "F" else v for v in values)


@pytest.mark.parametrize("args, kwargs, error, error_args", ARGUMENT_ERRORS)
def test_argument_errors(countries, args, kwargs, error, error_args):
    kwargs = dict(zip(kwargs, with_file(list(kwargs.values()), countries)))
    with pytest.raises(error) as info:
        PathSampler(*with_file(args, countries), **kwargs)
    assert type(info.value) is error
    if error_args is not ANY:
        assert info.value.args == error_args


@pytest.mark.parametrize("positional, keywords", [
    pytest.param(0, ["data_path", "mean_path_len", "max_path_len", "random_state"], id="all-keywords"),
    pytest.param(0, ["random_state", "max_path_len", "mean_path_len", "data_path"], id="keywords-reversed"),
    pytest.param(1, ["random_state", "mean_path_len", "max_path_len"], id="one-positional"),
    pytest.param(3, ["random_state"], id="three-positional"),
])
def test_keywords_construct_like_positional_values(countries, positional, keywords):
    values = {"data_path": countries, "mean_path_len": 2.0, "max_path_len": 5, "random_state": 7}
    args = [values[name] for name in list(values)[:positional]]
    sampler = PathSampler(*args, **{name: values[name] for name in keywords})
    expected = PathSampler(countries, 2.0, 5, 7)
    assert sampler.data_size == expected.data_size
    assert [sampler.sample_path() for _ in range(20)] == [expected.sample_path() for _ in range(20)]


# Accepted values, each compared with the plain value it stands for.
CONVERSIONS = [
    pytest.param((Str("F"), 2.0, 5, 7), ("F", 2.0, 5, 7), id="path-str-subclass"),
    pytest.param(("F", 2, 5, 7), ("F", 2.0, 5, 7), id="mean-int"),
    pytest.param(("F", True, 5, 7), ("F", 1.0, 5, 7), id="mean-bool"),
    pytest.param(("F", Float(), 5, 7), ("F", 2.0, 5, 7), id="mean-__float__"),
    pytest.param(("F", 2.0, True, 7), ("F", 2.0, 1, 7), id="max-bool"),
    pytest.param(("F", 2.0, Index(5), 7), ("F", 2.0, 5, 7), id="max-__index__"),
    pytest.param(("F", 2.0, U64_MAX, 7), ("F", 2.0, U64_MAX, 7), id="max-2^64-1"),
    pytest.param(("F", 2.0, 0, 7), ("F", 2.0, 0, 7), id="max-0"),
    pytest.param(("F", 2.0, 5, True), ("F", 2.0, 5, 1), id="state-bool"),
    pytest.param(("F", 2.0, 5, Index(2**56)), ("F", 2.0, 5, 2**56), id="state-__index__"),
    pytest.param(("F", 2.0, 5, U64_MAX), ("F", 2.0, 5, U64_MAX), id="state-2^64-1"),
    pytest.param(("F", 2.0, 5, 0), ("F", 2.0, 5, 0), id="state-0"),
    pytest.param(("F", 5e-324, 5, 7), ("F", 5e-324, 5, 7), id="mean-smallest-positive"),
    pytest.param(("F", 1e308, 3, 7), ("F", 1e308, 3, 7), id="mean-huge"),
]


@pytest.mark.parametrize("args, plain", CONVERSIONS)
def test_accepted_conversions(countries, args, plain):
    sampler, expected = PathSampler(*with_file(args, countries)), PathSampler(*with_file(plain, countries))
    assert sampler.data_size == expected.data_size == 1111
    assert [sampler.sample_path() for _ in range(10)] == [expected.sample_path() for _ in range(10)]


def test_mean_of_minus_one_passes_conversion_and_meets_the_limit(countries):
    # PyFloat_AsDouble's -1.0 is a failure only with an exception pending.
    with pytest.raises(ValueError, match="^mean_path_len"):
        PathSampler(countries, -1.0, 5, 7)
    with pytest.raises(ValueError, match="^mean_path_len"):
        PathSampler(countries, -1, 5, 7)


# --------------------------------------------------------------------------
# The seed and the ChaCha20 generator, in the C++ core
# --------------------------------------------------------------------------

@pytest.mark.parametrize("key, counter, nonce, expected", RFC_VECTORS)
def test_core_block_function_matches_rfc_8439(key, counter, nonce, expected):
    state = [*CHACHA_CONSTANTS, *struct.unpack("<8I", key), counter, *struct.unpack("<3I", nonce)]
    assert struct.pack("<16I", *probe.chacha20_block(state)) == expected


# Every way this build computes the keystream (AVX2, vector lanes, one block
# at a time) that runs on this processor gives the same stream.
REFILLS = [pytest.param(name, id=f"refill-{name}") for name in probe.refills()]


@pytest.mark.parametrize("refill", REFILLS)
def test_core_stream_of_seed_zero_is_the_zero_key_keystream_across_blocks(refill):
    expected = struct.unpack("<16Q", ZERO_KEY_BLOCK_0 + ZERO_KEY_BLOCK_1)
    assert probe.draws(0, "u64", 0, 16, refill) == list(expected)


@pytest.mark.parametrize("refill", REFILLS)
@pytest.mark.parametrize("random_state", [0, 1, 7, 2**56, 2**63, U64_MAX])
def test_core_stream_matches_the_reference_across_blocks(random_state, refill):
    rng = ChaCha20Rng.from_random_state(random_state)
    assert probe.draws(random_state, "u64", 0, 100, refill) == [rng.next_u64() for _ in range(100)]


@pytest.mark.parametrize("refill", REFILLS)
def test_seed_bytes_by_random_state(refill):
    # The key is random_state big-endian in bytes 0-7, then 24 zero bytes:
    # check it through the block function with counter 0 and a zero nonce.
    def first_block(key):
        state = [*CHACHA_CONSTANTS, *struct.unpack("<8I", key), 0, 0, 0, 0]
        return struct.unpack("<8Q", struct.pack("<16I", *probe.chacha20_block(state)))

    for random_state, key in [
        (0, bytes(32)),
        (U64_MAX, b"\xff" * 8 + bytes(24)),
        (1, bytes(7) + b"\x01" + bytes(24)),
        (2**56, b"\x01" + bytes(31)),
    ]:
        assert probe.draws(random_state, "u64", 0, 8, refill) == list(first_block(key)), random_state
    assert probe.draws(1, "u64", 0, 8, refill) != probe.draws(2**56, "u64", 0, 8, refill)
