"""The files a `lorvane sample` run writes: two names for one file refused
before anything is written, outputs that replace a file only once the run
has succeeded (a failed or interrupted run leaves every file that was there
as it was), signals that stop a run wherever it is blocked, the manifest's
record of the outputs, and the load's progress line.
"""

import gzip
import hashlib
import json
import os
import pathlib
import select
import shutil
import signal
import stat
import subprocess
import tempfile
import time

import pytest

from test_cli import find_cli, tsv_paths

DATA = pathlib.Path(__file__).resolve().parent.parent / "data" / "countries-s1.tsv"
ENDLESS = str(10**12)  # paths: a run that lasts until it is stopped


@pytest.fixture(scope="module")
def exe():
    return find_cli()


def run(exe, *args, cwd, **kwargs):
    return subprocess.run([exe, "sample", *map(str, args)], cwd=cwd, capture_output=True, timeout=60, **kwargs)


def snapshot(folder):
    """Every entry under `folder`: a link's target, a file's bytes and mode."""
    entries = {}
    for path in sorted(pathlib.Path(folder).rglob("*")):
        if path.is_symlink():
            entries[str(path)] = ("link", os.readlink(path))
        elif path.is_file():
            entries[str(path)] = ("file", path.read_bytes(), stat.S_IMODE(path.stat().st_mode))
        elif path.is_dir():
            entries[str(path)] = ("dir",)
    return entries


@pytest.fixture
def files(tmp_path):
    """A folder with DATA, a start list, files that a run could overwrite, links to some and a subfolder."""
    shutil.copy(DATA, tmp_path / "data.tsv")
    (tmp_path / "starts.txt").write_bytes(b"rwanda\n")
    for name in ("o.tsv", "v.tsv", "m.json", "target.tsv"):
        (tmp_path / name).write_bytes(b"old " + name.encode() + b"\n")
    (tmp_path / "data-link.tsv").symlink_to("data.tsv")
    os.link(tmp_path / "data.tsv", tmp_path / "data-hard.tsv")
    (tmp_path / "o-link.tsv").symlink_to("target.tsv")
    (tmp_path / "dangling.tsv").symlink_to("new-target.tsv")
    (tmp_path / "sub").mkdir()
    (tmp_path / "sub-link").symlink_to("sub")
    return tmp_path


# Two names for one file: exit 2, naming both options, before anything is
# read or written.

@pytest.mark.parametrize("args, message", [
    pytest.param(["data.tsv", "-o", "x.tsv", "--manifest", "x.tsv"],
                 "-o and --manifest name the same file 'x.tsv'", id="output-manifest-new"),
    pytest.param(["data.tsv", "-o", "x.tsv", "--manifest", "./x.tsv"],
                 "-o and --manifest name the same file ('x.tsv' and './x.tsv')", id="output-manifest-spelled-apart"),
    pytest.param(["data.tsv", "--format", "ids", "-o", "s.ids", "--vocab", "s.ids"],
                 "-o and --vocab name the same file 's.ids'", id="output-vocab-new"),
    pytest.param(["data.tsv", "--format", "ids", "--vocab", "v.tsv", "--manifest", "v.tsv"],
                 "--vocab and --manifest name the same file 'v.tsv'", id="vocab-manifest-existing"),
    pytest.param(["data.tsv", "-o", "target.tsv", "--manifest", "o-link.tsv"],
                 "-o and --manifest name the same file ('target.tsv' and 'o-link.tsv')", id="through-a-symlink"),
    pytest.param(["data.tsv", "-o", "dangling.tsv", "--manifest", "new-target.tsv"],
                 "-o and --manifest name the same file ('dangling.tsv' and 'new-target.tsv')",
                 id="new-file-through-a-dangling-link"),
    pytest.param(["data.tsv", "-o", "sub/x.tsv", "--manifest", "sub-link/x.tsv"],
                 "-o and --manifest name the same file ('sub/x.tsv' and 'sub-link/x.tsv')",
                 id="new-file-through-a-folder-link"),
    pytest.param(["data.tsv", "-o", "data.tsv"], "DATA and -o name the same file 'data.tsv'", id="data-output"),
    pytest.param(["data.tsv", "-o", "data-link.tsv"],
                 "DATA and -o name the same file ('data.tsv' and 'data-link.tsv')", id="data-output-symlink"),
    pytest.param(["data-hard.tsv", "--manifest", "data.tsv"],
                 "DATA and --manifest name the same file ('data-hard.tsv' and 'data.tsv')", id="data-manifest-hard-link"),
    pytest.param(["data.tsv", "--format", "ids", "--vocab", "sub/../data.tsv"],
                 "DATA and --vocab name the same file ('data.tsv' and 'sub/../data.tsv')", id="data-vocab"),
    pytest.param(["data.tsv", "--starts", "starts.txt", "-o", "starts.txt"],
                 "-o and --starts name the same file 'starts.txt'", id="starts-output"),
    pytest.param(["data.tsv", "--starts", "data.tsv"],
                 "DATA and --starts name the same file 'data.tsv'", id="data-starts"),
    pytest.param(["data.tsv", "--keep-relations-file", "starts.txt", "-o", "starts.txt"],
                 "-o and --keep-relations-file name the same file 'starts.txt'", id="relations-file-output"),
    pytest.param(["data.tsv", "--format", "ids", "--vocab", "v.tsv", "--drop-relations-file", "v.tsv"],
                 "--vocab and --drop-relations-file name the same file 'v.tsv'", id="vocab-relations-file"),
])
def test_two_names_for_one_file_are_refused(exe, files, args, message):
    before = snapshot(files)
    result = run(exe, *args, "-n", 5000, cwd=files)
    assert (result.returncode, result.stdout) == (2, b"")
    assert result.stderr.decode().splitlines() == [f"lorvane: {message}", "Try 'lorvane sample --help'."]
    assert snapshot(files) == before


def test_devices_and_standard_streams_are_not_compared(exe, files):
    """Nothing of a device is replaced, so two options may name one (and '-' is no file)."""
    result = run(exe, "-", "-n", 5, "-o", "/dev/null", "--manifest", "/dev/null", input=DATA.read_bytes(),
                 cwd=files)
    assert (result.returncode, result.stderr) == (0, b"")


# A run that fails leaves every file that was there as it was, and no file
# of its own.

def as_other_user():
    """Run the tool as `nobody` when the tests run as root (for whom no folder is read-only)."""
    if os.geteuid() != 0:
        return {}
    return {"preexec_fn": lambda: (os.setgroups([]), os.setgid(65534), os.setuid(65534))}


@pytest.fixture
def shared_exe(exe):
    """The tool, where the user it runs as may execute it: an installed one under
    root's home is out of reach of `nobody`."""
    if os.geteuid() != 0:
        yield exe
        return
    folder = pathlib.Path(tempfile.mkdtemp(prefix="lorvane-exe-"))
    os.chmod(folder, 0o755)
    copy = folder / "lorvane"
    shutil.copy(exe, copy)
    os.chmod(copy, 0o755)
    yield str(copy)
    shutil.rmtree(folder)


@pytest.fixture
def shared_files(files):
    """`files`, owned by the user the tool runs as, with a read-only folder `ro` holding a writable o.tsv."""
    ro = files / "ro"
    ro.mkdir()
    (ro / "o.tsv").write_bytes(b"old ro/o.tsv\n")
    if os.geteuid() == 0:
        # The tests' own folder is private to root: work in one that nobody may enter.
        folder = pathlib.Path(tempfile.mkdtemp(prefix="lorvane-files-"))
        os.chmod(folder, 0o755)
        shutil.copytree(files, folder, symlinks=True, dirs_exist_ok=True)
        for path in [folder, *folder.rglob("*")]:
            os.lchown(path, 65534, 65534)
        files = folder
    os.chmod(files / "ro", 0o555)
    yield files
    os.chmod(files / "ro", 0o755)
    if files.name.startswith("lorvane-files-"):
        shutil.rmtree(files)


@pytest.mark.parametrize("args, message", [
    pytest.param(["-o", "o.tsv", "--manifest", "missing/m.json"],
                 "[Errno 2] No such file or directory: 'missing/m.json'", id="bad-manifest-path"),
    pytest.param(["--format", "ids", "-o", "o.tsv", "--vocab", "missing/v.tsv", "--manifest", "m.json"],
                 "[Errno 2] No such file or directory: 'missing/v.tsv'", id="bad-vocab-path"),
    pytest.param(["-o", "o-link.tsv", "--manifest", "missing/m.json"],
                 "[Errno 2] No such file or directory: 'missing/m.json'", id="output-through-a-link"),
    pytest.param(["-o", "o.tsv", "--manifest", "ro/m.json"],
                 "[Errno 13] Permission denied: 'ro/m.json'", id="manifest-in-a-read-only-folder"),
    pytest.param(["-o", "ro/o.tsv", "--manifest", "m.json"],
                 "[Errno 13] Permission denied: 'ro/o.tsv'", id="output-in-a-read-only-folder"),
    pytest.param(["--format", "ids", "--vocab", "v.tsv", "--manifest", "m.json", "-o", "/dev/full"],
                 "[Errno 28] No space left on device: '/dev/full'", id="output-fails-mid-run"),
])
def test_a_failed_run_leaves_the_files_as_they_were(shared_exe, shared_files, args, message):
    if "/dev/full" in args and not os.path.exists("/dev/full"):
        pytest.skip("no /dev/full here")
    before = snapshot(shared_files)
    result = run(shared_exe, "data.tsv", "-n", 100_000, *args, cwd=shared_files, **as_other_user())
    assert (result.returncode, result.stderr.decode()) == (1, f"lorvane: {message}\n")
    assert snapshot(shared_files) == before


def test_output_through_a_symlink_replaces_its_target(exe, files):
    """The link stays a link; the file it points at gets the paths and keeps its mode."""
    os.chmod(files / "target.tsv", 0o640)
    result = run(exe, "data.tsv", "-n", 3000, "-o", "o-link.tsv", cwd=files)
    assert result.returncode == 0
    assert os.readlink(files / "o-link.tsv") == "target.tsv"
    assert (files / "target.tsv").read_bytes() == run(exe, "data.tsv", "-n", 3000, cwd=files).stdout
    assert stat.S_IMODE((files / "target.tsv").stat().st_mode) == 0o640
    assert not [name for name in os.listdir(files) if name.startswith(".")]


def test_a_new_output_gets_the_mode_of_a_new_file(exe, files):
    result = run(exe, "data.tsv", "-n", 5, "-o", "new.tsv", cwd=files,
                 preexec_fn=lambda: os.umask(0o027))
    assert result.returncode == 0
    assert stat.S_IMODE((files / "new.tsv").stat().st_mode) == 0o640


def test_a_file_named_by_a_descriptor_is_appended_to(exe, files):
    """`-o /dev/stdout >> log` (here through a link of the user's) adds to the file, never truncates it."""
    (files / "stdout-link").symlink_to("/proc/self/fd/1")
    if not os.path.exists("/proc/self/fd/1"):
        pytest.skip("no /proc here")
    log = files / "log.tsv"
    log.write_bytes(b"kept\n")
    with open(log, "ab") as stdout:
        result = subprocess.run([exe, "sample", "data.tsv", "-n", "5", "-o", "stdout-link"], cwd=files,
                                stdout=stdout, stderr=subprocess.PIPE, timeout=60)
    assert (result.returncode, result.stderr) == (0, b"")
    assert log.read_bytes() == b"kept\n" + run(exe, "data.tsv", "-n", 5, cwd=files).stdout
    assert os.path.islink(files / "stdout-link")


# Signals: SIGHUP, SIGINT and SIGTERM stop a run the same way, also while a
# write is blocked on a reader that does not read, on one thread or many.

def wait_for(predicate, timeout=20.0):
    end = time.monotonic() + timeout
    while not predicate():
        assert time.monotonic() < end, "timed out"
        time.sleep(0.02)


def temp_files(folder):
    return [path for path in pathlib.Path(folder).iterdir() if path.name.startswith(".")]


@pytest.mark.parametrize("sig", [signal.SIGHUP, signal.SIGINT, signal.SIGTERM], ids=["HUP", "INT", "TERM"])
@pytest.mark.parametrize("threads", [1, 8])
@pytest.mark.parametrize("destination", ["file", "symlink", "stalled-fifo", "stdout-pipe"])
def test_a_signal_stops_the_run_and_leaves_the_files_as_they_were(exe, files, destination, threads, sig):
    out = {"file": "o.tsv", "symlink": "o-link.tsv", "stalled-fifo": "paths.fifo", "stdout-pipe": "-"}[destination]
    reader = None
    if destination == "stalled-fifo":
        os.mkfifo(files / out)
        # A reader that never reads: writes block once the FIFO's buffer is full.
        reader = os.open(files / out, os.O_RDONLY | os.O_NONBLOCK)
    before = snapshot(files)
    proc = subprocess.Popen([exe, "sample", "data.tsv", "-n", ENDLESS, "--threads", str(threads), "-o", out,
                             "--manifest", "m.json"], cwd=files, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        if destination in ("file", "symlink"):  # mid-run: its temporary file has grown
            wait_for(lambda: any(path.stat().st_size > 1 << 20 for path in temp_files(files)))
        elif destination == "stalled-fifo":
            wait_for(lambda: select.select([reader], [], [], 0)[0])
            time.sleep(0.2)  # the FIFO fills and the writers block
        else:
            assert proc.stdout.read(4096)
            time.sleep(0.2)  # the pipe fills and the writers block
        proc.send_signal(sig)
        assert proc.wait(timeout=10) == 128 + sig
    finally:
        proc.kill()
        proc.wait()
        if reader is not None:
            os.close(reader)
    stderr = proc.stderr.read().decode()
    if destination in ("file", "symlink"):
        assert stderr == f"lorvane: interrupted, nothing was written to {out!r}\n"
    else:
        assert stderr == "lorvane: interrupted, the output is incomplete\n"
    assert snapshot(files) == before  # the temporary files too are gone


@pytest.mark.parametrize("sig", [signal.SIGHUP, signal.SIGINT], ids=["HUP", "INT"])
def test_a_signal_ignored_from_the_start_stays_ignored(exe, files, sig):
    """As under nohup, or for a background job of a script: the run goes on."""
    proc = subprocess.Popen([exe, "sample", "data.tsv", "-n", ENDLESS, "-o", "o.tsv"], cwd=files,
                            stderr=subprocess.PIPE, preexec_fn=lambda: signal.signal(sig, signal.SIG_IGN))
    try:
        wait_for(lambda: any(path.stat().st_size > 1 << 20 for path in temp_files(files)))
        proc.send_signal(sig)
        time.sleep(0.3)
        assert proc.poll() is None
        proc.send_signal(signal.SIGTERM)
        assert proc.wait(timeout=10) == 128 + signal.SIGTERM
    finally:
        proc.kill()
        proc.wait()
    assert (files / "o.tsv").read_bytes() == b"old o.tsv\n" and not temp_files(files)


# The manifest records the outputs, put in place before it.

@pytest.mark.parametrize("output, vocab", [
    pytest.param("o.tsv", None, id="file"),
    pytest.param("o.ids.gz", "v.tsv", id="gzip-and-vocab"),
    pytest.param("-", "v.tsv.gz", id="stdout"),
])
def test_manifest_records_the_outputs_sizes_and_checksums(exe, files, output, vocab):
    args = ["data.tsv", "-n", 3000, "-o", output, "--manifest", "m.json"]
    if vocab:
        args += ["--format", "ids", "--vocab", vocab]
    result = run(exe, *args, cwd=files)
    assert result.returncode == 0, result.stderr
    manifest = json.loads((files / "m.json").read_bytes())

    def facts(name):
        if name == "-":
            return {"name": "-", "bytes": None, "sha256": None}
        data = (files / name).read_bytes()
        return {"name": name, "bytes": len(data), "sha256": hashlib.sha256(data).hexdigest()}

    assert manifest["outputs"] == {"output": facts(output), "vocab": facts(vocab) if vocab else None}
    assert 0 < manifest["wall_seconds"] < 60
    if output.endswith(".gz"):
        assert gzip.decompress((files / output).read_bytes()).count(b"\n") == 3000
    assert not temp_files(files)


# The load's progress, on a terminal.

def test_progress_shows_the_load(exe, files):
    """Standard input that comes slowly: after a second the line shows the bytes read."""
    pty = pytest.importorskip("pty")
    master, slave = pty.openpty()
    proc = subprocess.Popen([exe, "sample", "-", "-n", "5", "--manifest", "m.json"], cwd=files,
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=slave)
    os.close(slave)
    lines = b"".join(b"e%d\tr\te%d\n" % (i, i + 1) for i in range(200_000))  # about 2.6 MiB
    proc.stdin.write(lines[:1_500_000])
    proc.stdin.flush()
    time.sleep(1.2)
    proc.stdin.write(lines[1_500_000:])  # its second chunk of 1 MiB comes after a second
    proc.stdin.close()
    out = proc.stdout.read()
    assert proc.wait(timeout=30) == 0
    shown = b""
    while select.select([master], [], [], 0.2)[0]:
        try:
            chunk = os.read(master, 65536)
        except OSError:
            break
        if not chunk:
            break
        shown += chunk
    os.close(master)
    assert len(tsv_paths(out)) == 5
    assert b"loading: " in shown and b"MiB read and hashed" in shown
