"""Collect, end to end without ssh: a student's DOSWORK packed as the
computer packs it, unpacked as the teacher's side unpacks it. Expected
names are written out, never worked out by the rule under test."""
import json
import os
import stat
import time
from pathlib import Path

import pytest

from ansible_collections.schoollab.loader_room.plugins.module_utils import collect
from ansible_collections.schoollab.loader_room.plugins.module_utils import collect_receive as receive

HOST = "pc01"
CP = "ПРИМЕР.PAS".encode("cp866")
UTF = "ПРИМЕР.PAS".encode()
DIR = object()  # a folder, in a tree given as {raw path: bytes or DIR}


class Room:
    """One computer with the student anna, and the teacher's DIR."""

    def __init__(self, tmp):
        self.home = tmp / "home" / "anna"
        self.work = os.fsencode(self.home / "DOSWORK")
        os.makedirs(self.work)
        self.dest = tmp / "collected"
        self.archives = tmp / "archives"
        self.runs = 0

    def set_tree(self, tree):
        """DOSWORK made to hold exactly tree."""
        for folder, dirs, files in os.walk(self.work, topdown=False):
            for leaf in files:
                os.unlink(os.path.join(folder, leaf))
            for leaf in dirs:
                path = os.path.join(folder, leaf)
                os.unlink(path) if os.path.islink(path) else os.rmdir(path)
        for raw, content in sorted(tree.items()):
            path = os.path.join(self.work, raw)
            if content is DIR:
                os.makedirs(path, exist_ok=True)
            else:
                os.makedirs(os.path.dirname(path), exist_ok=True)
                Path(os.fsdecode(path)).write_bytes(content)

    def write(self, raw, content):
        Path(os.fsdecode(os.path.join(self.work, raw))).write_bytes(content)

    def collect(self, label=None, clock=lambda: time.time_ns() + 10**9):
        """One collect; returns (the computer's answer, anna's part of the
        teacher's record). The clock says a second later than now: no file
        looks freshly saved."""
        self.runs += 1
        label = label or f"run{self.runs}"
        started = collect.start(str(self.dest), [HOST])
        os.makedirs(self.archives, exist_ok=True)
        packed = collect.pack([{"name": "anna", "home": str(self.home)}], started["have"][HOST],
                              str(self.archives), clock=clock)
        fetched = self.dest / ".loader-collect" / "incoming" / f"{HOST}.tar"
        if packed["sent"]:
            os.rename(packed["archive"], fetched)
            record = collect.unpack(str(self.dest), HOST, str(fetched), label)
        else:
            record = receive.finish(started["dest"], label, {HOST: {"packed": packed}})[HOST]
        return packed, record["students"].get("anna", {})

    def copies(self, where=None):
        """{path: bytes, or "/" for a folder} of anna's newest picture (or of where)."""
        root = Path(where) if where else self.dest / HOST / "anna"
        tree = {}
        for path in sorted(root.resolve().rglob("*")):
            tree[str(path.relative_to(root.resolve()))] = "/" if path.is_dir() else path.read_bytes()
        return tree

    def state(self):
        return json.loads((self.dest / ".loader-collect" / f"{HOST}.json").read_text())


@pytest.fixture
def room(tmp_path):
    return Room(tmp_path)


# Each case: the trees DOSWORK holds at each collect, and anna's newest
# picture after the last one. A raw name keeps its name here for good.
NAME_CASES = [
    pytest.param([{UTF: b"utf\n", CP: b"cp\r\n"}],
                 {"ПРИМЕР.PAS": b"utf\n", "ПРИМЕР~2.PAS": b"cp\r\n"},
                 id="clash_in_one_run_utf8_keeps_its_name_cp866_takes_2"),
    pytest.param([{CP: b"cp\r\n"}, {CP: b"cp\r\n", UTF: b"utf\n"}],
                 {"ПРИМЕР.PAS": b"cp\r\n", "ПРИМЕР~2.PAS": b"utf\n"},
                 id="cp866_first_utf8_later_takes_2"),
    pytest.param([{UTF: b"utf\n"}, {UTF: b"utf\n", CP: b"cp\r\n"}],
                 {"ПРИМЕР.PAS": b"utf\n", "ПРИМЕР~2.PAS": b"cp\r\n"},
                 id="utf8_first_cp866_later_takes_2"),
    pytest.param([{UTF: b"utf\n", CP: b"cp\r\n"}, {CP: b"cp\r\n"}, {CP: b"cp again\r\n"}],
                 {"ПРИМЕР~2.PAS": b"cp again\r\n"},
                 id="deleted_twin_never_gives_its_name_to_the_other"),
    pytest.param([{UTF: b"utf\n", CP: b"cp\r\n"}, {}, {CP: b"cp back\r\n"}, {CP: b"cp back\r\n", UTF: b"u2\n"}],
                 {"ПРИМЕР.PAS": b"u2\n", "ПРИМЕР~2.PAS": b"cp back\r\n"},
                 id="both_deleted_and_made_again_in_the_other_order_keep_their_names"),
    pytest.param([{b"A.PAS": b"1"}, {}, {b"A.PAS": b"2"}],
                 {"A.PAS": b"2"},
                 id="deleted_and_made_again_comes_back_to_its_name"),
    pytest.param([{b"X.PAS": b"file"}, {b"X.PAS": DIR, b"X.PAS/B.PAS": b"b"}],
                 {"X~2.PAS": "/", "X~2.PAS/B.PAS": b"b"},
                 id="file_becomes_folder_gets_a_free_name"),
    pytest.param([{b"LESSON": DIR, b"LESSON/A.PAS": b"a"}, {b"LESSON": b"now a file"}],
                 {"LESSON~2": b"now a file"},
                 id="folder_becomes_file_gets_a_free_name"),
    pytest.param([{b"X.PAS": b"1"}, {b"X.PAS": DIR}, {b"X.PAS": b"3"}],
                 {"X.PAS": b"3"},
                 id="file_folder_file_each_kind_keeps_its_own_name"),
    pytest.param([{"ЗАДАЧИ".encode("cp866"): DIR, "ЗАДАЧИ".encode("cp866") + b"/" + CP: b"in"}],
                 {"ЗАДАЧИ": "/", "ЗАДАЧИ/ПРИМЕР.PAS": b"in"},
                 id="cp866_folder_and_file_read_as_dos_wrote_them"),
    pytest.param([{b"README": b"1", "README".encode("cp866"): b"same bytes"}],
                 {"README": b"same bytes"},
                 id="ascii_name_is_the_same_bytes_in_both"),
    pytest.param([{b".profile": b"p", b"\xaf\xe0\xae\xe4\xa8\xab\xec": b"q"}],
                 {".profile": b"p", "профиль": b"q"},
                 id="dotfile_kept_and_cp866_name_without_extension"),
]


@pytest.mark.parametrize("runs, expected", NAME_CASES)
def test_name_map(room, runs, expected):
    for tree in runs:
        room.set_tree(tree)
        room.collect()
    assert room.copies() == expected


def test_a_touched_file_of_the_same_content_is_the_same_copy(room):
    room.set_tree({b"A.PAS": b"one"})
    room.collect("1")
    os.utime(os.path.join(room.work, b"A.PAS"), (1, 1))  # touched, not changed
    packed, unpacked = room.collect("2")
    assert (packed["sent"], unpacked["changed"]) == (1, 0)
    pictures = room.dest / "Сборы"
    assert os.path.samefile(pictures / "1" / HOST / "anna" / "A.PAS", pictures / "2" / HOST / "anna" / "A.PAS")


def test_same_size_rewrite_with_mtime_put_back_is_seen_by_ctime(room):
    room.set_tree({b"A.PAS": b"aaaa"})
    room.collect()
    path = os.path.join(room.work, b"A.PAS")
    before = os.stat(path)
    room.write(b"A.PAS", b"bbbb")
    os.utime(path, ns=(before.st_atime_ns, before.st_mtime_ns))
    packed, unpacked = room.collect()
    assert (packed["sent"], unpacked["changed"]) == (1, 1)
    assert room.copies() == {"A.PAS": b"bbbb"}


def test_nothing_new_makes_no_archive(room):
    room.set_tree({b"A.PAS": b"one", b"EMPTY": DIR})
    first, _ = room.collect()
    again, _ = room.collect()
    assert first["sent"] == 3 and first["archive"]  # the student's folder, EMPTY, A.PAS
    assert (again["sent"], again["archive"], again["files"]) == (0, "", 1)
    assert os.listdir(room.archives) == []


def test_a_rerun_with_nothing_new_answers_with_the_computers_outcome(room):
    room.set_tree({b"A.PAS": b"one", b"LESSON": DIR, b"LESSON/B.PAS": b"two"})
    room.collect()
    again, _ = room.collect()
    assert collect.outcome(again, "/home/t/w") == {
        "kind": "collect", "students": ["anna"], "files": 2, "new": 0, "changed": 0, "deleted": 0,
        "changing": [], "not_copied": [], "renamed": [], "per_student": {"anna": {"files": 2, "sent": 0}},
        "dest": "/home/t/w"}


def test_a_file_saved_in_the_same_clock_tick_as_its_read_is_compared_again_next_time(room):
    room.set_tree({b"A.PAS": b"one"})
    # Read in the very tick of its ctime, however slow this machine is now.
    ctime = os.stat(os.path.join(room.work, b"A.PAS")).st_ctime_ns
    first, _ = room.collect(clock=lambda: ctime)
    again, unpacked = room.collect()
    last, _ = room.collect()
    assert (first["sent"], again["sent"], unpacked["changed"], last["sent"]) == (2, 1, 0, 0)


def test_a_copy_deleted_here_comes_again(room):
    room.set_tree({b"A.PAS": b"one"})
    room.collect()
    (room.dest / HOST / "anna" / "A.PAS").unlink()
    packed, unpacked = room.collect()
    assert packed["sent"] == 1
    assert room.copies() == {"A.PAS": b"one"}


# How a file changes while it is read: how many reads see it change.
@pytest.mark.parametrize("changes, expected_changing, expected_copy", [
    pytest.param(1, [], b"final", id="changed_once_read_again"),
    pytest.param(collect.ATTEMPTS, ["anna/A.PAS"], b"old", id="changing_every_time_left_for_next_time"),
], )
def test_a_file_changing_while_read(room, monkeypatch, changes, expected_changing, expected_copy):
    room.set_tree({b"A.PAS": b"old"})
    room.collect()
    room.write(b"A.PAS", b"newer")
    add, seen = collect.Packer.add, []

    def add_then_write(packer, fd, pieces):
        answer = add(packer, fd, pieces)
        seen.append(pieces)
        if len(seen) <= changes:
            room.write(b"A.PAS", b"final" if len(seen) == changes else b"x" * len(seen))
        return answer
    monkeypatch.setattr(collect.Packer, "add", add_then_write)
    packed, _ = room.collect()
    assert packed["changing"] == expected_changing
    assert room.copies() == {"A.PAS": expected_copy}
    monkeypatch.undo()
    room.collect()
    assert room.copies()["A.PAS"] == b"final"


def test_same_size_rewrite_during_the_read_is_read_again(room, monkeypatch):
    room.set_tree({b"A.PAS": b"aaaa"})
    path = os.path.join(room.work, b"A.PAS")
    add, done = collect.Packer.add, []

    def add_then_rewrite(packer, fd, pieces):
        answer = add(packer, fd, pieces)
        if not done:
            before = os.stat(path)
            room.write(b"A.PAS", b"bbbb")
            os.utime(path, ns=(before.st_atime_ns, before.st_mtime_ns))
            done.append(1)
        return answer
    monkeypatch.setattr(collect.Packer, "add", add_then_rewrite)
    packed, _ = room.collect()
    assert packed["changing"] == [] and room.copies() == {"A.PAS": b"bbbb"}


def test_a_file_cut_short_while_read_never_lands_torn(room, monkeypatch):
    room.set_tree({b"BIG.BIN": b"x" * 3_000_000})
    read, cut = collect._Window.read, []

    def read_then_cut(window, wanted=collect.CHUNK):
        data = read(window, wanted)
        if not cut:
            os.truncate(os.path.join(room.work, b"BIG.BIN"), 10)
            cut.append(1)
        return data
    monkeypatch.setattr(collect._Window, "read", read_then_cut)
    packed, _ = room.collect()
    assert packed["changing"] == [] and room.copies() == {"BIG.BIN": b"x" * 10}


def test_links_pipes_and_unreadable_files_named_not_copied(room, monkeypatch):
    room.set_tree({b"A.PAS": b"a", b"SECRET.PAS": b"s"})
    os.symlink(b"/etc/shadow", os.path.join(room.work, b"SHADOW"))
    os.symlink(b"/etc", os.path.join(room.work, b"ETC"))
    os.mkfifo(os.path.join(room.work, b"PIPE"))
    real_open = os.open

    def no_secret(path, flags, mode=0o777, *, dir_fd=None):
        if path == b"SECRET.PAS":
            raise PermissionError(13, "Permission denied")
        return real_open(path, flags, mode, dir_fd=dir_fd)
    monkeypatch.setattr(os, "open", no_secret)
    packed, _ = room.collect()
    monkeypatch.undo()
    assert sorted(packed["not_copied"]) == [["anna", "ETC", "link"], ["anna", "PIPE", "fifo"],
                                         ["anna", "SECRET.PAS", "unreadable"],
                                         ["anna", "SHADOW", "link"]]
    assert room.copies() == {"A.PAS": b"a"}


# What stops a collect on the teacher's side, before any computer is asked:
# the room first, then DIR.
STOP_CASES = [
    pytest.param([], "", collect.NO_ROOM, id="no_computer_and_no_folder_the_room_said_first"),
    pytest.param([], "collected", collect.NO_ROOM, id="no_computer"),
    pytest.param([HOST], "", collect.NO_DEST, id="no_folder_given"),
]


@pytest.mark.parametrize("hosts, dest, said", STOP_CASES)
def test_what_stops_a_collect_before_the_computers(tmp_path, monkeypatch, hosts, dest, said):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(ValueError) as stopped:
        collect.start(dest, hosts)
    assert str(stopped.value) == said
    assert os.listdir(tmp_path) == []  # nothing made


def test_the_folder_is_taken_by_its_real_path_and_made_the_teachers_alone(tmp_path, monkeypatch):
    (tmp_path / "real").mkdir()
    (tmp_path / "link").symlink_to("real")
    monkeypatch.chdir(tmp_path)
    started = collect.start("link/collected", [HOST], clock=lambda: 0)
    real = tmp_path / "real" / "collected"
    label = collect.now_label(lambda: 0)
    assert started == {"dest": str(real), "have": {HOST: {}}, "label": label, "hosts": [HOST]}
    assert stat.S_IMODE(real.stat().st_mode) == 0o700
    assert sorted(os.listdir(real / ".loader-collect")) == ["collects", "incoming"]
    # Each computer's record begun as not reached, until its own replaces it.
    begun = json.loads((real / ".loader-collect" / "collects" / label / f"{HOST}.json").read_text())
    assert (begun["reached"], begun["reason"]) == (False, "not_reached")


def test_a_folder_that_cannot_be_made_stops_the_run_saying_why(tmp_path):
    (tmp_path / "file").write_bytes(b"")
    with pytest.raises(NotADirectoryError):
        collect.start(str(tmp_path / "file" / "collected"), [HOST])


def test_copies_are_the_teachers_alone(room):
    room.set_tree({b"A/B.PAS": b"b"})
    os.chmod(os.path.join(room.work, b"A/B.PAS"), 0o644)
    room.collect()
    for path in [room.dest / "Сборы", *(room.dest / "Сборы").rglob("*")]:
        wanted = 0o700 if path.is_dir() else 0o400
        assert stat.S_IMODE(path.stat().st_mode) == wanted, path


# Names a collector might once have used for its own files: collected like any.
@pytest.mark.parametrize("raw", [b".loader-new", b".loader-handout", b".loader-move-0",
                                 b"index.json", b"0"], ids=lambda raw: raw.decode())
def test_a_file_named_like_a_temporary_one_is_collected_as_it_is(room, raw):
    room.set_tree({raw: b"mine", b"A.PAS": b"a"})
    room.collect()
    room.write(b"A.PAS", b"changed")
    room.collect()
    assert room.copies() == {raw.decode(): b"mine", "A.PAS": b"changed"}
    assert os.listdir(room.dest / ".loader-collect" / "incoming") == []


def test_leftover_archives_of_a_cut_off_run_are_removed(tmp_path):
    folder = tmp_path / "collect"
    folder.mkdir()
    (folder / "0123456789abcdef.loader-collect.tar").write_bytes(b"x" * 100)
    (folder / "other").write_bytes(b"kept")
    assert collect.archive_folder(str(folder)) == 1
    assert os.listdir(folder) == ["other"]
    assert stat.S_IMODE(folder.stat().st_mode) == 0o711


def test_archives_folder_open_to_others_is_refused(tmp_path):
    folder = tmp_path / "collect"
    folder.mkdir(mode=0o777)
    os.chmod(folder, 0o777)
    with pytest.raises(RuntimeError):
        collect.archive_folder(str(folder))


def test_state_written_whole_or_not_at_all(room, monkeypatch):
    room.set_tree({b"A.PAS": b"one"})
    room.collect()
    before = (room.dest / ".loader-collect" / f"{HOST}.json").read_bytes()

    def cut(*args, **kwargs):
        raise KeyboardInterrupt  # the run cut off while writing
    monkeypatch.setattr(json, "dump", cut)
    with pytest.raises(KeyboardInterrupt):
        collect.save_state(str(room.dest / ".loader-collect" / f"{HOST}.json"), {"x": 1})
    monkeypatch.undo()
    assert (room.dest / ".loader-collect" / f"{HOST}.json").read_bytes() == before
    assert [n for n in os.listdir(room.dest / ".loader-collect") if n.endswith(".part")] == []


def test_big_file_is_streamed_not_read_whole(room, monkeypatch):
    content = bytes(range(256)) * (12 << 10)  # 3 MB of data, no hole
    room.set_tree({b"BIG.BIN": content})
    real_read, biggest = os.pread, []

    def watched(fd, wanted, offset):
        biggest.append(wanted)
        return real_read(fd, wanted, offset)
    monkeypatch.setattr(os, "pread", watched)
    room.collect()
    assert max(biggest) <= collect.CHUNK
    assert (room.dest / HOST / "anna" / "BIG.BIN").read_bytes() == content
