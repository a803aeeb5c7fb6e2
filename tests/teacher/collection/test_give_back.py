"""Giving a file back (module_utils/give_back.py and the module give_back),
without root: the student is the user running the test, their home a
temporary folder."""
import os
import stat
from pathlib import Path

import pytest
import yaml

from ansible_collections.schoollab.loader_room.plugins.module_utils.give_back import (
    NotPlaced, candidates, dos_bytes, find_student, free_name, give_back)
from ansible_collections.schoollab.loader_room.plugins.module_utils.students import choose
from ansible_collections.schoollab.loader_room.plugins.modules import give_back as module

BACK = b"program Back;\r\nend.\r\n"


def cp(name):
    return name.encode("cp866")


@pytest.mark.parametrize("name, taken, expected", [
    pytest.param("ZAD1.PAS", [], "ZAD1.PAS", id="free_name"),
    pytest.param("ZAD1.PAS", ["ZAD1.PAS"], "ZAD1~1.PAS", id="name_taken"),
    pytest.param("ZAD1.PAS", ["zad1.pas"], "ZAD1~1.PAS", id="taken_in_small_letters_as_dos_sees"),
    pytest.param("ЗАДАЧА.PAS", ["задача.pas"], "ЗАДАЧА~1.PAS", id="cyrillic_taken_in_small_letters"),
    pytest.param("ZAD1.PAS", ["ZAD1.PAS", "ZAD1~1.PAS"], "ZAD1~2.PAS", id="first_short_form_taken_too"),
    pytest.param("ZADACHA1.PAS", ["ZADACHA1.PAS"], "ZADACH~1.PAS", id="long_stem_cut_to_eight"),
    pytest.param("ZADACHA1.PAS", ["ZADACHA1.PAS"] + [f"ZADACH~{n}.PAS" for n in range(1, 10)],
                 "ZADAC~10.PAS", id="tenth_cuts_one_more"),
    pytest.param("README", ["README"], "README~1", id="no_extension"),
])
def test_free_name(name, taken, expected):
    assert free_name(cp(name), {cp(t) for t in taken}) == cp(expected)


def test_no_free_name_left():
    taken = set(candidates(b"A.PAS"))
    with pytest.raises(NotPlaced, match="no_free_name"):
        free_name(b"A.PAS", taken)


@pytest.fixture
def student(tmp_path):
    home = tmp_path / "home" / "ivanova"
    home.mkdir(parents=True)
    source = tmp_path / "copy"
    source.write_bytes(BACK)
    source.chmod(0o400)  # copies in the collect folder are read-only
    return {"name": "ivanova", "home": str(home), "uid": os.getuid(), "gid": os.getgid()}, source


def work_of(who):
    return Path(who["home"]) / "DOSWORK"


@pytest.mark.parametrize("before, name, expected, after", [
    pytest.param({"OTHER.PAS": b"o"}, "ZAD1.PAS", "ZAD1.PAS",
                 {"OTHER.PAS": b"o", "ZAD1.PAS": BACK}, id="free_name"),
    pytest.param({"ZAD1.PAS": b"mine"}, "ZAD1.PAS", "ZAD1~1.PAS",
                 {"ZAD1.PAS": b"mine", "ZAD1~1.PAS": BACK}, id="name_taken_the_students_file_kept"),
    pytest.param({"ZAD1": b"a folder's name"}, "ZAD1", "ZAD1~1",
                 {"ZAD1": b"a folder's name", "ZAD1~1": BACK}, id="name_without_extension_taken"),
    pytest.param(None, "ZAD1.PAS", "ZAD1.PAS", {"ZAD1.PAS": BACK}, id="dos_work_missing_is_made"),
])
def test_give_back(student, before, name, expected, after):
    who, source = student
    work = work_of(who)
    if before is not None:
        work.mkdir(mode=0o700)
        for entry, data in before.items():
            (work / entry).write_bytes(data)
    assert give_back(str(source), cp(name), who) == cp(expected)
    assert {p.name: p.read_bytes() for p in work.iterdir()} == after
    given = (work / expected).stat()
    assert (stat.S_IMODE(given.st_mode), given.st_uid, given.st_gid) == (0o600, who["uid"], who["gid"])
    assert stat.S_IMODE(work.stat().st_mode) == 0o700
    assert os.listdir(who["home"]) == ["DOSWORK"]


@pytest.mark.parametrize("make, reason", [
    pytest.param(lambda home, elsewhere: (home / "DOSWORK").symlink_to(elsewhere), "work_not_folder",
                 id="dos_work_a_link"),
    pytest.param(lambda home, elsewhere: (home / "DOSWORK").write_bytes(b"x"), "work_not_folder",
                 id="dos_work_a_file"),
])
def test_dos_work_not_a_folder_is_left_alone(student, tmp_path, make, reason):
    who, source = student
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    make(Path(who["home"]), elsewhere)
    with pytest.raises(NotPlaced, match=reason):
        give_back(str(source), b"ZAD1.PAS", who)
    assert list(elsewhere.iterdir()) == []


def test_a_home_that_is_a_link_is_not_followed(student, tmp_path):
    who, source = student
    real = tmp_path / "real"
    (real / "DOSWORK").mkdir(parents=True)
    os.rmdir(who["home"])
    os.symlink(real, who["home"])
    with pytest.raises(NotPlaced, match="no_home"):
        give_back(str(source), b"ZAD1.PAS", who)
    assert list((real / "DOSWORK").iterdir()) == []


ACCOUNTS = [("teacher", 1000, 1000, "/home/teacher"), ("ivanova", 1001, 1001, "/home/ivanova"),
            ("guest", 1002, 1002, "/home/guest"), ("www-data", 33, 33, "/var/www")]
GROUPS = {"sudo": (27, ["teacher"])}


@pytest.mark.parametrize("name, exclude, found", [
    pytest.param("ivanova", [], True, id="a_student"),
    pytest.param("teacher", [], False, id="an_administrator_is_not"),
    pytest.param("www-data", [], False, id="a_system_account_is_not"),
    pytest.param("guest", ["guest"], False, id="an_excluded_account_is_not"),
    pytest.param("nobody-such", [], False, id="an_unknown_name_is_not"),
])
def test_only_a_student_gets_a_file_back(name, exclude, found):
    students = choose(ACCOUNTS, GROUPS, exclude=exclude)
    if found:
        assert find_student(name, students)["name"] == name
    else:
        with pytest.raises(NotPlaced, match="not_a_student"):
            find_student(name, students)


@pytest.mark.parametrize("name, expected", [
    pytest.param("ЗАДАЧА1.PAS", "ЗАДАЧА1.PAS".encode("cp866"), id="cyrillic_in_code_page_866"),
    pytest.param("€.PAS", "€.PAS".encode("utf-8"), id="not_in_code_page_866_kept_as_utf_8"),
])
def test_dos_bytes(name, expected):
    assert dos_bytes(name) == expected


def test_documentation_names_the_arguments_the_module_takes():
    documented = yaml.safe_load(module.DOCUMENTATION)
    assert documented["module"] == "give_back"
    options = documented["options"]
    assert set(options) == set(module.ARGUMENT_SPEC)
    for name, spec in module.ARGUMENT_SPEC.items():
        assert options[name]["type"] == spec["type"], name
        assert options[name].get("required", False) == spec.get("required", False), name
        assert options[name].get("default") == spec.get("default"), name
    yaml.safe_load(module.EXAMPLES)
    assert set(yaml.safe_load(module.RETURN)) == {"name_hex", "name", "reason"}
    assert set(module.ENGLISH) == {"not_a_student", "no_home", "work_not_folder", "no_free_name"}
