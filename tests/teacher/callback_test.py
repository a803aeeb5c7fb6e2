"""The teacher's view of a run (the collection's output plugin, plugins/callback/lines.py): a
table of what Ansible reports → the lines the teacher reads, in English and
in Russian. Run with the Ansible that is installed; the Russian catalogue is
the build's (LOADER_ROOM_LOCALEDIR names it).
    python3 -m pytest tests/teacher/callback_test.py"""
import importlib.util
import os
import sys
from pathlib import Path

import pytest

TEACHER = Path(__file__).resolve().parents[2] / "teacher"
PLUGIN = TEACHER / "ansible_collections" / "schoollab" / "loader_room" / "plugins" / "callback" / "lines.py"
# The plugin imports the collection's module_utils as Ansible does.
sys.path.insert(0, str(TEACHER))


def load():
    spec = importlib.util.spec_from_file_location("loader_room_callback", PLUGIN)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


class Host:
    def __init__(self, name):
        self.name = name

    def get_name(self):
        return self.name


class Task:
    def __init__(self, run_once=False):
        self.run_once = run_once


class Result:
    """A task's result as Ansible 2.14 hands it to a callback."""

    def __init__(self, host, result, run_once=False):
        self._host, self._task, self._result = Host(host), Task(run_once), result


class NewResult:
    """As Ansible 2.19 hands it: public names."""

    def __init__(self, host, result, run_once=False):
        self.host, self.task, self.result = Host(host), Task(run_once), result


class Inventory:
    def __init__(self, names):
        self.names = names

    def get_hosts(self, pattern):
        return [Host(name) for name in self.names]


class Play:
    def __init__(self, names):
        self.hosts = "room:localhost"
        self.manager = type("Manager", (), {"_inventory": Inventory(names)})()

    def get_variable_manager(self):
        return self.manager


class Display:
    def __init__(self):
        self.lines = []

    def display(self, message, *args, **kwargs):
        self.lines.extend(message.split("\n"))


def outcome(host, **fields):
    return ("ok", Result(host, {"ansible_facts": {"loader_outcome": fields}}))


def failed(host, run_once=False, **result):
    return ("failed", Result(host, dict(result, failed=True), run_once))


def unreachable(host, **result):
    return ("unreachable", Result(host, dict(result, unreachable=True)))


ROOM = ["pc01", "pc02", "localhost"]
REFUSED = "ssh: connect to host 10.0.0.2 port 22: Connection refused"

# (id, machines in the play, events, English lines, Russian lines)
CASES = [
    ("setup_every_machine_done", ROOM,
     [outcome("pc01", kind="setup", changed=True), outcome("pc02", kind="setup", changed=False)],
     ["(1/2) pc01: installed", "(2/2) pc02: already up to date, nothing changed", "",
      "Done: 2 of 2. pc01, pc02", "Every computer is done."],
     ["(1/2) pc01: установлено", "(2/2) pc02: уже всё установлено, ничего не менялось", "",
      "Готовы: 2 из 2. pc01, pc02", "Все компьютеры готовы."]),
    ("switched_off_and_sudo_password_needed", ROOM,
     [unreachable("pc02", msg="Failed to connect to the host via ssh: " + REFUSED),
      failed("pc01", msg="Missing sudo password")],
     ["(1/2) pc02: not done: switched off or unreachable over the network",
      "(2/2) pc01: not done: sudo asks for a password: run the command again with -K", "",
      "Done: 0 of 2.", "Not done: 2 of 2:",
      "  pc01: sudo asks for a password: run the command again with -K",
      "  pc02: switched off or unreachable over the network"],
     ["(1/2) pc02: не готов: выключен или недоступен по сети",
      "(2/2) pc01: не готов: sudo просит пароль: запустите команду снова с -K", "",
      "Готовы: 0 из 2.", "Не готовы: 2 из 2:",
      "  pc01: sudo просит пароль: запустите команду снова с -K",
      "  pc02: выключен или недоступен по сети"]),
    ("down_mid_transfer_with_nothing_after_the_colon", ["pc02"],
     [unreachable("pc02", msg='Data could not be sent to remote host "pc02". '
                              "Make sure this host can be reached over ssh: ")],
     ["(1/1) pc02: not done: switched off or unreachable over the network", "", "Done: 0 of 1.",
      "Not done: 1 of 1:", "  pc02: switched off or unreachable over the network"],
     ["(1/1) pc02: не готов: выключен или недоступен по сети", "", "Готовы: 0 из 1.",
      "Не готовы: 1 из 1:", "  pc02: выключен или недоступен по сети"]),
    ("sudo_of_a_machine_that_speaks_russian_behind_sshs_words", ["pc02"],
     [failed("pc02", msg="non-zero return code", rc=1, stderr="Shared connection to 127.0.0.1 closed.\r\n",
             stdout="sudo: не удаётся определить адрес узла vm: Неизвестное имя или служба\r\n"
                    "sudo: требуется указать пароль\r\n")],
     ["(1/1) pc02: not done: sudo asks for a password: run the command again with -K", "",
      "Done: 0 of 1.", "Not done: 1 of 1:", "  pc02: sudo asks for a password: run the command again with -K"],
     ["(1/1) pc02: не готов: sudo просит пароль: запустите команду снова с -K", "",
      "Готовы: 0 из 1.", "Не готовы: 1 из 1:", "  pc02: sudo просит пароль: запустите команду снова с -K"]),
    ("first_line_past_sshs_words", ["pc02"],
     [failed("pc02", msg="non-zero return code", rc=1, stderr="Shared connection to 127.0.0.1 closed.\r\n",
             stdout="E: Пакет «dosbox» недоступен\r\n")],
     ["(1/1) pc02: not done: failed: E: Пакет «dosbox» недоступен", "", "Done: 0 of 1.", "Not done: 1 of 1:",
      "  pc02: failed: E: Пакет «dosbox» недоступен"],
     ["(1/1) pc02: не готов: ошибка: E: Пакет «dosbox» недоступен", "", "Готовы: 0 из 1.",
      "Не готовы: 1 из 1:", "  pc02: ошибка: E: Пакет «dosbox» недоступен"]),
    ("host_key_changed", ["pc01"],
     [unreachable("pc01", msg="Failed to connect to the host via ssh: @@@@@@@\r\n"
                              "@ WARNING: REMOTE HOST IDENTIFICATION HAS CHANGED! @\r\n"
                              "Host key verification failed.")],
     ["(1/1) pc01: not done: its ssh host key has changed (check the computer, then forget the old "
      "key: ssh-keygen -R NAME)", "", "Done: 0 of 1.", "Not done: 1 of 1:",
      "  pc01: its ssh host key has changed (check the computer, then forget the old key: "
      "ssh-keygen -R NAME)"],
     ["(1/1) pc01: не готов: изменился его ssh-ключ (проверьте компьютер, затем забудьте старый ключ: "
      "ssh-keygen -R ИМЯ)", "", "Готовы: 0 из 1.", "Не готовы: 1 из 1:",
      "  pc01: изменился его ssh-ключ (проверьте компьютер, затем забудьте старый ключ: "
      "ssh-keygen -R ИМЯ)"]),
    ("no_space_in_a_loop_item", ["pc01"],
     [failed("pc01", msg="One or more items failed",
             results=[{"failed": False}, {"failed": True, "msg": "dpkg: error: No space left on device"}])],
     ["(1/1) pc01: not done: no space left on its disk", "", "Done: 0 of 1.", "Not done: 1 of 1:",
      "  pc01: no space left on its disk"],
     ["(1/1) pc01: не готов: на его диске нет места", "", "Готовы: 0 из 1.", "Не готовы: 1 из 1:",
      "  pc01: на его диске нет места"]),
    ("dpkg_busy_from_the_mending_script", ["pc01"],
     [failed("pc01", msg="non-zero return code", rc=1,
             stderr="The package lock is held by another job for over 4 s: E: Could not get lock")],
     ["(1/1) pc01: not done: its packages are busy with another job (an update?): try again later",
      "", "Done: 0 of 1.", "Not done: 1 of 1:",
      "  pc01: its packages are busy with another job (an update?): try again later"],
     ["(1/1) pc01: не готов: его пакеты заняты другой задачей (обновлением?): попробуйте позже",
      "", "Готовы: 0 из 1.", "Не готовы: 1 из 1:",
      "  pc01: его пакеты заняты другой задачей (обновлением?): попробуйте позже"]),
    ("python3_missing", ["pc01"],
     [failed("pc01", msg="The module failed to execute correctly, you probably need to set the "
                         "interpreter.\nSee stdout/stderr for the exact error",
             module_stderr="/bin/sh: 1: /usr/bin/python3: not found\n", rc=127)],
     ["(1/1) pc01: not done: python3 is missing there (install it: apt install python3)", "",
      "Done: 0 of 1.", "Not done: 1 of 1:",
      "  pc01: python3 is missing there (install it: apt install python3)"],
     ["(1/1) pc01: не готов: на нём нет python3 (установите: apt install python3)", "",
      "Готовы: 0 из 1.", "Не готовы: 1 из 1:", "  pc01: на нём нет python3 (установите: apt install python3)"]),
    ("any_other_failure_with_its_first_line_as_it_is", ["pc01"],
     [failed("pc01", msg="non-zero return code", stderr="\nTraceback (most recent call last):\n  x")],
     ["(1/1) pc01: not done: failed: Traceback (most recent call last):", "", "Done: 0 of 1.",
      "Not done: 1 of 1:", "  pc01: failed: Traceback (most recent call last):"],
     ["(1/1) pc01: не готов: ошибка: Traceback (most recent call last):", "", "Готовы: 0 из 1.",
      "Не готовы: 1 из 1:", "  pc01: ошибка: Traceback (most recent call last):"]),
    ("handout_and_a_second_failure_of_a_machine_not_counted_twice", ROOM,
     [outcome("pc01", kind="handout", students=["anna", "boris"], changed=True),
      failed("pc02", msg="first"), failed("pc02", msg="second, in an always block")],
     ["(1/2) pc01: handed out to 2 students", "(2/2) pc02: not done: failed: first", "",
      "Done: 1 of 2. pc01", "Not done: 1 of 2:", "  pc02: failed: first"],
     ["(1/2) pc01: раздано 2 ученикам", "(2/2) pc02: не готов: ошибка: first", "",
      "Готовы: 1 из 2. pc01", "Не готовы: 1 из 2:", "  pc02: ошибка: first"]),
    ("handout_counts_the_students_served_and_names_the_others_with_why", ["pc01"],
     [outcome("pc01", kind="handout", students=["anna", "boris", "vera"], changed=True, served=1,
              outcomes=[{"student": "anna", "outcome": "kept_own", "reason": "own_file"},
                        {"student": "boris", "outcome": "served", "reason": None},
                        {"student": "vera", "outcome": "not_served", "reason": "is_folder"}])],
     ["(1/1) pc01: handed out to 1 student; did not get the task: anna (a file of that name is there, "
      "kept), vera (a folder of that name is there)", "", "Done: 1 of 1. pc01", "Every computer is done."],
     ["(1/1) pc01: раздано 1 ученику; не получили задание: anna (там уже есть свой файл с этим именем, "
      "он оставлен), vera (там папка с этим именем)", "", "Готовы: 1 из 1. pc01", "Все компьютеры готовы."]),
    ("collect_says_where_the_copies_are", ROOM,
     [outcome("pc01", kind="collect", students=["anna", "boris"], files=12, new=3, changed=2, deleted=1,
              dest="/home/t/w"),
      outcome("pc02", kind="collect", students=[], files=0, new=0, changed=0, deleted=0, dest="/home/t/w")],
     ["(1/2) pc01: students: 2, files: 12, new: 3, changed: 2, deleted: 1",
      "(2/2) pc02: students: 0, files: 0, new: 0, changed: 0, deleted: 0", "",
      "Done: 2 of 2. pc01, pc02", "Every computer is done.", "The copies are in /home/t/w"],
     ["(1/2) pc01: учеников: 2, файлов: 12, новых: 3, изменённых: 2, удалённых: 1",
      "(2/2) pc02: учеников: 0, файлов: 0, новых: 0, изменённых: 0, удалённых: 0",
      "", "Готовы: 2 из 2. pc01, pc02", "Все компьютеры готовы.", "Копии работ — в папке /home/t/w"]),
    ("setup_names_a_launcher_built_for_an_older_release", ROOM,
     [outcome("pc01", kind="setup", changed=True, release="13", built_for="12"),
      outcome("pc02", kind="setup", changed=False, release="12", built_for="12")],
     ["(1/2) pc01: installed; the launcher built for Debian 12 (the packages folder has none for Debian 13)",
      "(2/2) pc02: already up to date, nothing changed", "", "Done: 2 of 2. pc01, pc02",
      "Every computer is done."],
     ["(1/2) pc01: установлено; поставлена сборка loader для Debian 12 (в папке с пакетами нет сборки для "
      "Debian 13)",
      "(2/2) pc02: уже всё установлено, ничего не менялось", "", "Готовы: 2 из 2. pc01, pc02",
      "Все компьютеры готовы."]),
    ("collect_names_what_changed_while_read_and_what_was_not_copied", ["pc01"],
     [outcome("pc01", kind="collect", students=["anna"], files=3, new=1, changed=0, deleted=0, dest="/w",
              changing=["anna/BUSY.TXT"],
              not_copied=[["anna", "SHADOW", "link"], ["anna", "PIPE", "fifo"], ["boris", "", "work"]])],
     ["(1/1) pc01: students: 1, files: 3, new: 1, changed: 0, deleted: 0; changed while read, to be taken next time: "
      "anna/BUSY.TXT; not copied: anna/SHADOW (a link, not copied), anna/PIPE (not a regular file, "
      "not copied), boris (DOSWORK is not a folder)",
      "", "Done: 1 of 1. pc01", "Every computer is done.", "The copies are in /w"],
     ["(1/1) pc01: учеников: 1, файлов: 3, новых: 1, изменённых: 0, удалённых: 0; менялись во время чтения, будут взяты в следующий "
      "раз: anna/BUSY.TXT; не скопированы: anna/SHADOW (ссылка — не скопирована), anna/PIPE (не обычный "
      "файл — не скопирован), boris (DOSWORK — не папка)",
      "", "Готовы: 1 из 1. pc01", "Все компьютеры готовы.", "Копии работ — в папке /w"]),
    ("a_students_file_name_shows_no_escape_code_nor_a_line_of_its_own", ["pc01"],
     [outcome("pc01", kind="collect", students=["anna"], files=1, new=1, changed=0, deleted=0, dest="/w",
              not_copied=[["anna", "\x1b[2JLINK\nDone: 2 of 2.", "link"], ["anna", "BIG.DAT", "too_big"]])],
     ["(1/1) pc01: students: 1, files: 1, new: 1, changed: 0, deleted: 0; not copied: "
      "anna/\\e[2JLINK\\nDone: 2 of 2. (a link, not copied), anna/BIG.DAT (over the size limit, not collected)",
      "", "Done: 1 of 1. pc01", "Every computer is done.", "The copies are in /w"],
     ["(1/1) pc01: учеников: 1, файлов: 1, новых: 1, изменённых: 0, удалённых: 0; не скопированы: "
      "anna/\\e[2JLINK\\nDone: 2 of 2. (ссылка — не скопирована), anna/BIG.DAT (файл больше допустимого: "
      "не собран)", "", "Готовы: 1 из 1. pc01", "Все компьютеры готовы.", "Копии работ — в папке /w"]),
    ("an_outcome_missing_its_fields_still_counts", ["pc01"],
     [outcome("pc01", kind="collect")],
     ["(1/1) pc01: students: ?, files: ?, new: ?, changed: ?, deleted: ?", "", "Done: 1 of 1. pc01", "Every computer is done."],
     ["(1/1) pc01: учеников: ?, файлов: ?, новых: ?, изменённых: ?, удалённых: ?", "", "Готовы: 1 из 1. pc01",
      "Все компьютеры готовы."]),
    ("a_check_run_once_is_the_teachers_never_the_first_machines", ROOM,
     [failed("pc01", run_once=True, msg="No launcher package loader_*.deb in ~/loader-packages")],
     ["", "Stopped on this computer (the teacher's), before the students' computers:",
      "  No launcher package loader_*.deb in ~/loader-packages", "Done: 0 of 2.", "Not done: 2 of 2:",
      "  pc01: not reached: the run stopped before it", "  pc02: not reached: the run stopped before it"],
     ["", "Остановлено на этом компьютере (учителя), до компьютеров учеников:",
      "  No launcher package loader_*.deb in ~/loader-packages", "Готовы: 0 из 2.", "Не готовы: 2 из 2:",
      "  pc01: не обработан: запуск остановлен раньше", "  pc02: не обработан: запуск остановлен раньше"]),
    # A check here that fails with a message of the catalogue: in the teacher's words.
    ("an_empty_room", ["localhost"],
     [failed("localhost", run_once=True, msg="the room file names no computer under [room]")],
     ["", "Stopped on this computer (the teacher's), before the students' computers:",
      "  the room file names no computer under [room]", "Done: 0 of 0."],
     ["", "Остановлено на этом компьютере (учителя), до компьютеров учеников:",
      "  в файле класса нет ни одного компьютера в группе [room]", "Готовы: 0 из 0."]),
    ("no_folder_given_to_collect_into", ROOM,
     [failed("localhost", run_once=True, msg="give the folder to collect into: -e dest=DIR")],
     ["", "Stopped on this computer (the teacher's), before the students' computers:",
      "  give the folder to collect into: -e dest=DIR", "Done: 0 of 2.", "Not done: 2 of 2:",
      "  pc01: not reached: the run stopped before it", "  pc02: not reached: the run stopped before it"],
     ["", "Остановлено на этом компьютере (учителя), до компьютеров учеников:",
      "  укажите папку для работ: -e dest=ПАПКА", "Готовы: 0 из 2.", "Не готовы: 2 из 2:",
      "  pc01: не обработан: запуск остановлен раньше", "  pc02: не обработан: запуск остановлен раньше"]),
]


def replay(monkeypatch, language, machines, events, result_type=Result):
    for name in ("LC_ALL", "LC_MESSAGES", "LANGUAGE"):
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("LANG", language)
    module = load()
    callback = module.CallbackModule()
    callback._display = Display()
    callback.v2_playbook_on_play_start(Play(machines))
    for kind, result in events:
        if result_type is not Result:
            result = result_type(result._host.name, result._result, result._task.run_once)
        if kind == "ok":
            callback.v2_runner_on_ok(result)
        elif kind == "failed":
            callback.v2_runner_on_failed(result)
        else:
            callback.v2_runner_on_unreachable(result)
    callback.v2_playbook_on_stats(None)
    return callback._display.lines


@pytest.mark.parametrize("machines, events, english, russian",
                         [case[1:] for case in CASES], ids=[case[0] for case in CASES])
def test_english_outside_a_russian_locale(monkeypatch, machines, events, english, russian):
    assert replay(monkeypatch, "C.UTF-8", machines, events) == english


@pytest.mark.parametrize("machines, events, english, russian",
                         [case[1:] for case in CASES], ids=[case[0] for case in CASES])
def test_russian_under_ru(monkeypatch, machines, events, english, russian):
    if not os.environ.get("LOADER_ROOM_LOCALEDIR"):
        pytest.skip("LOADER_ROOM_LOCALEDIR names no built catalogue")
    assert replay(monkeypatch, "ru_RU.UTF-8", machines, events) == russian


@pytest.mark.parametrize("machines, events, english, russian",
                         [case[1:] for case in CASES], ids=[case[0] for case in CASES])
def test_results_with_public_names_as_ansible_2_19_gives(monkeypatch, machines, events, english, russian):
    assert replay(monkeypatch, "C", machines, events, NewResult) == english


def test_an_ignored_failure_is_no_failure(monkeypatch):
    module = load()
    callback = module.CallbackModule()
    callback._display = Display()
    callback.v2_playbook_on_play_start(Play(["pc01"]))
    callback.v2_runner_on_failed(Result("pc01", {"failed": True, "msg": "x"}), ignore_errors=True)
    callback.v2_runner_on_ok(Result("pc01", {"ansible_facts": {"loader_outcome": {"kind": "setup",
                                                                                   "changed": False}}}))
    assert callback._display.lines[0] == "(1/1) pc01: already up to date, nothing changed"


def test_the_room_check_of_the_playbooks_fails_with_the_catalogues_message():
    """preflight.yml's check, for a run without loader-room, fails with the
    message the output plugin translates."""
    import yaml
    from ansible_collections.schoollab.loader_room.plugins.module_utils import texts
    tasks = yaml.safe_load((PLUGIN.parents[2] / "playbooks" / "tasks" / "preflight.yml").read_text())
    assert [task["ansible.builtin.assert"]["fail_msg"] for task in tasks] == [texts.NO_ROOM]
