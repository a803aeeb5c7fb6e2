"""Hand-out's placing of a task and the check of its name, without root:
the student is the user running the test."""
import os
import socket
import stat
from pathlib import Path

import pytest

from ansible_collections.schoollab.loader_room.plugins.module_utils import handout
from ansible_collections.schoollab.loader_room.plugins.module_utils.handout import dos_name, place

NAME = "ЗАДАЧА.PAS".encode("cp866")


@pytest.mark.parametrize("name, expected", [
    pytest.param("ЗАДАЧА1.PAS", ("ЗАДАЧА1.PAS".encode("cp866"), []), id="cyrillic_8_3"),
    pytest.param("TASK1.PAS", (b"TASK1.PAS", []), id="latin"),
    pytest.param("README", (b"README", []), id="no_extension"),
    pytest.param("ДЛИННОЕИМЯ.PAS", (None, [("not_8_3", "ДЛИННОЕИМЯ.PAS")]), id="longer_than_8"),
    pytest.param("A.PASC", (None, [("not_8_3", "A.PASC")]), id="extension_longer_than_3"),
    pytest.param("ЗАДАЧА€.PAS", (None, [("not_cp866", "€")]),
                 id="euro_not_in_code_page_866"),
    pytest.param("A.B.C", (None, [("two_dots", "")]), id="two_dots"),
    pytest.param("ЗАД АЧА.PAS", (None, [("space", "")]), id="space"),
    pytest.param("A B+C.PAS", (None, [("space", ""), ("bad_signs", "+")]), id="space_and_plus"),
    pytest.param("a.b.pas", (None, [("two_dots", "")]), id="second_dot_not_called_long"),
    pytest.param("A+B.PAS", (None, [("bad_signs", "+")]), id="plus"),
    pytest.param(".PAS", (None, [("not_8_3", ".PAS")]), id="no_stem"),
])
def test_dos_name(name, expected):
    assert dos_name(name) == expected


@pytest.fixture
def student(tmp_path):
    home = tmp_path / "anna"
    home.mkdir()
    task = tmp_path / "task"
    task.write_bytes(b"program Task;\r\nend.\r\n")
    return {"name": "anna", "home": str(home), "uid": os.getuid(), "gid": os.getgid()}, task


def listing(home):
    return sorted(str(p.relative_to(home)) for p in Path(home).rglob("*"))


@pytest.mark.parametrize("before, overwrite, result, content", [
    pytest.param({}, False, ("served", None), b"program Task;\r\nend.\r\n", id="new_file"),
    pytest.param({NAME: b"mine"}, False, ("kept_own", "own_file"), b"mine", id="own_file_kept"),
    pytest.param({NAME: b"mine"}, True, ("served", None), b"program Task;\r\nend.\r\n", id="overwrite"),
])
def test_place(student, before, overwrite, result, content):
    who, task = student
    work = os.path.join(os.fsencode(who["home"]), b"DOSWORK")
    os.mkdir(work, 0o700)
    for raw, data in before.items():
        Path(os.fsdecode(os.path.join(work, raw))).write_bytes(data)
    results, _ = place(str(task), NAME, [who], overwrite)
    assert results == [{"student": "anna", "outcome": result[0], "reason": result[1]}]
    assert Path(os.fsdecode(os.path.join(work, NAME))).read_bytes() == content
    assert listing(who["home"]) == ["DOSWORK", os.fsdecode(b"DOSWORK/" + NAME)]


@pytest.mark.parametrize("leftover", [b".loader-handout", b".loader-new", b".loader-0123456789abcdef"],
                         ids=lambda raw: raw.decode())
def test_a_students_file_named_like_a_temporary_one_stays(student, leftover):
    who, task = student
    work = os.path.join(os.fsencode(who["home"]), b"DOSWORK")
    os.mkdir(work, 0o700)
    Path(os.fsdecode(os.path.join(work, leftover))).write_bytes(b"mine")
    place(str(task), NAME, [who], True)
    assert Path(os.fsdecode(os.path.join(work, leftover))).read_bytes() == b"mine"
    assert sorted(os.listdir(work)) == sorted([leftover, NAME])
    assert os.listdir(who["home"]) == ["DOSWORK"]


def test_dos_work_made_the_students_alone(student):
    who, task = student
    results, changed = place(str(task), NAME, [who])
    work = Path(who["home"]) / "DOSWORK"
    assert (results, changed) == ([{"student": "anna", "outcome": "served", "reason": None}], True)
    assert stat.S_IMODE(work.stat().st_mode) == 0o700
    assert stat.S_IMODE(Path(os.fsdecode(os.path.join(os.fsencode(work), NAME))).stat().st_mode) == 0o600


def make_socket(path):
    with socket.socket(socket.AF_UNIX) as listener:
        listener.bind(str(path))


# What a student may have made in their home before a hand-out, and what
# that student's outcome is; the task is never written through a link.
CANNOT_SERVE = [
    pytest.param(lambda home: (home / "DOSWORK").write_bytes(b"x"), False, "work_not_folder",
                 id="dos_work_a_file"),
    pytest.param(lambda home: (home / "DOSWORK").symlink_to("/etc"), False, "work_not_folder",
                 id="dos_work_a_link"),
    pytest.param(lambda home: (home / "DOSWORK").symlink_to(home / "nowhere"), False, "work_not_folder",
                 id="dos_work_a_dangling_link"),
    pytest.param(lambda home: os.mkfifo(home / "DOSWORK"), False, "work_not_folder", id="dos_work_a_fifo"),
    pytest.param(lambda home: make_socket(home / "DOSWORK"), False, "work_not_folder", id="dos_work_a_socket"),
    pytest.param(lambda home: os.rmdir(home), False, "no_home", id="no_home"),
    pytest.param(lambda home: (home / "DOSWORK" / os.fsdecode(NAME)).mkdir(parents=True), True, "is_folder",
                 id="folder_named_like_the_task_with_overwrite"),
    pytest.param(lambda home: (home / "DOSWORK" / os.fsdecode(NAME) / "X.PAS").mkdir(parents=True), True,
                 "is_folder", id="full_folder_named_like_the_task_with_overwrite"),
    pytest.param(lambda home: (home / "DOSWORK" / os.fsdecode(NAME)).mkdir(parents=True), False, "is_folder",
                 id="folder_named_like_the_task"),
]


@pytest.mark.parametrize("make, overwrite, reason", CANNOT_SERVE)
def test_students_who_cannot_be_served_are_named_and_the_others_served(tmp_path, student, make, overwrite,
                                                                       reason):
    who, task = student
    other = dict(who, name="boris", home=str(tmp_path / "boris"))
    os.mkdir(other["home"])
    make(Path(who["home"]))
    results, changed = place(str(task), NAME, [who, other], overwrite)
    assert results == [{"student": "anna", "outcome": "not_served", "reason": reason},
                       {"student": "boris", "outcome": "served", "reason": None}]
    assert changed
    assert Path(os.fsdecode(os.path.join(os.fsencode(other["home"]), b"DOSWORK", NAME))).read_bytes() == \
        task.read_bytes()
    assert not Path("/etc", os.fsdecode(NAME)).exists()
    leftovers = [p for p in Path(who["home"]).rglob(".loader-*")] if Path(who["home"]).is_dir() else []
    assert leftovers == []


def test_dos_work_made_by_the_student_while_root_makes_it_is_not_followed(tmp_path, student, monkeypatch):
    """The student makes DOSWORK a link in the moment between root finding
    none and making it: that student is named, nothing is written there."""
    who, task = student
    target = tmp_path / "elsewhere"
    target.mkdir()
    real_mkdir = os.mkdir

    def student_first(path, mode=0o777, *, dir_fd=None):
        os.symlink(target, b"DOSWORK", dir_fd=dir_fd)
        return real_mkdir(path, mode, dir_fd=dir_fd)
    monkeypatch.setattr(handout.os, "mkdir", student_first)
    results, changed = place(str(task), NAME, [who])
    assert (results, changed) == ([{"student": "anna", "outcome": "not_served", "reason": "work_not_folder"}],
                                  False)
    assert os.listdir(target) == []


def test_a_full_disk_is_that_students_alone(tmp_path, student, monkeypatch):
    who, task = student
    other = dict(who, name="boris", home=str(tmp_path / "boris"))
    os.mkdir(other["home"])
    real_copy, calls = handout._copy, []

    def full_for_anna(source, fd):  # anna is served first: her disk is the full one
        calls.append(fd)
        if len(calls) == 1:
            os.close(fd)
            raise OSError(28, "No space left on device")
        return real_copy(source, fd)
    monkeypatch.setattr(handout, "_copy", full_for_anna)
    results, _ = place(str(task), NAME, [who, other])
    assert results == [{"student": "anna", "outcome": "not_served", "reason": "no_space"},
                       {"student": "boris", "outcome": "served", "reason": None}]
    assert sorted(os.listdir(who["home"])) == ["DOSWORK"]
    assert os.listdir(Path(who["home"]) / "DOSWORK") == []
