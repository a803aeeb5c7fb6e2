"""The teacher's side of collect against what a hostile or broken computer
may send: an archive whose index names paths outside the collect folder,
lies about its data, or holds names too long or paths too deep for the
teacher's file system. Each row: what the computer sends, and what the
teacher's side makes of it, written out as data: refused with a reason, or
the picture that lands and the files it names."""
import errno
import json
import os
import stat

import pytest

from ansible_collections.schoollab.loader_room.plugins.module_utils import collect_receive as receive
from lesson_kit import FOLDER, Lesson, everything_under, no_disk_syncs, tidy, tree_of, write_archive  # noqa: F401 (fixtures)

HOST, LABEL = "pc01", "2026-12-17 10-00-00"
# Names as DOS writes them (code page 866, one byte a letter), over 255
# bytes once UTF-8 here, and the names they land under: 93 letters (186
# bytes), ~, the first 8 hex digits of the SHA-256 of the raw name, the extension.
LONG = "Я" * 150 + ".PAS"  # 304 bytes here
LONG_HERE = "Я" * 93 + "~ff0e17fb.PAS"
LONGER = "Я" * 200  # 400 bytes here, no extension
LONGER_HERE = "Я" * 95 + "~a174d610"
DEEP = 1100  # folders in a row: a path far over PATH_MAX
# What DIR holds after a refused archive: nothing of the computer's (but
# for the record begun at the start, which the run's last step replaces).
NOTHING = {".loader-collect": FOLDER, ".loader-collect/incoming": FOLDER}


def without_begun_records(tree):
    return {path: what for path, what in tree.items() if not path.startswith(".loader-collect/collects")}


def entry(raw, data=b"", student="anna", kind="f", **over):
    """(index entry, member data) of a file or folder as a computer sends it."""
    item = {"student": student, "key": raw.hex(), "kind": kind}
    if kind == "f":
        item.update(size=len(data), mtime=1765960000.0, ctime=1765960000.0)
    item.update(over)
    return item, (data if kind == "f" else None)


def archive_of(items, students=("anna",), seen=None):
    """(index, blobs): members numbered in order, unless an entry names its own."""
    index = {"format": 3, "students": {}, "entries": []}
    blobs = []
    for item, data in items:
        if data is not None:
            item.setdefault("member", str(len(blobs)))
            blobs.append(data)
        index["entries"].append(item)
    for student in students:
        keys = [item["key"] for item, _ in items if item.get("student") == student]
        index["students"][student] = {"seen": keys if seen is None else seen, "not_copied": []}
    return index, blobs


def refused(items, **options):
    return items, options, "bad_archive", NOTHING, None


def lands(items, picture, named=(), **options):
    return items, options, None, picture, list(named)


CASES = [
    pytest.param(*refused([entry(b"X.PAS", b"x", student="../../../outside")],
                          students=("../../../outside",)), id="student_named_out_of_the_folder"),
    pytest.param(*refused([entry(b"X.PAS", b"x", student="..")], students=("..",)), id="student_named_dot_dot"),
    pytest.param(*refused([entry(b"X.PAS", b"x", student="")], students=("",)), id="student_named_nothing"),
    pytest.param(*refused([entry(b"X.PAS", b"x", student="a\0b")], students=("a\0b",)), id="student_name_with_nul"),
    pytest.param(*refused([entry(b"X.PAS", b"x", student="a/b")], students=("a/b",)), id="student_name_with_slash"),
    pytest.param(*refused([entry(b"X.PAS", b"x", student="ghost")]), id="entry_of_a_student_not_listed"),
    pytest.param(*refused([entry(b"../../../X", b"x")]), id="path_out_of_the_folder"),
    pytest.param(*refused([entry(b"A/../../X", b"x")]), id="path_climbing_from_inside"),
    pytest.param(*refused([entry(b"/home/teacher/.config/autostart/x.desktop", b"x")]), id="absolute_path"),
    pytest.param(*refused([entry(b"A\0B", b"x")]), id="nul_in_a_name"),
    pytest.param(*refused([entry(b"A//B", b"x")]), id="empty_name_between_slashes"),
    pytest.param(*refused([entry(b"", b"x")]), id="empty_path"),
    pytest.param(*refused([entry(b"./X", b"x")]), id="dot_as_a_folder"),
    pytest.param(*refused([entry(b"X" * 256, b"x")]), id="raw_name_over_255_bytes"),
    pytest.param(*refused([entry(b"X.PAS", b"1"), entry(b"X.PAS", b"2")]), id="the_same_path_twice"),
    pytest.param(*refused([entry(b"X", kind="d"), entry(b"X", b"2")]), id="the_same_path_as_folder_and_file"),
    pytest.param(*refused([entry(b"X", b"file"), entry(b"X/Y.PAS", b"in it")]), id="file_is_also_a_folder"),
    pytest.param(*refused([entry(b"X.PAS", b"x", member="99")]), id="member_not_in_the_archive"),
    pytest.param(*refused([entry(b"X.PAS", b"x", member="0"), entry(b"Y.PAS", b"y", member="0")]),
                 id="two_files_one_member"),
    pytest.param(*refused([entry(b"X.PAS", b"xx", size=1)]), id="size_disagrees_with_the_data"),
    pytest.param(*refused([entry(b"X.PAS", b"x" * 8, size=100, extents=[[50, 4], [10, 4]])]),
                 id="extents_out_of_order"),
    pytest.param(*refused([entry(b"X.PAS", b"x" * 8, size=100, extents=[[10, 4], [12, 4]])]),
                 id="extents_overlapping"),
    pytest.param(*refused([entry(b"X.PAS", b"x" * 8, size=100, extents=[[10, 4], [98, 4]])]),
                 id="extent_past_the_size"),
    pytest.param(*refused([entry(b"X.PAS", b"x" * 8, size=100, extents=[[10, 4]])]),
                 id="extents_sum_not_the_data"),
    pytest.param(*refused([entry(b"X.PAS", b"x", size=-1)]), id="negative_size"),
    pytest.param(*refused([entry(b"X.PAS", b"x", mtime="yesterday")]), id="time_not_a_number"),
    pytest.param(*refused([entry(b"X.PAS", b"x", mtime=1.8e28)]), id="time_past_any_date"),
    pytest.param(*refused([entry(b"X.PAS", b"x", kind="l")]), id="kind_unknown"),
    pytest.param(*refused([entry(b"X.PAS", b"x")], format=2), id="index_of_another_version"),
    pytest.param(*refused([entry(("Я" * 150).encode() + b".PAS", b"x")]),
                 id="utf8_name_of_304_bytes_no_computer_can_hold"),
    pytest.param(*lands([entry(LONG.encode("cp866"), "длинное".encode())], {LONG_HERE: "длинное".encode()},
                        [{"path": LONG, "reason": "shortened", "name": LONG_HERE}]),
                 id="cp866_name_of_150_letters_lands_shortened_and_named"),
    pytest.param(*lands([entry(LONGER.encode("cp866"), kind="d"), entry(LONGER.encode("cp866") + b"/A.PAS", b"a")],
                        {LONGER_HERE: FOLDER, LONGER_HERE + "/A.PAS": b"a"},
                        [{"path": LONGER, "reason": "shortened", "name": LONGER_HERE}]),
                 id="cp866_folder_of_200_letters_lands_shortened_with_what_is_in_it"),
    pytest.param(*lands([entry(b"/".join([b"D"] * DEEP) + b"/END.PAS", b"deep")],
                        {"/".join(["D"] * DEEP) + "/END.PAS": b"deep",
                         **{"/".join(["D"] * depth): FOLDER for depth in range(1, DEEP + 1)}}),
                 id="path_1100_folders_deep_lands"),
    pytest.param(*lands([entry(b"SPARSE.DAT", b"ab" + b"cd", size=1 << 28, extents=[[0, 2], [(1 << 28) - 2, 2]])],
                        {"SPARSE.DAT": ("sparse", 1 << 28, b"ab", b"cd")}),
                 id="sparse_file_lands_with_its_holes"),
    pytest.param(*lands([entry(b"EMPTY", kind="d"), entry(b"A.PAS", b"")], {"EMPTY": FOLDER, "A.PAS": b""}),
                 id="empty_folder_and_empty_file"),
    pytest.param(*lands([entry(b"A.PAS", b"a")], {"A.PAS": b"a"},
                        [{"path": "GONE.PAS", "reason": "missing"}], seen=[b"A.PAS".hex(), b"GONE.PAS".hex()]),
                 id="seen_but_neither_sent_nor_here_is_named"),
]


def read_back(root):
    """The picture as data; a big sparse file as (sparse, size, first, last)."""
    def content(fd):
        info = os.fstat(fd)
        if info.st_size <= 1 << 20:
            return os.read(fd, info.st_size + 1)
        assert info.st_blocks * 512 < 1 << 20, "holes written as data"
        return ("sparse", info.st_size, os.pread(fd, 2, 0), os.pread(fd, 2, info.st_size - 2))
    return tree_of(root, content)


@pytest.mark.parametrize("items, options, reason, expected, named", CASES)
def test_what_a_computer_sends(tmp_path, items, options, reason, expected, named):
    lesson = Lesson(tmp_path)
    started = receive.start(str(lesson.dest), [HOST])
    index, blobs = archive_of(items, **{k: v for k, v in options.items() if k != "format"})
    if "format" in options:
        index["format"] = options["format"]
    archive = tmp_path / "collected" / ".loader-collect" / "incoming" / f"{HOST}.tar"
    write_archive(archive, index, blobs)
    before = sorted(os.listdir(tmp_path))
    if reason:
        with pytest.raises(receive.Refused) as stopped:
            receive.unpack(started["dest"], HOST, str(archive), LABEL)
        assert stopped.value.reason == reason
        assert str(stopped.value).startswith("the computer sent an archive that cannot be right: ")
        assert without_begun_records(tree_of(lesson.dest)) == expected
    else:
        record = receive.unpack(started["dest"], HOST, str(archive), LABEL)
        assert read_back(lesson.dest / "Сборы" / LABEL / HOST / "anna") == expected
        assert record["students"]["anna"]["not_copied"] + record["students"]["anna"]["renamed"] == named
    assert sorted(os.listdir(tmp_path)) == before  # nothing beside DIR
    assert not archive.exists() and os.listdir(lesson.dest / ".loader-collect" / "incoming") == []


def test_not_an_archive_is_refused(tmp_path):
    started = receive.start(str(tmp_path / "collected"), [HOST])
    archive = tmp_path / "collected" / ".loader-collect" / "incoming" / f"{HOST}.tar"
    archive.write_bytes(b"this is no tar" * 100)
    with pytest.raises(receive.Refused) as stopped:
        receive.unpack(started["dest"], HOST, str(archive), LABEL)
    assert stopped.value.reason == "bad_archive" and not archive.exists()


def test_a_shortened_name_stays_the_same_on_every_later_run(tmp_path):
    lesson = Lesson(tmp_path)
    raw = LONG.encode("cp866")
    lesson.collect({HOST: {"anna": {raw: b"one"}}}, "1")
    lesson.collect({HOST: {"anna": {raw: b"two", b"B.PAS": b"b"}}}, "2")
    assert lesson.picture("1", HOST, "anna") == {LONG_HERE: b"one"}
    assert lesson.picture("2", HOST, "anna") == {LONG_HERE: b"two", "B.PAS": b"b"}


def test_a_deep_tree_deleted_later_leaves_the_next_runs_working(tmp_path):
    lesson = Lesson(tmp_path)
    deep = b"/".join([b"D"] * DEEP) + b"/END.PAS"
    lesson.collect({HOST: {"anna": {deep: b"deep", b"A.PAS": b"a"}}}, "1")
    second = lesson.collect({HOST: {"anna": {b"A.PAS": b"a2"}}}, "2")
    third = lesson.collect({HOST: {"anna": {b"A.PAS": b"a2", b"B.PAS": b"b"}}}, "3")
    assert lesson.newest(HOST, "anna") == {"A.PAS": b"a2", "B.PAS": b"b"}
    assert lesson.picture("1", HOST, "anna")["/".join(["D"] * DEEP) + "/END.PAS"] == b"deep"
    assert (second[HOST]["students"]["anna"]["deleted"], third[HOST]["students"]["anna"]["new"]) == (1, 1)


def test_no_room_on_the_teachers_disk_refuses_before_writing(tmp_path, monkeypatch):
    lesson = Lesson(tmp_path)
    lesson.collect({HOST: {"anna": {b"A.PAS": b"a"}}}, "1")
    monkeypatch.setattr(receive, "RESERVE", 1 << 50)
    kept = everything_under(lesson.dest / "Сборы")
    with pytest.raises(receive.Refused) as stopped:
        lesson.collect({HOST: {"anna": {b"A.PAS": b"a2"}}}, "2")
    assert stopped.value.reason == "no_space_teacher"
    assert "the teacher's computer has too little free space" in str(stopped.value)
    assert everything_under(lesson.dest / "Сборы") == kept
    assert os.listdir(lesson.dest / ".loader-collect" / "incoming") == []


@pytest.mark.parametrize("fault, raised", [(OSError(errno.ENOSPC, "No space left on device"), receive.Refused),
                                           (KeyboardInterrupt(), KeyboardInterrupt)],
                         ids=["teachers_disk_full_midway_said_of_the_teachers", "run_cut_off_midway"])
def test_a_failure_midway_leaves_no_partial_picture_and_the_next_run_lands_all(tmp_path, monkeypatch, fault, raised):
    lesson = Lesson(tmp_path)
    lesson.collect({HOST: {"anna": {b"A.PAS": b"a"}}}, "1")
    write, calls = receive._write_sent, []

    def fail_on_the_second(source, out, item):
        calls.append(item)
        if len(calls) == 2:
            raise fault
        return write(source, out, item)
    monkeypatch.setattr(receive, "_write_sent", fail_on_the_second)
    tree = {b"A.PAS": b"a2", b"B.PAS": b"b", b"C.PAS": b"c"}
    with pytest.raises(raised) as stopped:
        lesson.collect({HOST: {"anna": tree}}, "2")
    if raised is receive.Refused:
        assert stopped.value.reason == "no_space_teacher"
    monkeypatch.undo()
    assert not (lesson.dest / "Сборы" / "2").exists()
    assert os.listdir(lesson.dest / ".loader-collect" / "incoming") == []
    assert lesson.newest(HOST, "anna") == {"A.PAS": b"a"}
    lesson.collect({HOST: {"anna": tree}}, "3")
    assert lesson.newest(HOST, "anna") == {"A.PAS": b"a2", "B.PAS": b"b", "C.PAS": b"c"}


def test_a_picture_is_the_teachers_alone_and_read_only(tmp_path):
    lesson = Lesson(tmp_path)
    lesson.collect({HOST: {"anna": {b"L/A.PAS": b"a", b"B.PAS": b"b"}}}, "1")
    root = lesson.dest / "Сборы" / "1" / HOST / "anna"
    for path in [root, *root.rglob("*")]:
        wanted = 0o700 if path.is_dir() else 0o400
        assert stat.S_IMODE(path.stat().st_mode) == wanted, path
    assert stat.S_IMODE(lesson.dest.stat().st_mode) == 0o700
    assert json.loads((lesson.dest / ".loader-collect" / f"{HOST}.json").read_text())["format"] == 3


@pytest.mark.parametrize("mtime", [1765960000.5, 1765960000_500000000], ids=["in_seconds", "in_nanoseconds"])
def test_a_files_time_lands_as_sent_and_is_given_back_as_it_came(tmp_path, mtime):
    lesson = Lesson(tmp_path)
    started = receive.start(str(lesson.dest), [HOST])
    index, blobs = archive_of([entry(b"A.PAS", b"a", mtime=mtime, ctime=mtime)])
    archive = lesson.dest / ".loader-collect" / "incoming" / f"{HOST}.tar"
    write_archive(archive, index, blobs)
    record = receive.unpack(started["dest"], HOST, str(archive), LABEL)
    assert os.stat(lesson.dest / HOST / "anna" / "A.PAS").st_mtime_ns == 1765960000_500000000
    assert record["students"]["anna"]["files"]["A.PAS"]["mtime"] == 1765960000.5
    assert receive.start(str(lesson.dest), [HOST])["have"][HOST]["anna"]["f"] == {b"A.PAS".hex(): [1, mtime, mtime]}
