"""`python -m build` makes a complete sdist and a wheel, and the sdist
installs into a fresh virtual environment, where the quick start runs and the
installed types are found. Builds twice (about half a minute here)."""

import email.parser
import os
import pathlib
import shutil
import subprocess
import sys
import tarfile
import venv
import zipfile

import pytest

import lorvane

ROOT = pathlib.Path(__file__).resolve().parent.parent


def run(*args, **kwargs) -> subprocess.CompletedProcess[str]:
    result = subprocess.run(args, capture_output=True, text=True, timeout=900, **kwargs)
    assert result.returncode == 0, f"{args}\n{result.stdout}\n{result.stderr}"
    return result


# Variables that would put another build of the module on the path, or a
# sanitizer runtime into the compilers and tools that the builds run.
FOREIGN = {"PYTHONPATH", "PYTHONHOME", "MYPYPATH", "LD_PRELOAD", "PYTHONMALLOC", "ASAN_OPTIONS", "UBSAN_OPTIONS"}


def clean_env() -> dict[str, str]:
    return {k: v for k, v in os.environ.items() if k not in FOREIGN}


pytestmark = pytest.mark.xdist_group("packaging")  # one wheel build, not one per worker


@pytest.fixture(scope="module")
def dist(tmp_path_factory) -> pathlib.Path:
    if not (ROOT / "pyproject.toml").is_file():
        pytest.skip("not a source tree")
    out = tmp_path_factory.mktemp("dist")
    # Builds the sdist, then the wheel from the unpacked sdist.
    run(sys.executable, "-m", "build", "--outdir", str(out), str(ROOT), env=clean_env())
    return out


def only(folder: pathlib.Path, pattern: str) -> pathlib.Path:
    [path] = folder.glob(pattern)
    return path


def tracked_files() -> list[str]:
    """The files git tracks in this tree, or nothing outside a checkout."""
    if shutil.which("git") is None or not (ROOT / ".git").exists():
        return []
    result = subprocess.run(["git", "ls-files"], cwd=ROOT, capture_output=True, text=True)
    return result.stdout.split() if result.returncode == 0 else []


def test_sdist_holds_what_builds_tests_and_examples_need(dist):
    with tarfile.open(only(dist, "*.tar.gz")) as sdist:
        names = {name.split("/", 1)[1] for name in sdist.getnames() if "/" in name}
    needed = {"pyproject.toml", "CMakeLists.txt", "LICENSE", "README.md", "lorvane-stubs/__init__.pyi",
              "lorvane_walks-stubs/__init__.pyi",
              "examples/quickstart.py", "data/countries-s1.tsv", "tests/probe.cpp"}
    assert needed <= names
    missing = {f for f in tracked_files()
               if f.split("/")[0] in ("src", "tests", "examples", "data", "docs", "lorvane-stubs",
                                      "lorvane_walks-stubs")} - names
    assert not missing


def test_wheel_holds_the_module_and_its_types(dist):
    wheel = only(dist, "*.whl")
    with zipfile.ZipFile(wheel) as zf:
        names = zf.namelist()
        metadata = email.parser.Parser().parsestr(
            zf.read(next(n for n in names if n.endswith(".dist-info/METADATA"))).decode())
    top = {n for n in names if "/" not in n}
    # The two extension modules themselves, and their types.
    assert sorted(name.split(".")[0] for name in top) == ["lorvane", "lorvane_walks"]
    assert "lorvane-stubs/__init__.pyi" in names
    assert "lorvane_walks-stubs/__init__.pyi" in names
    assert not any("_lorvane_probe" in n for n in names)  # the test-only module stays out
    assert any(n.endswith(".dist-info/licenses/LICENSE") for n in names)
    assert metadata["License-Expression"] == "MIT"
    assert metadata["Requires-Python"] == ">=3.10"
    classifiers = metadata.get_all("Classifier")
    assert "Typing :: Typed" in classifiers
    assert f"Programming Language :: Python :: {sys.version_info[0]}.{sys.version_info[1]}" in classifiers
    assert metadata.get_all("Project-URL") is None  # nothing published yet, nothing made up
    extras = " ".join(metadata.get_all("Requires-Dist"))
    for needed in ("pytest", "mypy", "dask[distributed]", "gensim", "build"):
        assert needed in extras


def test_sdist_installs_into_a_fresh_venv(dist, tmp_path, countries):
    env_dir = tmp_path / "venv"
    venv.EnvBuilder(with_pip=True).create(env_dir)
    python = str(env_dir / ("Scripts/python.exe" if os.name == "nt" else "bin/python"))
    sdist = only(dist, "*.tar.gz")
    run(python, "-m", "pip", "install", "--quiet", "--disable-pip-version-check", str(sdist), env=clean_env())

    # The quick start and its data, from the sdist, in a folder of their own.
    with tarfile.open(sdist) as tf:
        tf.extractall(tmp_path / "src", **({"filter": "data"} if hasattr(tarfile, "data_filter") else {}))
    tree = only(tmp_path / "src", "lorvane-*")
    out = run(python, "examples/quickstart.py", "data/countries-s1.tsv", "-n", "3", cwd=tree, env=clean_env())
    origin = run(python, "-c", "import lorvane; print(lorvane.__file__)", cwd=tmp_path, env=clean_env())
    assert pathlib.Path(origin.stdout.strip()).is_relative_to(env_dir)
    # The installed build draws the paths that this build draws.
    sampler = lorvane.PathSampler(countries, 2.0, 5, 7)
    assert out.stdout.splitlines()[1:] == ["  " + "  ".join(sampler.sample_path()) for _ in range(3)]

    # mypy finds the installed stub package through the venv's interpreter,
    # and stubtest finds it in agreement with the installed module.
    run(sys.executable, "-m", "mypy", "--strict", "--no-incremental", "--cache-dir", os.devnull,
        "--python-executable", python, "examples/quickstart.py", cwd=tree, env=clean_env())
    site = run(python, "-c", "import sysconfig; print(sysconfig.get_path('platlib'))", env=clean_env())
    for module in ("lorvane", "lorvane_walks"):
        run(sys.executable, "-m", "mypy.stubtest", module, cwd=tmp_path,
            env={**clean_env(), "PYTHONPATH": site.stdout.strip()})
