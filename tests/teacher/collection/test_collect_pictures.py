"""Every collect a whole picture: a student's history, a tree of DOSWORK
between collects (add, edit, delete, rename, file and folder swapped, a
Cyrillic twin, a computer switched off), and the pictures each collect
must leave: the tree, which files are the previous picture's copy (one
inode), and the record's counts. Expected names are written out, never
worked out by the rule under test."""
import json
import os
import stat

import pytest

from ansible_collections.schoollab.loader_room.plugins.module_utils import collect_receive as receive
from lesson_kit import DIR, FOLDER, Lesson, everything_under, inode_of, no_disk_syncs, tidy, tree_of  # noqa: F401 (fixtures)

HOST = "pc01"
CP = "ПРИМЕР.PAS".encode("cp866")
UTF = "ПРИМЕР.PAS".encode()
OFF = None  # the computer switched off at that collect


def step(tree, picture, linked=(), counts=(0, 0, 0)):
    """One collect: anna's DOSWORK then (or OFF), her picture of it, the
    files of it that are the previous picture's copies, (new, changed, deleted)."""
    return tree, picture, set(linked), counts


HISTORIES = [
    pytest.param([step({b"A.PAS": b"a"}, {"A.PAS": b"a"}, counts=(1, 0, 0)),
                  step({b"A.PAS": b"a", b"B.PAS": b"b"}, {"A.PAS": b"a", "B.PAS": b"b"}, ["A.PAS"], (1, 0, 0))],
                 id="add"),
    pytest.param([step({b"A.PAS": b"one"}, {"A.PAS": b"one"}, counts=(1, 0, 0)),
                  step({b"A.PAS": b"two"}, {"A.PAS": b"two"}, counts=(0, 1, 0))],
                 id="edit"),
    pytest.param([step({b"A.PAS": b"a", b"B.PAS": b"b"}, {"A.PAS": b"a", "B.PAS": b"b"}, counts=(2, 0, 0)),
                  step({b"A.PAS": b"a"}, {"A.PAS": b"a"}, ["A.PAS"], (0, 0, 1)),
                  step({b"A.PAS": b"a"}, {"A.PAS": b"a"}, ["A.PAS"])],
                 id="delete_then_nothing_new"),
    pytest.param([step({b"ZAD1.PAS": b"program"}, {"ZAD1.PAS": b"program"}, counts=(1, 0, 0)),
                  step({b"RESH1.PAS": b"program"}, {"RESH1.PAS": b"program"}, ["RESH1.PAS"], (1, 0, 1))],
                 id="rename_same_content_is_the_same_copy"),
    pytest.param([step({b"A/X.PAS": b"x"}, {"A": FOLDER, "A/X.PAS": b"x"}, counts=(1, 0, 0)),
                  step({b"B/X.PAS": b"x", b"A": DIR}, {"A": FOLDER, "B": FOLDER, "B/X.PAS": b"x"}, ["B/X.PAS"],
                       (1, 0, 1))],
                 id="moved_into_another_folder"),
    pytest.param([step({b"X.PAS": b"file"}, {"X.PAS": b"file"}, counts=(1, 0, 0)),
                  step({b"X.PAS/B.PAS": b"b"}, {"X~2.PAS": FOLDER, "X~2.PAS/B.PAS": b"b"}, counts=(1, 0, 1)),
                  step({b"X.PAS": b"file again"}, {"X.PAS": b"file again"}, counts=(1, 0, 1))],
                 id="file_becomes_folder_and_back_each_kind_keeps_its_name"),
    pytest.param([step({b"LESSON/A.PAS": b"a"}, {"LESSON": FOLDER, "LESSON/A.PAS": b"a"}, counts=(1, 0, 0)),
                  step({b"LESSON": b"now a file"}, {"LESSON~2": b"now a file"}, counts=(1, 0, 1))],
                 id="folder_becomes_file"),
    pytest.param([step({UTF: b"utf\n", CP: b"cp\r\n"}, {"ПРИМЕР.PAS": b"utf\n", "ПРИМЕР~2.PAS": b"cp\r\n"},
                       counts=(2, 0, 0)),
                  step({CP: b"cp\r\n"}, {"ПРИМЕР~2.PAS": b"cp\r\n"}, ["ПРИМЕР~2.PAS"], (0, 0, 1)),
                  step({CP: b"cp again\r\n"}, {"ПРИМЕР~2.PAS": b"cp again\r\n"}, counts=(0, 1, 0)),
                  step({CP: b"cp again\r\n", UTF: b"u2\n"}, {"ПРИМЕР.PAS": b"u2\n", "ПРИМЕР~2.PAS": b"cp again\r\n"},
                       ["ПРИМЕР~2.PAS"], (1, 0, 0))],
                 id="cyrillic_twin_deleted_never_gives_its_name_to_the_other"),
    pytest.param([step({CP: b"cp\r\n"}, {"ПРИМЕР.PAS": b"cp\r\n"}, counts=(1, 0, 0)),
                  step({CP: b"cp\r\n", UTF: b"utf\n"}, {"ПРИМЕР.PAS": b"cp\r\n", "ПРИМЕР~2.PAS": b"utf\n"},
                       ["ПРИМЕР.PAS"], (1, 0, 0))],
                 id="cp866_first_utf8_later_takes_2"),
    pytest.param([step({b"A.PAS": b"a", b"EMPTY": DIR}, {"A.PAS": b"a", "EMPTY": FOLDER}, counts=(1, 0, 0)),
                  step({b"A.PAS": b"a"}, {"A.PAS": b"a"}, ["A.PAS"]),
                  step({b"A.PAS": b"a", b"EMPTY": DIR}, {"A.PAS": b"a", "EMPTY": FOLDER}, ["A.PAS"])],
                 id="empty_folder_deleted_and_made_again"),
    pytest.param([step({b"A.PAS": b"one"}, {"A.PAS": b"one"}, counts=(1, 0, 0)),
                  step(OFF, None),
                  step({b"A.PAS": b"one", b"B.PAS": b"b"}, {"A.PAS": b"one", "B.PAS": b"b"}, ["A.PAS"], (1, 0, 0))],
                 id="computer_switched_off_at_one_collect"),
    pytest.param([step({b"A.PAS": b"a", b"B.PAS": b"b"}, {"A.PAS": b"a", "B.PAS": b"b"}, counts=(2, 0, 0)),
                  step({}, {}, counts=(0, 0, 2)),
                  step({b"B.PAS": b"b"}, {"B.PAS": b"b"}, counts=(1, 0, 0))],
                 id="everything_deleted_then_one_back"),
]


@pytest.mark.parametrize("steps", HISTORIES)
def test_a_students_history(tmp_path, steps):
    lesson = Lesson(tmp_path)
    stored, previous = {}, None
    for number, (tree, picture, linked, counts) in enumerate(steps, 1):
        label = f"2026-12-17 10-00-{number:02d}"
        records = lesson.collect({HOST: None if tree is OFF else {"anna": tree}}, label)
        record = lesson.record(label, HOST)
        assert record == records[HOST]
        if tree is OFF:
            assert not (lesson.dest / "Сборы" / label / HOST).exists()
            assert (record["reached"], record["reason"]) == (False, "unreachable")
            continue
        root = lesson.dest / "Сборы" / label / HOST / "anna"
        assert lesson.picture(label, HOST, "anna") == picture
        assert lesson.newest(HOST, "anna") == picture
        assert os.readlink(lesson.dest / HOST / "anna") == f"../Сборы/{label}/{HOST}/anna"
        shared = {path for path, kind in picture.items() if kind != FOLDER and previous is not None and
                  any(inode_of(root, path) == inode_of(previous, old)
                      for old, content in tree_of(previous).items() if content == kind)}
        assert shared == linked
        mine = record["students"]["anna"]
        assert (mine["new"], mine["changed"], mine["deleted"]) == counts
        assert sorted(mine["files"]) == sorted(path for path, kind in picture.items() if kind != FOLDER)
        # Nothing an earlier collect stored has changed.
        for where, before in stored.items():
            assert everything_under(where) == before
        stored[root] = everything_under(root)
        previous = root


def test_computers_reached_and_not_each_get_their_record(tmp_path):
    lesson = Lesson(tmp_path)
    first = lesson.collect({"pc01": {"anna": {b"A.PAS": b"a"}}, "pc02": {"boris": {b"B.PAS": b"b"}}}, "1")
    second = lesson.collect({"pc01": {"anna": {b"A.PAS": b"a"}}, "pc02": None}, "2")
    assert [first[host]["reached"] for host in ("pc01", "pc02")] == [True, True]
    assert (second["pc01"]["reached"], second["pc02"]["reached"]) == (True, False)
    assert sorted(os.listdir(lesson.dest / "Сборы" / "2")) == ["pc01"]
    assert os.readlink(lesson.dest / "pc02" / "boris") == "../Сборы/1/pc02/boris"
    assert lesson.newest("pc02", "boris") == {"B.PAS": b"b"}


def test_a_rerun_with_nothing_new_makes_a_picture_of_links_alone(tmp_path):
    lesson = Lesson(tmp_path)
    tree = {b"A.PAS": b"a" * 1000, b"L/B.PAS": b"b" * 1000}
    lesson.collect({HOST: {"anna": tree}}, "1")
    for label in "23456789":
        lesson.collect({HOST: {"anna": tree}}, label)
    first = lesson.dest / "Сборы" / "1" / HOST / "anna"
    for label in "23456789":
        root = lesson.dest / "Сборы" / label / HOST / "anna"
        assert inode_of(root, "A.PAS") == inode_of(first, "A.PAS")
        assert inode_of(root, "L/B.PAS") == inode_of(first, "L/B.PAS")
    assert os.stat(first / "A.PAS").st_nlink == 9


def test_each_computers_pictures_get_the_figure_the_size_questions_read(tmp_path):
    from ansible_collections.schoollab.loader_room.plugins.module_utils import lesson
    from lesson_folder import walked_freed, walked_total
    collects = [("2026-12-17 10-00-00", {"pc01": {"anna": {b"A.PAS": b"a" * 5000}}, "pc02": {"boris": {}}}),
                ("2026-12-18 10-00-00", {"pc01": {"anna": {b"A.PAS": b"a" * 5000, b"B.PAS": b"b"}}, "pc02": None}),
                ("2026-12-19 10-00-00", {"pc01": {"anna": {b"B.PAS": b"b"}}, "pc02": {"boris": {b"C": b"c"}}})]
    lesson_folder = Lesson(tmp_path)
    for label, computers in collects:
        lesson_folder.collect(computers, label)
    state = lesson_folder.dest / ".loader-collect" / "collects"
    assert sorted(str(p.relative_to(state)) for p in state.rglob("*" + lesson.FIGURES)) == [
        f"{label}/{host}{lesson.FIGURES}" for label, computers in collects
        for host, trees in sorted(computers.items()) if trees is not None]
    dest = str(lesson_folder.dest)
    total, alone = lesson.sizes(dest)
    assert total == walked_total(dest)
    assert alone == {label: walked_freed(dest, [label]) for label in lesson.labels(dest)}
    first_two = [label for label, _ in collects[:2]]
    assert lesson.freed(dest, first_two) == walked_freed(dest, first_two) > 5000


def test_have_reads_the_newest_picture_and_a_copy_lost_there_comes_again(tmp_path):
    lesson = Lesson(tmp_path)
    lesson.collect({HOST: {"anna": {b"A.PAS": b"a", b"B.PAS": b"b", b"L": DIR}}}, "1")
    have = receive.start(str(lesson.dest), [HOST])["have"][HOST]["anna"]
    assert sorted(have["f"]) == [b"A.PAS".hex(), b"B.PAS".hex()] and have["d"] == [b"L".hex()]
    picture = lesson.dest / "Сборы" / "1" / HOST / "anna"
    os.chmod(picture, 0o700)
    (picture / "B.PAS").unlink()  # the teacher's own doing
    have = receive.start(str(lesson.dest), [HOST])["have"][HOST]["anna"]
    assert sorted(have["f"]) == [b"A.PAS".hex()]
    record = lesson.collect({HOST: {"anna": {b"A.PAS": b"a", b"B.PAS": b"b", b"L": DIR}}}, "2")[HOST]
    assert lesson.newest(HOST, "anna") == {"A.PAS": b"a", "B.PAS": b"b", "L": FOLDER}
    assert record["students"]["anna"]["new"] == 0


def test_the_state_keeps_the_names_for_good(tmp_path):
    lesson = Lesson(tmp_path)
    lesson.collect({HOST: {"anna": {UTF: b"u", CP: b"c"}}}, "1")
    lesson.collect({HOST: {"anna": {}}}, "2")
    state = json.loads((lesson.dest / ".loader-collect" / f"{HOST}.json").read_text())["students"]["anna"]
    assert state["names"] == {"f:" + UTF.hex(): "ПРИМЕР.PAS", "f:" + CP.hex(): "ПРИМЕР~2.PAS"}
    assert (state["files"], state["picture"]) == ({}, "2")


def test_a_real_folder_where_the_link_goes_is_the_teachers_and_left(tmp_path):
    lesson = Lesson(tmp_path)
    (lesson.dest / HOST / "anna").mkdir(parents=True)
    (lesson.dest / HOST / "anna" / "NOTES.TXT").write_bytes(b"teacher's\n")
    lesson.collect({HOST: {"anna": {b"A.PAS": b"a"}}}, "1")
    assert (lesson.dest / HOST / "anna" / "NOTES.TXT").read_bytes() == b"teacher's\n"
    assert lesson.picture("1", HOST, "anna") == {"A.PAS": b"a"}
    assert stat.S_ISDIR((lesson.dest / HOST / "anna").lstat().st_mode)


def test_an_archive_whose_fetch_was_cut_off_is_removed_by_the_last_step(tmp_path):
    lesson = Lesson(tmp_path)
    started = receive.start(str(lesson.dest), [HOST])
    half = lesson.dest / ".loader-collect" / "incoming" / f"{HOST}.tar"
    half.write_bytes(b"\0" * 1000)
    records = receive.finish(started["dest"], started["label"], {HOST: {"packed": {"sent": 3}}})
    assert (records[HOST]["reached"], records[HOST]["reason"]) == (False, "failed")
    assert not half.exists()
