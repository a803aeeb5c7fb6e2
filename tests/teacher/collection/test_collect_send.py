"""Collect on a student's computer, against a student who tries to stop,
fill, hang or fool it: each case a DOSWORK (and what the student does while
it is read), and what the archive's index must say, written out as data.
No root, no ssh: the student is the user running the test."""
import errno
import json
import os
import socket
import stat
import tarfile
import time
from pathlib import Path

import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

from ansible_collections.schoollab.loader_room.plugins.module_utils import collect_send
from ansible_collections.schoollab.loader_room.plugins.module_utils.collect_send import Stop, pack
from deep_trees import chain, remove_tree

LONG_CYRILLIC = ("Задача" * 40)[:200].encode("cp866")  # 200 letters as DOS writes them
FOLDER = b"FOLDER12"  # 1,100 of them nest beyond PATH_MAX


def make_deep(work, depth, leaf=b"A.PAS", content=b"deep\r\n"):
    """depth folders FOLDER12/FOLDER12/..., made from each open folder (the
    whole path is too long for a system call), with leaf at the bottom."""
    fd = chain(work, depth, FOLDER)
    out = os.open(leaf, os.O_WRONLY | os.O_CREAT, 0o600, dir_fd=fd)
    os.write(out, content)
    os.close(out)
    os.close(fd)


def deep_keys(depth, leaf=b"A.PAS"):
    folders = [b"/".join([FOLDER] * n).hex() for n in range(1, depth + 1)]
    return folders, b"/".join([FOLDER] * depth + [leaf]).hex()


def sparse(path, size, data_at=None, data=b""):
    with open(path, "wb") as f:
        f.truncate(size)
        if data_at is not None:
            f.seek(data_at)
            f.write(data)


def make_socket(path):
    listener = socket.socket(socket.AF_UNIX)
    listener.bind(os.fsdecode(path))
    listener.close()


class Computer:
    """A computer with the students anna and boris (boris has one file, to
    show that what anna does costs him nothing), and its archives' folder."""

    def __init__(self, tmp):
        self.tmp = tmp
        self.homes = {who: tmp / "home" / who for who in ("anna", "boris")}
        for home in self.homes.values():
            (home / "DOSWORK").mkdir(parents=True)
        self.work = os.fsencode(self.homes["anna"] / "DOSWORK")
        (self.homes["boris"] / "DOSWORK" / "B.PAS").write_bytes(b"boris\r\n")
        self.archives = tmp / "archives"
        self.archives.mkdir()

    def path(self, raw):
        return os.path.join(self.work, raw)

    def pack(self, **options):
        students = [{"name": who, "home": str(home)} for who, home in self.homes.items()]
        result = pack(students, {}, str(self.archives), clock=lambda: time.time_ns() + 10**9, **options)
        index, data = None, {}
        if result["archive"]:
            with tarfile.open(result["archive"]) as tar:
                for member in tar:
                    content = tar.extractfile(member).read()
                    if member.name == "index.json":
                        index = json.loads(content)
                    else:
                        data[member.name] = content
        return result, index, data

    def landed(self, index, data, student="anna"):
        """{raw path: the file as the teacher's side writes it back (see
        picture), or "d" for a folder}."""
        tree = {}
        for entry in index["entries"]:
            if entry["student"] != student:
                continue
            raw = bytes.fromhex(entry["key"])
            if entry["kind"] == "d":
                tree[raw] = "d"
                continue
            whole, at, pieces = data[entry["member"]], 0, {}
            for offset, length in entry.get("extents", [[0, entry["size"]]]):
                pieces[offset] = whole[at:at + length]
                at += length
            tree[raw] = picture(entry["size"], pieces)
        return tree


BLOCK = 64 << 10


def picture(size, pieces):
    """A file of size bytes holding pieces {offset: bytes}, zeros elsewhere,
    as (size, {block offset: the block's bytes}) without the blocks of
    zeros: two files compare equal this way when their bytes do, and a file
    of 2 GB of holes costs nothing to compare."""
    blocks = {}
    for offset, content in pieces.items():
        for at in range(0, len(content)):
            if content[at]:
                start = (offset + at) // BLOCK * BLOCK
                break
        else:
            continue
        for block in range(start, offset + len(content), BLOCK):
            first, last = max(block, offset), min(block + BLOCK, offset + len(content))
            chunk = bytearray(blocks.get(block, bytes(min(BLOCK, size - block))))
            chunk[first - block:last - block] = content[first - offset:last - offset]
            if any(chunk):
                blocks[block] = bytes(chunk)
    return size, blocks


def plain(content):
    return picture(len(content), {0: content})


@pytest.fixture
def computer(tmp_path):
    yield Computer(tmp_path)
    # Pass or fail: a DOSWORK 1,100 folders deep is past pytest's own removal.
    remove_tree(tmp_path / "home")


def swap_after_listing(monkeypatch, swap):
    """The student's move in the moment between the listing of a folder
    and the opening of what it holds (as inotify would let them time it)."""
    real = collect_send._listing
    done = []

    def listing_then_swap(fd):
        found = real(fd)
        if not done and swap(fd, found):
            done.append(1)
        return found
    monkeypatch.setattr(collect_send, "_listing", listing_then_swap)
    return done


def swap_file_for_fifo(fd, found):
    if not any(name == b"B.PAS" for name, _ in found):
        return False
    os.unlink(b"B.PAS", dir_fd=fd)
    os.mkfifo(b"B.PAS", dir_fd=fd)
    return True


def swap_file_for_link(fd, found):
    if not any(name == b"B.PAS" for name, _ in found):
        return False
    os.unlink(b"B.PAS", dir_fd=fd)
    os.symlink(b"/etc/passwd", b"B.PAS", dir_fd=fd)
    return True


def swap_folder_for_link(fd, found):
    if not any(name == b"SUB" for name, _ in found):
        return False
    os.rename(b"SUB", b"MOVED", src_dir_fd=fd, dst_dir_fd=fd)
    os.symlink(b"/etc", b"SUB", dir_fd=fd)
    return True


def swap_folder_for_fifo(fd, found):
    if not any(name == b"SUB" for name, _ in found):
        return False
    os.rename(b"SUB", b"MOVED", src_dir_fd=fd, dst_dir_fd=fd)
    os.mkfifo(b"SUB", dir_fd=fd)
    return True


def swap_folder_for_another(fd, found):
    if not any(name == b"SUB" for name, _ in found):
        return False
    os.rename(b"SUB", b"MOVED", src_dir_fd=fd, dst_dir_fd=fd)
    os.mkdir(b"SUB", dir_fd=fd)
    return True


def listed_as_device(real_listing):
    def listing(fd):
        found = []
        for name, info in real_listing(fd):
            if name == b"DEV":
                fields = list(info)
                fields[stat.ST_MODE] = stat.S_IFCHR | 0o600
                info = os.stat_result(fields)
            found.append((name, info))
        return found
    return listing


def nc(raw, reason, size):
    return {"key": raw.hex(), "reason": reason, "size": size}


# Each case: what the student makes in DOSWORK (computer, monkeypatch),
# the options of pack, and what must come out: anna's files as they land
# (raw path: bytes, "d" a folder), and anna's not_copied in the index.
HOSTILE = [
    pytest.param(lambda c, m: Path(os.fsdecode(c.path(LONG_CYRILLIC))).write_bytes(b"long\r\n"), {},
                 {LONG_CYRILLIC: b"long\r\n"}, [], id="long_cyrillic_name_in_cp866"),
    pytest.param(lambda c, m: make_deep(c.work, 200), {},
                 {**{bytes.fromhex(k): "d" for k in deep_keys(200)[0]},
                  bytes.fromhex(deep_keys(200)[1]): b"deep\r\n"}, [], id="200_nested_folders"),
    pytest.param(lambda c, m: make_deep(c.work, 1100), {},
                 {**{bytes.fromhex(k): "d" for k in deep_keys(1100)[0]},
                  bytes.fromhex(deep_keys(1100)[1]): b"deep\r\n"}, [], id="1100_nested_folders_beyond_path_max"),
    pytest.param(lambda c, m: sparse(c.path(b"SPARSE.DAT"), 2 << 30), {},
                 {b"SPARSE.DAT": picture(2 << 30, {})}, [], id="sparse_2_gb_no_data_sent_as_a_hole"),
    pytest.param(lambda c, m: sparse(c.path(b"SPARSE.DAT"), 2 << 30, (2 << 30) - (1 << 20), b"x" * (1 << 20)),
                 {"max_file_bytes": 4 << 20},
                 {b"SPARSE.DAT": picture(2 << 30, {(2 << 30) - (1 << 20): b"x" * (1 << 20)})}, [],
                 id="sparse_2_gb_data_under_the_limit_sent_as_its_data"),
    pytest.param(lambda c, m: sparse(c.path(b"SPARSE.DAT"), 2 << 30, 1 << 30, b"x" * (1 << 20)),
                 {"max_file_bytes": 512 << 10},
                 {}, [nc(b"SPARSE.DAT", "too_big", 1 << 20)], id="sparse_2_gb_data_over_the_limit_named"),
    pytest.param(lambda c, m: [Path(os.fsdecode(c.path(n))).write_bytes(b"x" * 60_000) for n in (b"A", b"B", b"C")],
                 {"max_student_bytes": 130_000},
                 {b"A": b"x" * 60_000, b"B": b"x" * 60_000}, [nc(b"C", "student_limit", 60_000)],
                 id="student_over_the_limit_the_rest_named"),
    pytest.param(lambda c, m: (Path(os.fsdecode(c.path(b"B.PAS"))).write_bytes(b"b"),
                               swap_after_listing(m, swap_file_for_fifo)), {},
                 {}, [nc(b"B.PAS", "type_changed", 1)], id="fifo_swapped_in_for_a_listed_file"),
    pytest.param(lambda c, m: (Path(os.fsdecode(c.path(b"B.PAS"))).write_bytes(b"b"),
                               swap_after_listing(m, swap_file_for_link)), {},
                 {}, [nc(b"B.PAS", "link_swapped", 1)], id="link_swapped_in_for_a_listed_file"),
    pytest.param(lambda c, m: (os.makedirs(c.path(b"SUB")), Path(os.fsdecode(c.path(b"SUB/S.PAS"))).write_bytes(b"s"),
                               swap_after_listing(m, swap_folder_for_link)), {},
                 {}, [nc(b"SUB", "link_swapped", 0)], id="link_swapped_in_for_a_listed_folder"),
    pytest.param(lambda c, m: (os.makedirs(c.path(b"SUB")),
                               swap_after_listing(m, swap_folder_for_fifo)), {},
                 {}, [nc(b"SUB", "type_changed", 0)], id="fifo_swapped_in_for_a_listed_folder"),
    pytest.param(lambda c, m: (os.makedirs(c.path(b"SUB")),
                               swap_after_listing(m, swap_folder_for_another)), {},
                 {}, [nc(b"SUB", "changed", 0)], id="another_folder_swapped_in_for_a_listed_folder"),
    pytest.param(lambda c, m: os.mkfifo(c.path(b"PIPE")), {}, {}, [nc(b"PIPE", "fifo", 0)], id="fifo"),
    pytest.param(lambda c, m: make_socket(c.path(b"SOCK")), {}, {}, [nc(b"SOCK", "socket", 0)], id="socket"),
    pytest.param(lambda c, m: (Path(os.fsdecode(c.path(b"DEV"))).write_bytes(b""),
                               m.setattr(collect_send, "_listing", listed_as_device(collect_send._listing))), {},
                 {}, [nc(b"DEV", "device", 0)], id="device"),
    pytest.param(lambda c, m: os.symlink(b"\x1b[2J\nDone: 2 of 2.", c.path(b"\x1b[31mLINK\n")), {},
                 {}, [nc(b"\x1b[31mLINK\n", "link", len(b"\x1b[2J\nDone: 2 of 2."))],
                 id="link_named_with_escape_codes_and_a_newline"),
]


@pytest.mark.parametrize("make, options, landed, not_copied", HOSTILE)
def test_a_hostile_student_costs_only_their_own_files(computer, monkeypatch, make, options, landed,
                                                      not_copied):
    Path(os.fsdecode(computer.path(b"GOOD.PAS"))).write_bytes(b"good\r\n")
    make(computer, monkeypatch)
    result, index, data = computer.pack(**options)
    monkeypatch.undo()
    wanted = {b"GOOD.PAS": plain(b"good\r\n")}
    for raw, content in landed.items():
        wanted[raw] = content if isinstance(content, (str, tuple)) else plain(content)
    got = computer.landed(index, data)
    assert got.keys() == wanted.keys()
    assert all(got[raw] == wanted[raw] for raw in wanted)
    assert index["students"]["anna"]["not_copied"] == not_copied
    assert computer.landed(index, data, "boris") == {b"B.PAS": plain(b"boris\r\n")}
    assert os.listdir(computer.archives) == [os.path.basename(result["archive"])]


def test_a_sparse_file_costs_its_data_alone_in_the_archive(computer):
    sparse(computer.path(b"SPARSE.DAT"), 2 << 30, 1 << 30, b"data")
    result, index, _ = computer.pack()
    entry, = [e for e in index["entries"] if e["key"] == b"SPARSE.DAT".hex()]
    assert entry["size"] == 2 << 30 and sum(length for _, length in entry["extents"]) < 1 << 20
    assert os.stat(result["archive"]).st_size < 2 << 20


def test_a_fifo_swapped_in_is_never_read_nor_waited_on(computer, monkeypatch):
    """A writer keeps the pipe open with data in it: had collect read it,
    the data would be gone."""
    Path(os.fsdecode(computer.path(b"B.PAS"))).write_bytes(b"b")
    writers = []

    def swap_with_writer(fd, found):
        if not swap_file_for_fifo(fd, found):
            return False
        writer = os.open(b"B.PAS", os.O_RDWR | os.O_NONBLOCK, dir_fd=fd)
        os.write(writer, b"in the pipe")
        writers.append(writer)
        return True
    swap_after_listing(monkeypatch, swap_with_writer)
    started = time.monotonic()
    result, index, _ = computer.pack()
    assert time.monotonic() - started < 10
    assert os.read(writers[0], 100) == b"in the pipe"
    os.close(writers[0])
    assert ["anna", "B.PAS", "type_changed"] in result["not_copied"]


@pytest.mark.parametrize("make", [
    pytest.param(lambda work: os.symlink(b"/etc", work), id="link"),
    pytest.param(lambda work: os.mkfifo(work), id="fifo"),
    pytest.param(lambda work: Path(os.fsdecode(work)).write_bytes(b"x"), id="file"),
])
def test_dos_work_not_a_folder_is_named_and_never_followed(computer, make):
    os.rmdir(computer.work)
    make(computer.work)
    result, index, data = computer.pack()
    assert ["anna", "", "work"] in result["not_copied"] and "anna" in result["students"]
    assert computer.landed(index, data) == {}
    assert computer.landed(index, data, "boris") == {b"B.PAS": plain(b"boris\r\n")}


@pytest.mark.parametrize("trouble, reason", [
    pytest.param("short_of_room", "no_space_student", id="no_room_on_this_computers_disk"),
    pytest.param("disk_full_while_written", "no_space_student", id="disk_full_while_the_archive_is_written"),
    pytest.param("deadline", "timeout", id="past_the_deadline"),
])
def test_a_collect_that_cannot_finish_fails_the_computer_and_leaves_no_archive(computer, monkeypatch,
                                                                               trouble, reason):
    Path(os.fsdecode(computer.path(b"A.PAS"))).write_bytes(b"a" * 100_000)
    options = {}
    if trouble == "short_of_room":
        monkeypatch.setattr(collect_send, "_free_space", lambda fd: (50 << 20, 100 << 20))
    elif trouble == "disk_full_while_written":
        real_fdopen = os.fdopen

        class Full:  # the archive's file on a disk that fills as it is written
            def __init__(self, f):
                self.f = f

            def write(self, data):
                raise OSError(errno.ENOSPC, "No space left on device")

            def close(self):
                self.f.close()

        monkeypatch.setattr(os, "fdopen", lambda fd, *args, **kwargs: Full(real_fdopen(fd, *args, **kwargs)))
    else:
        options["deadline"] = time.monotonic() - 1
    with pytest.raises(Stop) as stopped:
        computer.pack(**options)
    monkeypatch.undo()
    assert stopped.value.reason == reason
    if reason == "no_space_student":
        assert "this computer's disk" in str(stopped.value)
    assert os.listdir(computer.archives) == []


def test_the_index_names_every_path_seen_and_what_is_gone(computer):
    os.makedirs(computer.path(b"EMPTY"))
    os.makedirs(computer.path(b"SUB"))
    Path(os.fsdecode(computer.path(b"SUB/A.PAS"))).write_bytes(b"a")
    os.mkfifo(computer.path(b"PIPE"))
    result, index, _ = computer.pack()
    assert sorted(bytes.fromhex(k) for k in index["students"]["anna"]["seen"]) == \
        [b"EMPTY", b"PIPE", b"SUB/A.PAS"]
    assert index["format"] == 3
    # Nothing new but a file gone: the archive is made all the same, to say so.
    known = {"anna": {"f": {b"SUB/A.PAS".hex(): [1, 0, 0], b"GONE.PAS".hex(): [1, 0, 0]},
                      "d": [b"EMPTY".hex(), b"SUB".hex()]}}
    info = os.stat(computer.path(b"SUB/A.PAS"))
    known["anna"]["f"][b"SUB/A.PAS".hex()] = [info.st_size, info.st_mtime_ns, info.st_ctime_ns]
    students = [{"name": "anna", "home": str(computer.homes["anna"])}]
    again = pack(students, known, str(computer.archives))
    assert again["sent"] == 1 and again["archive"]


# --- Whatever tree a student makes: pack never raises, never opens a pipe,
# a device or a socket, and every file is sent byte for byte or named.

NAMES = st.binary(min_size=1, max_size=40).filter(lambda n: b"/" not in n and b"\0" not in n
                                                    and n not in (b".", b".."))
TREE = st.recursive(
    st.one_of(st.binary(max_size=3000), st.sampled_from(["fifo", "socket", "link"])),
    lambda children: st.dictionaries(NAMES, children, max_size=4), max_leaves=12)


def build(fd, tree):
    for name, node in tree.items():
        if isinstance(node, dict):
            os.mkdir(name, dir_fd=fd)
            inner = os.open(name, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
            build(inner, node)
            os.close(inner)
        elif node == "fifo":
            os.mkfifo(name, dir_fd=fd)
        elif node == "link":
            os.symlink(b"/etc/passwd", name, dir_fd=fd)
        elif node == "socket":
            listener = socket.socket(socket.AF_UNIX)
            listener.bind(f"/proc/self/fd/{fd}/" + os.fsdecode(name))
            listener.close()
        else:
            out = os.open(name, os.O_WRONLY | os.O_CREAT, 0o600, dir_fd=fd)
            os.write(out, node)
            os.close(out)


def files_of(tree, parts=()):
    for name, node in tree.items():
        if isinstance(node, dict):
            yield from files_of(node, parts + (name,))
        elif isinstance(node, bytes):
            yield b"/".join(parts + (name,)), node


@settings(max_examples=60, deadline=None, database=None,
          suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(tree=st.dictionaries(NAMES, TREE, max_size=6), max_file=st.integers(0, 4000),
       max_student=st.integers(0, 8000))
def test_any_tree_packs_without_error_each_file_sent_whole_or_named(tmp_path_factory, monkeypatch, tree,
                                                                    max_file, max_student):
    computer = Computer(tmp_path_factory.mktemp("computer"))
    fd = os.open(computer.work, os.O_RDONLY | os.O_DIRECTORY)
    build(fd, tree)
    os.close(fd)
    real_open, opened = os.open, []

    def watched(path, flags, mode=0o777, *, dir_fd=None):
        got = real_open(path, flags, mode, dir_fd=dir_fd)
        opened.append(stat.S_IFMT(os.fstat(got).st_mode))
        return got
    monkeypatch.setattr(os, "open", watched)
    result, index, data = computer.pack(max_file_bytes=max_file, max_student_bytes=max_student)
    monkeypatch.undo()
    assert set(opened) <= {stat.S_IFDIR, stat.S_IFREG}
    landed = computer.landed(index, data)
    named = {bytes.fromhex(item["key"]) for item in index["students"]["anna"]["not_copied"]}
    for raw, content in files_of(tree):
        assert landed.get(raw) == plain(content) or (raw in named and len(content) > 0), raw


def test_the_students_file_names_never_reach_the_computers_journal(monkeypatch, capsys):
    """have (every student's file names) is logged as hidden; the answer,
    which names files too, is left whole."""
    import base64
    from ansible.module_utils import basic
    from ansible_collections.schoollab.loader_room.plugins.modules import collect as module

    have = {"anna": {"f": {b"SECRET.PAS".hex(): [1, 2, 3]}, "d": [b"LESSON".hex()]}}
    answer = {"students": ["anna"], "files": 1, "per_student": {"anna": {"files": 1, "sent": 0}},
              "not_copied": [["anna", "LESSON/1", "fifo"]], "changing": [], "sent": 0, "archive": ""}
    got, journal = [], []
    monkeypatch.setattr(module, "archive_folder", lambda folder: 0)
    monkeypatch.setattr(module, "students_here", lambda group, exclude: [{"name": "anna", "home": "/nowhere"}])
    monkeypatch.setattr(module, "pack", lambda students, known, *args, **kwargs: got.append(known) or answer)
    monkeypatch.setattr(basic.AnsibleModule, "log", lambda self, msg, log_args=None: journal.append(msg))
    encoded = base64.b64encode(json.dumps(have).encode()).decode()
    monkeypatch.setattr(basic, "_ANSIBLE_ARGS", json.dumps(
        {"ANSIBLE_MODULE_ARGS": {"have": encoded, "_ansible_no_log": False}}).encode())
    if hasattr(basic, "_ANSIBLE_PROFILE"):  # ansible-core 2.19 names how the arguments are encoded
        monkeypatch.setattr(basic, "_ANSIBLE_PROFILE", "legacy")
    with pytest.raises(SystemExit):
        module.main()
    said = json.loads(capsys.readouterr().out)
    assert got == [have]
    assert journal and not any(b"SECRET".hex() in line or encoded in line for line in journal)
    assert said["not_copied"] == answer["not_copied"] and said["files"] == 1
