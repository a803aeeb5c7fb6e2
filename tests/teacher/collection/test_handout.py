"""Hand-out's placing of a task and the check of its name, without root:
the student is the user running the test."""
import os
import stat
from pathlib import Path

import pytest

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
    pytest.param({}, False, "handed_out", b"program Task;\r\nend.\r\n", id="new_file"),
    pytest.param({NAME: b"mine"}, False, "kept", b"mine", id="own_file_kept"),
    pytest.param({NAME: b"mine"}, True, "replaced", b"program Task;\r\nend.\r\n", id="overwrite"),
])
def test_place(student, before, overwrite, result, content):
    who, task = student
    work = os.path.join(os.fsencode(who["home"]), b"DOSWORK")
    os.mkdir(work, 0o700)
    for raw, data in before.items():
        Path(os.fsdecode(os.path.join(work, raw))).write_bytes(data)
    results, _ = place(str(task), NAME, [who], overwrite)
    assert results == {"anna": result}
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
    assert (results, changed) == ({"anna": "handed_out"}, True)
    assert stat.S_IMODE(work.stat().st_mode) == 0o700
    assert stat.S_IMODE(Path(os.fsdecode(os.path.join(os.fsencode(work), NAME))).stat().st_mode) == 0o600


@pytest.mark.parametrize("make, result", [
    pytest.param(lambda home: (home / "DOSWORK").write_bytes(b"x"), "work_not_folder", id="dos_work_a_file"),
    pytest.param(lambda home: (home / "DOSWORK").symlink_to("/etc"), "work_not_folder", id="dos_work_a_link"),
    pytest.param(lambda home: os.rmdir(home), "no_home", id="no_home"),
])
def test_students_who_cannot_be_served_are_named(student, make, result):
    who, task = student
    make(Path(who["home"]))
    assert place(str(task), NAME, [who]) == ({"anna": result}, False)
    assert not Path("/etc", os.fsdecode(NAME)).exists()
