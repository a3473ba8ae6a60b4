import pathlib

import pytest

DATA = pathlib.Path(__file__).resolve().parent.parent / "data"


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
