"""The teacher's questions through loader-room, run from the source tree
(LOADER_ROOM_PLAYBOOKS=teacher/) on a collect folder written by the test: a
hand-out and three collects of a small room whose students added, edited,
deleted and renamed files, turned a file into a folder, made a Cyrillic
twin, and one computer missing from a collect; a student's name with an
escape code and a newline. The answers expected are written out below, in
English (LANG=C.UTF-8) and in Russian (ru_RU.UTF-8, made with localedef
where the machine has it not; the catalogue compiled from po/ru.po).
give-back runs a stand-in ansible-playbook that records its arguments.
    /usr/bin/python3 -B -m pytest -q -p no:cacheprovider tests/teacher/test_questions.py"""
import importlib.util
import json
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

SOURCE = Path(__file__).resolve().parents[2]
TEACHER = SOURCE / "teacher"
sys.path.insert(0, str(SOURCE / "tests" / "teacher" / "collection"))
from lesson_folder import Folder  # noqa: E402

DEADLINE = 60  # seconds for one run of the command
TASK = b"program Zadacha1;\r\nbegin\r\nend.\r\n"
HOSTILE = "x\x1b[31m\ny"  # an escape code and a newline in an account's name
H = 3600.0
START = 1797501600.0  # 2026-12-17 10:00 UTC

STAND_IN = """#!/usr/bin/python3
import json, os, sys
with open(os.environ["RECORD"], "w", encoding="utf-8") as record:
    json.dump(sys.argv[1:], record)
"""

INVENTORY_STAND_IN = """#!/usr/bin/python3
import json
print(json.dumps({"room": {"hosts": ["pc01", "pc02", "pc03"]}, "_meta": {"hostvars": {}}}))
"""


def lesson(root):
    """The lesson: what each student did, collect by collect."""
    folder = Folder(root)
    folder.handout("2026-12-17 10-00-00", "ЗАДАЧА1.PAS", TASK, {
        "pc01": {"ivanova": "served", "petrov": "served", "sidorova": "served", "kozlov": "kept_own"},
        "pc02": {HOSTILE: "served"}, "pc03": None})
    folder.collect("2026-12-17 10-45-00", {
        "pc01": {"ivanova": {"ЗАДАЧА1.PAS": TASK + b"x := 1;", "ZAD1.PAS": b"zad"},
                 "petrov": {"ЗАДАЧА1.PAS": TASK},
                 "sidorova": {"ЗАДАЧА1.PAS": TASK, "RESH1.PAS": b"resh"},
                 "kozlov": {"ЗАДАЧА1.PAS": b"my own"}},
        "pc02": {HOSTILE: {"ЗАДАЧА1.PAS": TASK, "N\nL.PAS": b"nl"}},
        "pc03": None}, mtime=START + 0.5 * H)
    folder.collect("2026-12-17 11-30-00", {
        "pc01": {"ivanova": {"ЗАДАЧА1.PAS": TASK + b"x := 2;"},            # edited, ZAD1 deleted
                 "petrov": {"ЗАДАЧА1.PAS": TASK},                         # nothing done
                 "sidorova": {"ЗАДАЧА1.PAS": TASK, "RESH2.PAS": b"resh"},  # renamed
                 "kozlov": {"ЗАДАЧА1.PAS/A.PAS": b"my own"}},             # a file became a folder
        "pc02": None,                                                     # switched off
        "pc03": {"anna": {"ЗAДAЧA1.PAS": TASK}}}, mtime=START + 1.25 * H)   # Latin A's: a twin
    folder.collect("2026-12-17 12-15-00", {
        "pc01": {"ivanova": {"ЗАДАЧА1.PAS": TASK + b"x := 2;", "ЗAДAЧA1.PAS": b"twin"},
                 "petrov": {"ЗАДАЧА1.PAS": TASK},
                 "sidorova": {"RESH2.PAS": b"resh"},
                 "kozlov": {"ЗАДАЧА1.PAS/A.PAS": b"my own"}},
        "pc02": None,
        "pc03": {"anna": {"ЗAДAЧA1.PAS": TASK}}}, mtime=START + 2 * H)
    return folder


@pytest.fixture(scope="module")
def russian(tmp_path_factory):
    """(LOCPATH, the catalogue's folder) for ru_RU.UTF-8, or a skip."""
    where = tmp_path_factory.mktemp("russian")
    if shutil.which("msgfmt") is None:
        pytest.skip("no msgfmt here (scripts/install-deps installs gettext)")
    (where / "ru" / "LC_MESSAGES").mkdir(parents=True)
    subprocess.run(["msgfmt", "-o", str(where / "ru" / "LC_MESSAGES" / "loader-room.mo"),
                    str(SOURCE / "po" / "ru.po")], check=True)
    locpath = None
    if not any(line.lower().replace("-", "") in ("ru_ru.utf8",)
               for line in subprocess.run(["locale", "-a"], capture_output=True, text=True).stdout.split()):
        if shutil.which("localedef") is None:
            pytest.skip("no locale ru_RU.UTF-8 and no localedef here")
        subprocess.run(["localedef", "-i", "ru_RU", "-f", "UTF-8", str(where / "ru_RU.UTF-8")],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not (where / "ru_RU.UTF-8" / "LC_CTYPE").exists():
            pytest.skip("cannot make the locale ru_RU.UTF-8")
        locpath = str(where)
    return locpath, str(where)


class Teacher:
    def __init__(self, tmp, russian=None):
        self.home = tmp / "home"
        (self.home / ".config" / "loader-room").mkdir(parents=True)
        (self.home / ".config" / "loader-room" / "room.ini").write_text("[room]\npc01\npc02\npc03\n")
        self.dir = self.home / "loader-collected"
        lesson(self.dir)
        self.bin = tmp / "bin"
        self.bin.mkdir()
        for name, text in (("ansible-playbook", STAND_IN), ("ansible-inventory", INVENTORY_STAND_IN)):
            (self.bin / name).write_text(text)
            (self.bin / name).chmod(0o755)
        self.record = tmp / "record.json"
        self.environment = {"HOME": str(self.home), "PATH": f"{self.bin}:/usr/bin:/bin", "TZ": "UTC",
                            "LANG": "C.UTF-8", "LOADER_ROOM_PLAYBOOKS": str(TEACHER), "RECORD": str(self.record)}
        if russian is not None:
            locpath, catalogue = russian
            self.environment.update(LANG="ru_RU.UTF-8", LOADER_ROOM_LOCALEDIR=catalogue)
            if locpath:
                self.environment["LOCPATH"] = locpath

    def run(self, *arguments):
        return subprocess.run([str(TEACHER / "loader-room"), *arguments], env=self.environment,
                              capture_output=True, text=True, timeout=DEADLINE)


# (arguments, language, status, the whole output expected)
ANSWERS = [
    pytest.param(["work"], "en", 0, """\
Each student's newest work:
pc01  ivanova     2026-12-17 12:15  4 bytes   2026-12-17 12:00  ЗAДAЧA1.PAS
pc01  ivanova     2026-12-17 12:15  39 bytes  2026-12-17 11:15  ЗАДАЧА1.PAS
pc01  kozlov      2026-12-17 12:15  6 bytes   2026-12-17 10:30  ЗАДАЧА1.PAS/A.PAS
pc01  petrov      2026-12-17 12:15  32 bytes  2026-12-17 10:30  ЗАДАЧА1.PAS
pc01  sidorova    2026-12-17 12:15  4 bytes   2026-12-17 10:30  RESH2.PAS
pc02  x\\e[31m\\ny  2026-12-17 10:45  2 bytes   2026-12-17 10:30  N\\nL.PAS
pc02  x\\e[31m\\ny  2026-12-17 10:45  32 bytes  2026-12-17 10:30  ЗАДАЧА1.PAS
pc03  anna        2026-12-17 12:15  32 bytes  2026-12-17 11:15  ЗAДAЧA1.PAS
The copies are in {dir}/COMPUTER/STUDENT (read-only: copy a file out before editing it)
""", id="work_newest_of_each_student_in_english"),
    pytest.param(["work", "pc01", "ivanova", "--at", "17.12.2026", "10:45"], "ru", 0, """\
Работы на момент сбора от 17.12.2026 10:45:
pc01  ivanova  3 байта  17.12.2026 10:30  ZAD1.PAS
pc01  ivanova  39 байт  17.12.2026 10:30  ЗАДАЧА1.PAS
Копии лежат в {dir}/Сборы/2026-12-17 10-45-00/КОМПЬЮТЕР/УЧЕНИК (только для чтения: прежде чем править файл, скопируйте его к себе)
""", id="work_of_one_student_at_the_first_collect_in_russian"),
    pytest.param(["work", "--at", "2026-12-17 11:30"], "en", 0, """\
The work at the collect of 2026-12-17 11:30:
pc01  ivanova   39 bytes  2026-12-17 11:15  ЗАДАЧА1.PAS
pc01  kozlov    6 bytes   2026-12-17 10:30  ЗАДАЧА1.PAS/A.PAS
pc01  petrov    32 bytes  2026-12-17 10:30  ЗАДАЧА1.PAS
pc01  sidorova  4 bytes   2026-12-17 10:30  RESH2.PAS
pc01  sidorova  32 bytes  2026-12-17 10:30  ЗАДАЧА1.PAS
pc02  —         the computer was not reached: switched off or unreachable over the network
pc03  anna      32 bytes  2026-12-17 11:15  ЗAДAЧA1.PAS
The copies are in {dir}/Сборы/2026-12-17 11-30-00/COMPUTER/STUDENT (read-only: copy a file out before editing it)
""", id="work_of_the_room_at_a_collect_that_missed_a_computer"),
    pytest.param(["changes", "10:45"], "en", 2, None, id="a_time_alone_names_no_collect"),
    pytest.param(["changes", "2026-12-17 10:45", "2026-12-17 11:30"], "en", 0, """\
Changes from the collect of 2026-12-17 10:45 to the collect of 2026-12-17 11:30:
pc01  ivanova   changed:  ЗАДАЧА1.PAS
pc01  ivanova   deleted:  ZAD1.PAS
pc01  kozlov    renamed:  ЗАДАЧА1.PAS → ЗАДАЧА1.PAS/A.PAS
pc01  petrov    nothing changed
pc01  sidorova  renamed:  RESH1.PAS → RESH2.PAS
pc02  —         the computer was not reached at the collect of 2026-12-17 11:30
pc03  —         the computer was not reached at the collect of 2026-12-17 10:45
""", id="changes_edit_delete_file_to_folder_rename_and_computers_missed"),
    pytest.param(["changes", "pc01"], "ru", 0, """\
Изменения со сбора от 17.12.2026 11:30 по сбор от 17.12.2026 12:15:
pc01  ivanova   новый:   ЗAДAЧA1.PAS
pc01  kozlov    ничего не изменилось
pc01  petrov    ничего не изменилось
pc01  sidorova  удалён:  ЗАДАЧА1.PAS
""", id="changes_of_the_last_two_collects_on_one_computer_in_russian"),
    pytest.param(["task", "задача1.pas"], "en", 0, """\
The task ЗАДАЧА1.PAS, handed out 2026-12-17 10:00, at the collect of 2026-12-17 12:15:
pc01  ivanova     changed
pc01  kozlov      no file; not handed out: the student had a file of that name, kept
pc01  petrov      unchanged (as handed out)
pc01  sidorova    no file
pc02  x\\e[31m\\ny  the computer was not reached at the collect
pc03  anna        no file
Changed: 1, unchanged: 1, no file: 3.
The hand-out did not reach: pc03: switched off or unreachable over the network
""", id="task_who_changed_it_who_did_nothing_who_has_no_file"),
    pytest.param(["task", "ЗАДАЧА1.PAS", "--at", "17.12.2026 10:45"], "ru", 0, """\
Задание ЗАДАЧА1.PAS раздано 17.12.2026 10:00; на момент сбора от 17.12.2026 10:45:
pc01  ivanova     изменено
pc01  kozlov      изменено; не получил задание: у ученика уже был свой файл с этим именем, он оставлен
pc01  petrov      не изменено (как раздано)
pc01  sidorova    не изменено (как раздано)
pc02  x\\e[31m\\ny  не изменено (как раздано)
pc03  —           компьютер не был доступен при сборе
Изменено: 2, не изменено: 3, нет файла: 0.
Задание не раздано на компьютеры: pc03: выключен или недоступен по сети
""", id="task_at_the_first_collect_in_russian"),
    pytest.param(["task", "NONE.PAS"], "en", 1, """\
No hand-out of NONE.PAS is recorded in {dir}.
""", id="task_never_handed_out"),
    pytest.param(["work", "--at", "2027-01-01"], "en", 2, None, id="no_collect_that_day"),
    pytest.param(["work", "--since", "x"], "en", 2, None, id="unknown_option"),
    pytest.param(["forget-before", "17.12.2026 11:00"], "en", 2, None, id="forget_before_takes_a_day"),
]


def run(tmp_path, russian, arguments, language):
    teacher = Teacher(tmp_path, russian if language == "ru" else None)
    return teacher, teacher.run(*arguments, "--dir", str(teacher.dir))


@pytest.mark.parametrize("arguments, language, status, expected", ANSWERS)
def test_answers(tmp_path, russian, arguments, language, status, expected):
    teacher, result = run(tmp_path, russian, arguments, language)
    assert result.returncode == status, result.stderr
    if expected is not None:
        assert result.stdout == expected.format(dir=teacher.dir)
    else:
        assert result.stdout == "" and result.stderr.startswith("loader-room: ")
    # Nothing a student named reaches the terminal raw.
    assert "\x1b" not in result.stdout + result.stderr


def test_size_counts_a_shared_file_once(tmp_path, russian):
    teacher, result = run(tmp_path, russian, ["size"], "en")
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0].startswith(f"The collect folder {teacher.dir} takes ")
    assert lines[1].split() == ["Collect", "removing", "it", "would", "free"]
    assert [line[:16] for line in lines[2:]] == ["2026-12-17 10:45", "2026-12-17 11:30", "2026-12-17 12:15"]
    # 10:45 holds pc02's newest picture, 12:15 everyone else's.
    assert ["kept" in line for line in lines[2:]] == [True, False, True]


@pytest.mark.parametrize("yes", [False, True], ids=["only_says", "removes_with_yes"])
def test_forget_before(tmp_path, russian, yes):
    teacher, result = run(tmp_path, russian, ["forget-before", "18.12.2026"] + (["--yes"] if yes else []), "en")
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[:2] == ["Kept: the collect of 2026-12-17 10:45 (the newest work of some students is there)",
                         "Kept: the collect of 2026-12-17 12:15 (the newest work of some students is there)"]
    assert lines[2] == ("Removing: " if yes else "To be removed: ") + "the collect of 2026-12-17 11:30"
    assert lines[3].startswith("Removed 1 collect; freed " if yes else "That would free ")
    left = sorted(os.listdir(teacher.dir / "Сборы"))
    assert left == (["2026-12-17 10-45-00", "2026-12-17 12-15-00"] if yes else
                    ["2026-12-17 10-45-00", "2026-12-17 11-30-00", "2026-12-17 12-15-00"])
    # The newest work of every student is whole.
    assert (teacher.dir / "pc01" / "sidorova" / "RESH2.PAS").read_bytes() == b"resh"
    assert (teacher.dir / "pc02" / HOSTILE / "N\nL.PAS").read_bytes() == b"nl"


@pytest.mark.parametrize("arguments, source, name", [
    pytest.param(["pc01", "ivanova", "ZAD1.PAS"], "2026-12-17 10-45-00/pc01/ivanova/ZAD1.PAS", "ZAD1.PAS",
                 id="a_deleted_file_from_the_newest_collect_that_has_it"),
    pytest.param(["pc01", "ivanova", "ЗАДАЧА1.PAS", "--at", "17.12.2026 10:45"],
                 "2026-12-17 10-45-00/pc01/ivanova/ЗАДАЧА1.PAS", "ЗАДАЧА1.PAS", id="a_version_from_a_given_collect"),
    pytest.param(["pc01", "kozlov", "ЗАДАЧА1.PAS/A.PAS"],
                 "2026-12-17 12-15-00/pc01/kozlov/ЗАДАЧА1.PAS/A.PAS", "A.PAS", id="from_a_folder_into_dos_work"),
])
def test_give_back_runs_the_playbook_on_that_computer_alone(tmp_path, russian, arguments, source, name):
    teacher, result = run(tmp_path, russian, ["give-back", *arguments, "-K"], "en")
    assert result.returncode == 0, result.stderr
    argv = json.loads(teacher.record.read_text())
    assert argv[:2] == ["-i", str(teacher.home / ".config" / "loader-room" / "room.ini")]
    assert argv[2].endswith("/playbooks/give_back.yml")
    extra = json.loads(argv[argv.index("-e") + 1])
    assert extra["src"] == str(teacher.dir / "Сборы" / source)
    assert (extra["student"], bytes.fromhex(extra["name_hex"])) == (arguments[1], name.encode("cp866"))
    assert argv[argv.index("--limit") + 1] == "pc01,localhost" and "-K" in argv
    assert set(extra["give_back_texts"]) == {"not_a_student", "no_home", "work_not_folder", "no_free_name"}
    assert result.stdout.startswith(f"{arguments[2]} of the collect of {source[:10]} {source[11:16].replace('-', ':')} "
                                    f"goes back to {arguments[1]} on pc01, into DOSWORK\n")


@pytest.mark.parametrize("arguments, said", [
    pytest.param(["pc01", "petrov", "ZAD1.PAS"], "no collect holds ZAD1.PAS of petrov on pc01",
                 id="a_file_the_student_never_had"),
    pytest.param(["pc01", "ivanova", "ZAD1.PAS", "--at", "2026-12-17 12:15"],
                 "the collect of 2026-12-17 12:15 holds no ZAD1.PAS of ivanova on pc01", id="not_in_that_collect"),
    pytest.param(["pc01", "ivanova", "../../../etc/passwd"], "no collect holds", id="no_way_out_of_the_folder"),
    pytest.param(["pc09", "ivanova", "ZAD1.PAS"], "no collect holds", id="a_computer_never_collected"),
    pytest.param(["pc01", "ivanova"], "Usage: loader-room give-back", id="no_path"),
])
def test_give_back_refused(tmp_path, russian, arguments, said):
    teacher, result = run(tmp_path, russian, ["give-back", *arguments], "en")
    assert result.returncode == 2
    assert result.stderr.startswith("loader-room: " + said), result.stderr
    assert not teacher.record.exists()


def test_give_back_playbook_is_valid():
    if shutil.which("ansible-playbook") is None:
        pytest.skip("no ansible-playbook here")
    result = subprocess.run(
        ["ansible-playbook", "--syntax-check", "-i", "localhost,",
         str(TEACHER / "ansible_collections/schoollab/loader_room/playbooks/give_back.yml")],
        env=dict(os.environ, ANSIBLE_COLLECTIONS_PATH=str(TEACHER)), capture_output=True, text=True,
        timeout=DEADLINE)
    assert result.returncode == 0, result.stdout + result.stderr


def lines_plugin():
    path = TEACHER / "ansible_collections/schoollab/loader_room/plugins/callback/lines.py"
    if str(TEACHER) not in sys.path:  # its rules, imported as Ansible imports them
        sys.path.insert(0, str(TEACHER))
    spec = importlib.util.spec_from_file_location("loader_room_lines", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.mark.parametrize("outcome, language, line", [
    pytest.param({"kind": "give_back", "student": "ivanova", "name": "ZAD1.PAS", "renamed": False}, "en",
                 "given back to ivanova: ZAD1.PAS", id="under_its_name"),
    pytest.param({"kind": "give_back", "student": "ivanova", "name": "ZAD1~1.PAS", "renamed": True}, "en",
                 "given back to ivanova under the name ZAD1~1.PAS (that name was taken)", id="under_a_free_name"),
    pytest.param({"kind": "give_back", "student": "ivanova", "name": "ZAD1~1.PAS", "renamed": True}, "ru",
                 "файл возвращён ученику ivanova под именем ZAD1~1.PAS (прежнее имя было занято)",
                 id="under_a_free_name_in_russian"),
])
def test_give_back_line(russian, monkeypatch, outcome, language, line):
    if language == "ru":
        monkeypatch.setenv("LANG", "ru_RU.UTF-8")
        monkeypatch.setenv("LOADER_ROOM_LOCALEDIR", russian[1])
    else:
        monkeypatch.setenv("LANG", "C.UTF-8")
    for name in ("LC_ALL", "LC_MESSAGES", "LANGUAGE"):
        monkeypatch.delenv(name, raising=False)
    plugin = lines_plugin().CallbackModule()
    assert plugin.done_text(outcome) == line
