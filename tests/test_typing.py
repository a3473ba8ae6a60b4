"""The types in lorvane-stubs: mypy --strict accepts the examples and rejects
misuse, and stubtest finds the stubs and the compiled module in agreement."""

import importlib.util
import os
import pathlib
import subprocess
import sys
import textwrap

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent

# Examples that use the module and need nothing outside the standard library.
TYPED_EXAMPLES = ["quickstart.py", "corpus.py", "corpus_multiprocessing.py"]


def stub_env() -> dict[str, str]:
    """The environment for mypy: the stubs installed beside the module when
    they are (an installed wheel), else the stubs of this tree."""
    origin = importlib.util.find_spec("lorvane").origin
    env = dict(os.environ)
    env.pop("MYPYPATH", None)
    if not (pathlib.Path(origin).parent / "lorvane-stubs" / "__init__.pyi").is_file():
        # mypy finds a stub-only package in any directory on PYTHONPATH.
        env["PYTHONPATH"] = os.pathsep.join(filter(None, [env.get("PYTHONPATH"), str(ROOT)]))
    return env


def mypy(*args: str, cwd: pathlib.Path) -> subprocess.CompletedProcess[str]:
    return subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-incremental", "--cache-dir", os.devnull,
         "--no-error-summary", "--show-error-codes", *args],
        cwd=cwd, env=stub_env(), capture_output=True, text=True)


def test_strict_accepts_the_examples():
    result = mypy(*TYPED_EXAMPLES, cwd=ROOT / "examples")
    assert result.returncode == 0, result.stdout + result.stderr


def test_strict_knows_the_exact_types(tmp_path):
    (tmp_path / "use.py").write_text(textwrap.dedent("""\
        from typing_extensions import assert_type
        import lorvane

        s = lorvane.PathSampler("g.tsv", 2.0, 5, 7)
        assert_type(s, lorvane.PathSampler)
        assert_type(s.data_size, int)
        assert_type(s.sample_path(), list[str])
        lorvane.PathSampler(data_path="g.tsv", mean_path_len=2, max_path_len=5, random_state=7)
        """))
    result = mypy("use.py", cwd=tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr


def test_strict_knows_the_walks_types(tmp_path):
    (tmp_path / "use.py").write_text(textwrap.dedent("""\
        import pathlib
        from typing_extensions import assert_type
        import lorvane_walks

        g = lorvane_walks.Graph(pathlib.Path("g.tsv"), skip_lines=1, threads=2)
        assert_type(g.num_entities, int)
        assert_type(g.entity_ids["a"], int)
        tokens, offsets = g.walks([1, 2], 7, form="full")
        assert_type(tokens, lorvane_walks.IdArray)
        assert_type(g.walks(b"\\x01", 7, ids=False), list[list[str]])
        for batch in g.corpus(10, form="entities", batch_size=3):
            assert_type(batch, list[list[str]])
        for ids, rows in g.corpus(per_entity=2, starts=["a"], ids=True):
            assert_type(rows, lorvane_walks.IdArray)
        lorvane_walks.Graph.from_triples([("a", "r", "b")])
        g.walks([1], 7, form="every")  # type: ignore[call-overload]
        assert_type(g.write_corpus(pathlib.Path("o.gz"), 5, format="ids", vocab="v.txt", manifest="m.json"), int)
        g.write_corpus("o.tsv", 5, format="csv")  # type: ignore[arg-type]
        """))
    result = mypy("use.py", cwd=tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr


# Each line must be rejected, with this error code.
MISUSE = [
    ("path-not-str", 'lorvane.PathSampler(pathlib.Path("g.tsv"), 2.0, 5, 7)', "arg-type"),
    ("mean-str", 'lorvane.PathSampler("g.tsv", "2", 5, 7)', "arg-type"),
    ("max-float", 'lorvane.PathSampler("g.tsv", 2.0, 5.0, 7)', "arg-type"),
    ("seed-float", 'lorvane.PathSampler("g.tsv", 2.0, 5, 7.0)', "arg-type"),
    ("missing-seed", 'lorvane.PathSampler("g.tsv", 2.0, 5)', "call-arg"),
    ("unknown-keyword", 'lorvane.PathSampler("g.tsv", 2.0, 5, 7, verbose=True)', "call-arg"),
    ("data-size-read-only", "s.data_size = 3", "misc"),
    ("data-size-not-method", "s.data_size()", "operator"),
    ("sample-path-no-args", "s.sample_path(1)", "call-arg"),
    ("path-items-are-str", "s.sample_path().append(1)", "arg-type"),
    ("no-other-methods", "s.sample_paths()", "attr-defined"),
    ("final-class", "class Sub(lorvane.PathSampler): pass", "misc"),
]


def test_strict_rejects_misuse(tmp_path):
    header = 'import pathlib\nimport lorvane\ns = lorvane.PathSampler("g.tsv", 2.0, 5, 7)\n'
    first = header.count("\n") + 1
    (tmp_path / "misuse.py").write_text(header + "".join(code + "\n" for _, code, _ in MISUSE))
    result = mypy("misuse.py", cwd=tmp_path)
    codes: dict[int, set[str]] = {}
    for row in result.stdout.splitlines():
        if ": error:" in row and row.endswith("]"):
            codes.setdefault(int(row.split(":")[1]), set()).add(row[row.rindex("[") + 1:-1])
    expected = {line: {error} for line, (_, _, error) in enumerate(MISUSE, start=first)}
    assert codes == expected, result.stdout

@pytest.mark.parametrize("module", ["lorvane", "lorvane_walks"])
def test_stubtest_agrees_with_the_module(module):
    result = subprocess.run([sys.executable, "-m", "mypy.stubtest", module],
                            env=stub_env(), capture_output=True, text=True)
    assert result.returncode == 0, result.stdout + result.stderr
