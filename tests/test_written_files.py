"""Files the module writes (save_lp, save_qplib, request dumps), where the path is not a plain
file in a folder the user may write: a write that fails raises and keeps what was there, links
are followed as open follows them, a writable file in a closed folder, a file bound over another
and a file the process holds open are written in place, a replaced file keeps its owner, and a
pipe nobody reads lets Ctrl+C through."""

import errno
import os
import pathlib
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time

import pytest

import kestrum

# Shared with the child processes. The texts are over 64 KiB, more than a pipe holds.
SOURCE = """
import kestrum
x = kestrum.VariableGenerator().array("Binary", 6000)
OBJECTIVE = sum(((i % 7) + 1) * x[i] * x[(i + 1) % 6000] for i in range(6000))
MODEL = kestrum.Model(OBJECTIVE)
MODEL += kestrum.less_equal(x[0] + x[1], 1)


def dump(path):
    client = kestrum.TarnwellClient()
    client.write_request_data = path
    client.solve(OBJECTIVE, dry_run=True)


WRITERS = {"save_lp": lambda path: kestrum.save_lp(MODEL, path),
           "save_qplib": lambda path: kestrum.save_qplib(MODEL, path),
           "dump": dump}
"""
exec(SOURCE)
ROOT = pathlib.Path(__file__).resolve().parent.parent
NOBODY = 65534


@pytest.fixture(scope="module")
def expected(tmp_path_factory):
    """What each writer writes into a plain new file."""
    folder = tmp_path_factory.mktemp("plain")
    texts = {}
    for name, write in WRITERS.items():
        write(folder / name)
        texts[name] = (folder / name).read_bytes()
        assert len(texts[name]) > 1 << 16
    return texts


def run_child(script, *args):
    """The script in a child process after SOURCE; its output."""
    child = subprocess.run([sys.executable, "-c", SOURCE + script, *map(str, args)], capture_output=True,
                           text=True, timeout=60, cwd=ROOT, env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    assert child.returncode == 0, child.stderr
    return child.stdout


def failed(path, code):
    return f"Failed to write file to {path}: {os.strerror(code)}"


def not_opened(writer, path, code):
    """A file that cannot be made or opened: the model files have words of their own."""
    words = "Failed to write file to" if writer == "dump" else "Failed to open file"
    return f"{words} {path}: {os.strerror(code)}"


# ---------------------------------------------------------------- failed writes

LIMITED = """
import resource, signal, sys
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, (20_000, resource.getrlimit(resource.RLIMIT_FSIZE)[1]))
for path in sys.argv[2:]:
    try:
        WRITERS[sys.argv[1]](path)
        print("written")
    except RuntimeError as error:
        print(error)
"""


@pytest.mark.parametrize("writer", WRITERS)
def test_a_write_that_fails_raises_and_keeps_the_earlier_file(tmp_path, writer):
    with pytest.raises(RuntimeError) as error:
        WRITERS[writer]("/dev/full")
    assert str(error.value) == failed("/dev/full", errno.ENOSPC)
    assert stat.S_ISCHR(os.stat("/dev/full").st_mode)
    # Files may not grow beyond 20,000 bytes: the earlier file stays whole, nothing else is left.
    earlier, missing = tmp_path / "earlier", tmp_path / "missing"
    earlier.write_bytes(b"an earlier file\n")
    lines = run_child(LIMITED, writer, earlier, missing).splitlines()
    assert lines == [failed(earlier, errno.EFBIG), failed(missing, errno.EFBIG)]
    assert earlier.read_bytes() == b"an earlier file\n"
    assert list(tmp_path.iterdir()) == [earlier]


@pytest.mark.parametrize("writer", WRITERS)
@pytest.mark.parametrize("place", ["missing folder", "a folder", "below a file"])
def test_a_file_that_cannot_be_made_or_opened(tmp_path, writer, place):
    (tmp_path / "file").write_bytes(b"an earlier file\n")
    path = {"missing folder": tmp_path / "no" / "file", "a folder": tmp_path,
            "below a file": tmp_path / "file" / "file"}[place]
    with pytest.raises(OSError) as refused:
        open(path, "w")
    with pytest.raises(RuntimeError) as error:
        WRITERS[writer](path)
    assert str(error.value) == not_opened(writer, path, refused.value.errno)
    assert list(tmp_path.iterdir()) == [tmp_path / "file"]
    assert (tmp_path / "file").read_bytes() == b"an earlier file\n"


# ---------------------------------------------------------------- links

@pytest.mark.parametrize("writer", WRITERS)
@pytest.mark.parametrize("link", ["dangling", "to a file", "through links", "loop"])
def test_links_are_followed_as_open_follows_them(tmp_path, expected, writer, link):
    (tmp_path / "sub").mkdir()
    path, target = tmp_path / "link", tmp_path / "sub" / "target"
    if link == "loop":
        path.symlink_to("other")
        (tmp_path / "other").symlink_to("link")
        with pytest.raises(OSError) as refused:
            open(path, "w")
        with pytest.raises(RuntimeError) as error:
            WRITERS[writer](path)
        assert str(error.value) == not_opened(writer, path, refused.value.errno)
        assert sorted(p.name for p in tmp_path.iterdir()) == ["link", "other", "sub"]
        return
    if link == "to a file":
        target.write_bytes(b"x" * (1 << 20))
        target.chmod(0o640)
        path.symlink_to(target)
    elif link == "dangling":
        path.symlink_to("sub/target")
    else:  # relative links, each from its own folder, the last one dangling
        path.symlink_to("sub/middle")
        (tmp_path / "sub" / "middle").symlink_to("target")
    link_text = os.readlink(path)
    WRITERS[writer](path)
    assert path.is_symlink() and os.readlink(path) == link_text
    assert target.read_bytes() == expected[writer] and not target.is_symlink()
    umask = os.umask(0)
    os.umask(umask)
    assert target.stat().st_mode & 0o777 == (0o640 if link == "to a file" else 0o666 & ~umask)
    assert sorted(p.name for p in tmp_path.rglob("*")) == sorted(
        ["link", "sub", "target"] + (["middle"] if link == "through links" else []))


# ---------------------------------------------------------------- owners and closed folders

AS_NOBODY = """
import os, resource, signal, sys
os.setgroups([])
os.setgid(65534)
os.setuid(65534)
write, path = WRITERS[sys.argv[1]], sys.argv[2]
print(os.access(os.path.dirname(path), os.W_OK))
write(path)
print("written")
# In place, every write is checked too.
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, (20_000, resource.getrlimit(resource.RLIMIT_FSIZE)[1]))
try:
    write(path)
except RuntimeError as error:
    print(error)
"""

needs_root = pytest.mark.skipif(os.geteuid() != 0, reason="changes owners")


@pytest.fixture
def open_tmp():
    """A new folder that every user may enter (pytest's are closed to others)."""
    folder = pathlib.Path(tempfile.mkdtemp())
    folder.chmod(0o755)
    yield folder
    shutil.rmtree(folder)


@needs_root
@pytest.mark.parametrize("writer", WRITERS)
@pytest.mark.parametrize("place", ["closed folder", "another's file"])
def test_a_file_that_cannot_be_replaced_is_written_in_place(open_tmp, writer, place):
    # The user may write the file; they may not write the folder, or give a new file its owner.
    folder = open_tmp / "folder"
    folder.mkdir(mode=0o755 if place == "closed folder" else 0o777)
    folder.chmod(0o755 if place == "closed folder" else 0o777)
    path = folder / "file"
    path.write_bytes(b"an earlier file\n")
    path.chmod(0o666)
    lines = run_child(AS_NOBODY, writer, path).splitlines()
    assert lines == [str(place != "closed folder"), "written", failed(path, errno.EFBIG)]
    assert os.path.getsize(path) == 20_000  # cut where the limit stopped the second write
    assert (path.stat().st_uid, path.stat().st_gid, path.stat().st_mode & 0o777) == (0, 0, 0o666)
    assert list(folder.iterdir()) == [path]


@needs_root
@pytest.mark.parametrize("writer", WRITERS)
def test_a_replaced_file_keeps_its_owner_and_group(tmp_path, expected, writer):
    path = tmp_path / "file"
    path.write_bytes(b"x" * (1 << 20))
    os.chown(path, NOBODY, NOBODY)
    path.chmod(0o640)
    WRITERS[writer](path)
    assert path.read_bytes() == expected[writer]
    assert (path.stat().st_uid, path.stat().st_gid, path.stat().st_mode & 0o777) == (NOBODY, NOBODY, 0o640)
    assert list(tmp_path.iterdir()) == [path]


# ---------------------------------------------------------------- open descriptors and mount points

AROUND = """
import sys
print("before", flush=True)
WRITERS[sys.argv[1]](sys.argv[2])
print("after", flush=True)
"""


@pytest.mark.parametrize("writer", WRITERS)
@pytest.mark.parametrize("path", ["/dev/stdout", "/dev/fd/1", "/proc/self/fd/1"])
@pytest.mark.parametrize("stdout", ["pipe", "file"])
def test_a_path_through_an_open_descriptor_is_written_in_place(tmp_path, expected, writer, path, stdout):
    command = [sys.executable, "-c", SOURCE + AROUND, writer, path]
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}
    if stdout == "pipe":
        child = subprocess.run(command, capture_output=True, timeout=60, cwd=ROOT, env=env)
        assert child.returncode == 0, child.stderr
        assert child.stdout == b"before\n" + expected[writer] + b"after\n"
        return
    # Opened to append, as `>>` does: the model goes over "before" from the start of the file,
    # as open writes it, and what the program prints afterwards follows it in the same file.
    output = tmp_path / "output"
    with open(output, "ab") as out:
        child = subprocess.run(command, stdout=out, stderr=subprocess.PIPE, timeout=60, cwd=ROOT, env=env)
        inode = os.fstat(out.fileno()).st_ino
    assert child.returncode == 0, child.stderr
    assert output.read_bytes() == expected[writer] + b"after\n"
    assert output.stat().st_ino == inode and list(tmp_path.iterdir()) == [output]


BOUND = """
import os, resource, signal, subprocess, sys
source, target = sys.argv[2:]
subprocess.run(["mount", "--bind", source, target], check=True)
# The first write fails before it is complete: the bound file stays whole.
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
soft, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
resource.setrlimit(resource.RLIMIT_FSIZE, (20_000, hard))
for _ in range(2):
    try:
        WRITERS[sys.argv[1]](target)
        print("written")
    except RuntimeError as error:
        print(error)
    print(open(target, "rb").read(100))
    resource.setrlimit(resource.RLIMIT_FSIZE, (soft, hard))
"""


@pytest.fixture
def mount_namespace(tmp_path):
    """The command that runs a child in a mount namespace of its own, where it may bind files."""
    command = ["unshare", "--mount", "--propagation", "private"]
    (tmp_path / "a").touch()
    (tmp_path / "b").touch()
    try:
        probe = subprocess.run([*command, "mount", "--bind", tmp_path / "a", tmp_path / "b"], capture_output=True)
    except FileNotFoundError:
        pytest.skip("no unshare here")
    (tmp_path / "a").unlink()
    (tmp_path / "b").unlink()
    if probe.returncode != 0:
        pytest.skip(f"no mount namespace here: {probe.stderr.decode().strip()}")
    return command


@pytest.mark.parametrize("writer", WRITERS)
def test_a_file_bound_over_another_is_written_in_place(tmp_path, expected, mount_namespace, writer):
    source, target = tmp_path / "source", tmp_path / "target"
    source.write_bytes(b"an earlier file\n")
    target.write_bytes(b"the file below\n")
    child = subprocess.run([*mount_namespace, sys.executable, "-c", SOURCE + BOUND, writer, source, target],
                           capture_output=True, text=True, timeout=60, cwd=ROOT,
                           env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    assert child.returncode == 0, child.stderr
    head = expected[writer][:100]
    assert child.stdout.splitlines() == [failed(target, errno.EFBIG), str(b"an earlier file\n"), "written", str(head)]
    # Outside the child's namespace: the bound file holds the text, the one below is as it was.
    assert source.read_bytes() == expected[writer] and target.read_bytes() == b"the file below\n"
    assert sorted(tmp_path.iterdir()) == [source, target]


# ---------------------------------------------------------------- pipes

SLOW_READER = """
import sys, time
time.sleep(0.2)
with open(sys.argv[1], "rb") as f, open(sys.argv[2], "wb") as out:
    while chunk := f.read(4096):
        out.write(chunk)
        time.sleep(0.001)
"""


INTERRUPTED = """
import signal, sys, time
signal.signal(signal.SIGINT, signal.default_int_handler)
print("ready", flush=True)
try:
    WRITERS[sys.argv[1]](sys.argv[2])
    print("written", flush=True)
except RuntimeError as e:
    print("error", repr(str(e)), time.monotonic(), flush=True)
"""


@pytest.mark.parametrize("writer", WRITERS)
@pytest.mark.parametrize("reader", ["late and slow", "none", "never reads"])
def test_a_write_to_a_pipe_waits_for_its_reader_and_for_ctrl_c(tmp_path, expected, writer, reader):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    received = tmp_path.parent / f"{tmp_path.name}.received"
    if reader == "never reads":  # lets the open through; the writes then fill the pipe and wait
        held = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
    child = subprocess.Popen([sys.executable, "-c", SOURCE + INTERRUPTED, writer, str(fifo)], stdout=subprocess.PIPE,
                             text=True, cwd=ROOT, env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    try:
        assert child.stdout.readline() == "ready\n"
        if reader == "late and slow":  # the writer waits for it to come, then for room in the pipe
            held = subprocess.Popen([sys.executable, "-c", SLOW_READER, str(fifo), str(received)])
        else:
            time.sleep(0.3)  # the child is waiting for the pipe by now
            sent = time.monotonic()
            child.send_signal(signal.SIGINT)
        out, _ = child.communicate(timeout=20)
    finally:
        child.kill()
        child.stdout.close()
        if reader == "late and slow":
            held.wait(timeout=20)
        elif reader == "never reads":
            os.close(held)
    assert child.returncode == 0
    if reader == "late and slow":
        assert out == "written\n" and received.read_bytes() == expected[writer]
    else:
        words = out.split()
        assert words[:2] == ["error", "'KeyboardInterrupt'"] and float(words[2]) - sent < 0.5
    assert stat.S_ISFIFO(fifo.stat().st_mode) and list(tmp_path.iterdir()) == [fifo]


# ---------------------------------------------------------------- reading

@pytest.mark.parametrize("load", [kestrum.load_lp, kestrum.load_qplib])
def test_a_folder_is_a_file_that_cannot_be_opened(tmp_path, load):
    with pytest.raises(RuntimeError) as error:
        load(tmp_path)
    assert str(error.value) == f"Failed to open file {tmp_path}"
