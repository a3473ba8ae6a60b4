"""The recipes in examples/: the seed rule, corpora that do not depend on the
number of workers (Dask, multiprocessing), the loader-worker seeding, and
Word2Vec on the bundled graph."""

import importlib
import os
import pathlib
import random
import subprocess
import sys
import types

import pytest

import lorvane

EXAMPLES = pathlib.Path(__file__).resolve().parent.parent / "examples"
sys.path.insert(0, str(EXAMPLES))

import corpus  # noqa: E402
import path_dataset  # noqa: E402


def require(module: str) -> types.ModuleType:
    """The test extras install it; only outside CI may a test skip without it."""
    if os.environ.get("CI"):
        return importlib.import_module(module)
    return pytest.importorskip(module)


def run_example(*args: str, cwd: pathlib.Path) -> str:
    result = subprocess.run([sys.executable, *args], cwd=cwd, capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stdout + result.stderr
    return result.stdout


# SplitMix64 started from 1234567: its first five outputs, as published with
# the generator's reference code.
SPLITMIX64_1234567 = [6457827717110365317, 3203168211198807973, 9817491932198370423,
                      4593380528125082431, 16408922859458223821]


def test_derive_seed_is_splitmix64():
    assert [corpus.derive_seed(1234567, i) for i in range(5)] == SPLITMIX64_1234567


@pytest.mark.parametrize("base_seed", [0, 7, 2**64 - 1], ids=["zero", "seven", "largest"])
def test_derived_seeds_are_distinct_and_fit_a_sampler(base_seed, countries):
    seeds = [corpus.derive_seed(base_seed, i) for i in range(10_000)]
    assert len(set(seeds)) == len(seeds)
    assert all(0 <= s < 2**64 for s in seeds)
    lorvane.PathSampler(countries, 2.0, 5, max(seeds))


@pytest.mark.parametrize("base_seed, index", [(-1, 0), (2**64, 0), (0, -1)],
                         ids=["negative-seed", "seed-too-large", "negative-index"])
def test_derive_seed_refuses(base_seed, index):
    with pytest.raises(ValueError):
        corpus.derive_seed(base_seed, index)


@pytest.mark.parametrize("total, parts", [(0, 3), (10, 1), (10, 3), (3, 10), (1000, 7)])
def test_shares_cover_the_total_evenly(total, parts):
    sizes = [corpus.share(total, parts, i) for i in range(parts)]
    assert sum(sizes) == total and max(sizes) - min(sizes) <= 1


# Three blocks, the last a short one, in five partitions: two are empty.
JOB = {"mean_path_len": 2.0, "max_path_len": 6, "base_seed": 11, "total_paths": 2_600, "partitions": 5}


def expected_corpus(data_path: str, job: dict) -> bytes:
    """The corpus written out by hand from the block rule: block b is 1024
    paths of a sampler seeded with derive_seed(base_seed, b)."""
    lines = []
    for first in range(0, job["total_paths"], corpus.BLOCK_PATHS):
        sampler = lorvane.PathSampler(data_path, job["mean_path_len"], job["max_path_len"],
                                      corpus.derive_seed(job["base_seed"], first // corpus.BLOCK_PATHS))
        for _ in range(min(corpus.BLOCK_PATHS, job["total_paths"] - first)):
            lines.append("\t".join(sampler.sample_path()) + "\n")
    return "".join(lines).encode()


@pytest.mark.parametrize("threads", [1, 3])
def test_the_block_rule_is_the_tools(countries, threads):
    from test_cli import find_cli

    tool = subprocess.run([find_cli(), "sample", countries, "-n", str(JOB["total_paths"]),
                           "--mean", str(JOB["mean_path_len"]), "--max", str(JOB["max_path_len"]),
                           "--seed", str(JOB["base_seed"]), "--threads", str(threads)],
                          capture_output=True, check=True, timeout=60)
    assert tool.stdout == expected_corpus(countries, JOB)


@pytest.mark.parametrize("total, partitions", [(0, 2), (1024, 1), (3000, 2), (3000, 5), (5 * 1024, 3)])
def test_partitions_are_whole_blocks_in_order(total, partitions):
    job = corpus.CorpusJob("unused.tsv", 2.0, 6, 11, total, partitions)
    blocks = [list(job.blocks(i)) for i in range(partitions)]
    assert sum(blocks, []) == list(range(-(-total // corpus.BLOCK_PATHS)))
    assert max(map(len, blocks)) - min(map(len, blocks)) <= 1


def read_partitions(out_dir: pathlib.Path, partitions: int) -> bytes:
    names = sorted(p.name for p in out_dir.iterdir())
    assert names == [corpus.partition_name(i) for i in range(partitions)]
    return b"".join((out_dir / name).read_bytes() for name in names)


@pytest.fixture(scope="module")
def corpus_dir(tmp_path_factory):
    return tmp_path_factory.mktemp("corpora")


def test_dask_corpus_is_the_same_for_any_number_of_workers(countries, corpus_dir):
    distributed = require("dask.distributed")
    import corpus_dask

    expected = expected_corpus(countries, JOB)
    job = corpus.CorpusJob(countries, **JOB)
    # One worker, through the recipe's function on a cluster of our own.
    with distributed.LocalCluster(n_workers=1, threads_per_worker=1, dashboard_address=None,
                                  host="127.0.0.1") as cluster, distributed.Client(cluster) as client:
        files = corpus_dask.write_corpus(client, job, str(corpus_dir / "dask1"))
    assert files == [str(corpus_dir / "dask1" / corpus.partition_name(i)) for i in range(job.partitions)]
    assert read_partitions(corpus_dir / "dask1", job.partitions) == expected
    # Two workers, through the script as a user runs it.
    run_example(str(EXAMPLES / "corpus_dask.py"), countries, str(corpus_dir / "dask2"), "--workers", "2",
                "--paths", str(JOB["total_paths"]), "--partitions", str(JOB["partitions"]),
                "--mean", str(JOB["mean_path_len"]), "--max", str(JOB["max_path_len"]),
                "--seed", str(JOB["base_seed"]), cwd=corpus_dir)
    assert read_partitions(corpus_dir / "dask2", job.partitions) == expected


@pytest.mark.parametrize("processes", [1, 3])
def test_multiprocessing_corpus_equals_the_dask_one(countries, corpus_dir, processes):
    out = corpus_dir / f"mp{processes}"
    run_example(str(EXAMPLES / "corpus_multiprocessing.py"), countries, str(out),
                "--processes", str(processes), "--paths", str(JOB["total_paths"]),
                "--partitions", str(JOB["partitions"]), "--mean", str(JOB["mean_path_len"]),
                "--max", str(JOB["max_path_len"]), "--seed", str(JOB["base_seed"]), cwd=corpus_dir)
    assert read_partitions(out, JOB["partitions"]) == expected_corpus(countries, JOB)
    paths = list(corpus.CorpusFiles(str(out), JOB["partitions"]))
    assert len(paths) == JOB["total_paths"] and all(len(p) >= 3 for p in paths)


def test_partitions_draw_different_streams(countries):
    job = corpus.CorpusJob(countries, 2.0, 6, base_seed=11, total_paths=2 * corpus.BLOCK_PATHS, partitions=2)
    assert list(job.paths(0)) != list(job.paths(1))


class TestLoaderWorkers:
    """PathDataset seeds worker w of W like partition w of W."""

    def dataset(self, data_path):
        return path_dataset.PathDataset(data_path, 2.0, 6, base_seed=11, paths_per_epoch=3_001)

    def test_without_workers_it_is_one_partition(self, countries, monkeypatch):
        monkeypatch.setattr(path_dataset, "get_worker_info", lambda: None)
        job = corpus.CorpusJob(countries, 2.0, 6, 11, 3_001, partitions=1)
        assert list(self.dataset(countries)) == list(job.paths(0))

    @pytest.mark.parametrize("workers", [2, 3])
    def test_each_worker_yields_its_partition(self, countries, monkeypatch, workers):
        job = corpus.CorpusJob(countries, 2.0, 6, 11, 3_001, partitions=workers)
        dataset = self.dataset(countries)
        shards = []
        for w in range(workers):
            info = types.SimpleNamespace(id=w, num_workers=workers)
            monkeypatch.setattr(path_dataset, "get_worker_info", lambda: info)
            shards.append(list(dataset))
            assert shards[-1] == list(job.paths(w))
        assert sum(map(len, shards)) == 3_001
        assert shards[0] != shards[1]


def test_word2vec_on_the_bundled_graph(countries):
    require("gensim")
    import word2vec

    walks = word2vec.walk_corpus(countries, per_entity=50, seed=7)
    model = word2vec.train(walks, seed=7)
    assert set(model.wv.index_to_key) == {label for walk in walks for label in walk}
    # Countries that border each other share walks, so their vectors lie far
    # closer than those of two entities taken at random.
    rows = [line.split("\t") for line in pathlib.Path(countries).read_text().splitlines()]
    neighbours = [(h, t) for h, r, t in rows if r == "neighbor"]
    entities = sorted({h for h, _, _ in rows} | {t for _, _, t in rows})
    rng = random.Random(0)
    pairs = [rng.sample(entities, 2) for _ in range(1_000)]
    near = sum(model.wv.similarity(h, t) for h, t in neighbours) / len(neighbours)
    anywhere = sum(model.wv.similarity(h, t) for h, t in pairs) / len(pairs)
    assert near > anywhere + 0.2, (near, anywhere)


def test_quickstart_prints_paths(countries, tmp_path):
    out = run_example(str(EXAMPLES / "quickstart.py"), countries, "-n", "3", cwd=tmp_path)
    header, *paths = out.splitlines()
    assert "1111 triples" in header and len(paths) == 3


# The README is an example too: its quick start and its error table must be
# what the module really does.
README = EXAMPLES.parent / "README.md"


def readme_section(title: str) -> str:
    text = README.read_text(encoding="utf-8")
    start = text.index(f"\n## {title}\n")
    end = text.find("\n## ", start + 1)
    return text[start:end if end >= 0 else None]


def test_readme_quick_start_prints_what_it_shows():
    blocks = readme_section("Quick start").split("```")
    code, shown = blocks[1].removeprefix("python\n"), blocks[3].strip("\n")
    result = subprocess.run([sys.executable, "-c", code], cwd=EXAMPLES.parent, capture_output=True,
                            text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip("\n") == shown


def error_cases(tsv):
    """What the README's error rows describe, keyed by their first column."""
    S = lorvane.PathSampler
    for name, content in [("ok.tsv", b"a\tr\tb\n"), ("secret.tsv", b"a\tr\tb\n"), ("latin.tsv", b"a\tr\t\xe9\n"),
                          ("short.tsv", b"a\tr\tb\nbad line\n"), ("empty.tsv", b"")]:
        tsv(content, name)
    os.chmod("secret.tsv", 0)
    os.mkdir("adir")
    return {
        "file missing": lambda: S("nope.tsv", 2.0, 5, 7),
        "file is a directory": lambda: S("adir", 2.0, 5, 7),
        "file not readable": lambda: S("secret.tsv", 2.0, 5, 7),
        "path holds a NUL character": lambda: S("ok\0.tsv", 2.0, 5, 7),
        "path is not a `str`": lambda: S(pathlib.Path("ok.tsv"), 2.0, 5, 7),
        "file is not valid UTF-8": lambda: S("latin.tsv", 2.0, 5, 7),
        "a line with fewer than three fields": lambda: S("short.tsv", 2.0, 5, 7),
        "`mean_path_len` not finite and > 0": lambda: S("ok.tsv", 0.0, 5, 7),
        "`mean_path_len` not a number": lambda: S("ok.tsv", "2", 5, 7),
        "`max_path_len` or `random_state` not an integer": lambda: S("ok.tsv", 2.0, 5.0, 7),
        "`max_path_len` or `random_state` negative": lambda: S("ok.tsv", 2.0, 5, -1),
        "`max_path_len` or `random_state` above 2**64 - 1": lambda: S("ok.tsv", 2.0, 5, 2**64),
        "an argument missing": lambda: S("ok.tsv", 2.0, 5),
        "too many arguments": lambda: S("ok.tsv", 2.0, 5, 7, 8),
        "an argument twice": lambda: S("ok.tsv", 2.0, 5, 7, data_path="ok.tsv"),
        "an unknown keyword": lambda: S("ok.tsv", 2.0, 5, 7, verbose=True),
        "`sample_path()` with an argument": lambda: S("ok.tsv", 2.0, 5, 7).sample_path(1),
        "`sample_path()` on an empty file": lambda: S("empty.tsv", 2.0, 5, 7).sample_path(),
        "a path too long for memory (huge mean and max)": lambda: S("ok.tsv", 1e300, 2**64 - 1, 7).sample_path(),
        "assigning `data_size`": lambda: setattr(S("ok.tsv", 2.0, 5, 7), "data_size", 1),
    }


def test_readme_error_table_is_what_the_module_raises(tsv, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    cases = error_cases(tsv)
    rows = [[cell.strip() for cell in line.strip("|").split("|")]
            for line in readme_section("Errors").splitlines() if line.startswith("| ")][1:]
    assert sorted(situation for situation, _, _ in rows) == sorted(cases)
    for situation, exception, message in rows:
        if situation == "file not readable" and getattr(os, "geteuid", lambda: 1)() == 0:
            continue  # root reads every file
        with pytest.raises(BaseException) as caught:
            cases[situation]()
        assert exception.split()[0].strip("`") == type(caught.value).__name__, situation
        expected = "" if message == "(no message)" else message.strip("`")
        assert str(caught.value) == expected, situation


@pytest.mark.parametrize("form", ["path", "full", "entities"])
def test_neighbour_recovery_corpus_is_the_tools(countries, tmp_path, form):
    require("gensim")
    import neighbour_recovery

    import lorvane_walks
    from test_cli import find_cli

    out = tmp_path / "walks.tsv"
    neighbour_recovery.write_corpus(lorvane_walks.Graph(countries), form, 3, 2, out)
    tool = subprocess.run([find_cli(), "sample", countries, "--per-entity", "2", "--mean", "4", "--max", "8",
                           "--seed", "3", "--form", form], capture_output=True, check=True, timeout=60)
    assert out.read_bytes() == tool.stdout


def test_neighbour_recovery_script_runs(countries, tmp_path):
    require("gensim")

    out = run_example(str(EXAMPLES / "neighbour_recovery.py"), countries, "--seeds", "1", "--per-entity", "3",
                      "--epochs", "1", cwd=tmp_path)
    scores = {line.split()[0]: float(line.split()[-1] if line.startswith("chance") else line.split()[2])
              for line in out.splitlines()[1:]}
    assert list(scores) == ["path", "full", "entities", "chance"]
    assert all(0 <= score <= 1 for score in scores.values())
    assert scores["chance"] == pytest.approx(0.182, abs=0.001)


def test_link_prediction_script_prints_a_table(countries, tmp_path):
    require("gensim")
    laws = ["default", "plain p=1 q=0.5"]
    out = run_example(str(EXAMPLES / "link_prediction.py"), countries, "--seeds", "1", "2", "--laws", *laws,
                      "--forms", "entities", "full", "--epochs", "1", "--dim", "16", "--threads", "1", cwd=tmp_path)
    lines = out.splitlines()
    header = lines.index("| law | form | MRR | Hits@10 | MRR per seed | Hits@10 per seed | walks s per seed |")
    rows = [[cell.strip() for cell in line.strip("|").split("|")] for line in lines[header + 2:]]
    assert [(law, form) for law, form, *_ in rows] == [(law, form) for law in laws for form in ("entities", "full")]
    for _, _, mrr, hits, mrr_seeds, hits_seeds, seconds in rows:
        assert 0 < float(mrr) <= 1 and 0 <= float(hits) <= 1
        for cell in (mrr_seeds, hits_seeds, seconds):
            assert len([float(v) for v in cell.split(",")]) == 2
