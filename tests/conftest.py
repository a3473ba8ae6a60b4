import pathlib

import pytest

DATA = pathlib.Path(__file__).resolve().parent.parent / "data"


def pytest_configure(config):
    """With pytest-xdist (`-n auto`), tests marked with one xdist_group run on
    one worker: those that share a costly module fixture (a wheel build, a
    300 MB file, a benchmark run), made once instead of once per worker.
    Other tests are spread as with the default distribution. (The default
    `load` becomes `loadgroup`, in the controller here and in the workers,
    which read their options from the command line, below.)"""
    config.addinivalue_line("markers", "xdist_group(name): run on one worker under pytest-xdist")
    if getattr(config.option, "dist", "no") == "load":
        config.option.dist = "loadgroup"
    if getattr(config, "workerinput", {}).get("lorvane_loadgroup"):
        config.option.loadgroup = True


@pytest.hookimpl(optionalhook=True)
def pytest_configure_node(node):
    node.workerinput["lorvane_loadgroup"] = node.config.option.dist == "loadgroup"


@pytest.fixture
def tsv(tmp_path):
    """Writes bytes to a fresh file and returns its path as a str."""
    counter = iter(range(1_000_000))

    def write(content: bytes, name: str = "") -> str:
        path = tmp_path / (name or f"graph{next(counter)}.tsv")
        path.write_bytes(content)
        return str(path)

    return write


@pytest.fixture(scope="session")
def countries() -> str:
    return str(DATA / "countries-s1.tsv")


@pytest.fixture(scope="session")
def wn18rr() -> str:
    return str(DATA / "wn18rr-train.tsv")
