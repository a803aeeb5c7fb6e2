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


class Group:
    def __init__(self, name, vars, depth=1):
        self.name, self.vars, self.depth, self.priority = name, vars, depth, 1

    def get_vars(self):
        return dict(self.vars)


class Host:
    """An inventory host: its own line's variables, and its groups'."""

    def __init__(self, name, vars=None, group_vars=None):
        self.name, self.vars = name, dict(vars or {})
        self.groups = [Group("all", {}, 0), Group("room", group_vars or {})]

    def get_name(self):
        return self.name

    def get_groups(self):
        return self.groups


class Task:
    def __init__(self, run_once=False, action="ansible.builtin.raw", delegate_to=None):
        self.run_once, self.action, self.delegate_to = run_once, action, delegate_to


class Result:
    """A task's result as Ansible 2.14 hands it to a callback."""

    def __init__(self, host, result, run_once=False, **where):
        self._host = Host(host, where.get("vars"), where.get("group_vars"))
        self._task = Task(run_once, where.get("action", "ansible.builtin.raw"), where.get("delegate_to"))
        self._result = result


class NewResult:
    """As Ansible 2.19 hands it: public names."""

    def __init__(self, old):
        self.host, self.task, self.result = old._host, old._task, old._result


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


def failed(host, run_once=False, where=None, **result):
    return ("failed", Result(host, dict(result, failed=True), run_once, **(where or {})))


def unreachable(host, where=None, **result):
    return ("unreachable", Result(host, dict(result, unreachable=True), **(where or {})))


# What ssh says, as Ansible passes it on.
SSH = "Failed to connect to the host via ssh: "


def changed_key(entry, known_hosts="/home/teacher/.ssh/known_hosts"):
    """ssh's own words for a host key that has changed (OpenSSH 9)."""
    return (SSH + "@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@\r\n"
            "@    WARNING: REMOTE HOST IDENTIFICATION HAS CHANGED!     @\r\n"
            "@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@\r\n"
            "IT IS POSSIBLE THAT SOMEONE IS DOING SOMETHING NASTY!\r\n"
            "Someone could be eavesdropping on you right now (man-in-the-middle attack)!\r\n"
            "It is also possible that a host key has just been changed.\r\n"
            "The fingerprint for the ED25519 key sent by the remote host is\n"
            "SHA256:vH4JKH+RXxG85SiYz26U7xX7aCgZ1a/YqF5Ip643vVQ.\r\n"
            "Please contact your system administrator.\r\n"
            f"Add correct host key in {known_hosts} to get rid of this message.\r\n"
            f"Offending ED25519 key in {known_hosts}:3\r\n"
            f"  remove with:\r\n  ssh-keygen -f '{known_hosts}' -R '{entry}'\r\n"
            f"Host key for {entry} has changed and you have requested strict checking.\r\n"
            "Host key verification failed.")


ROOM = ["pc01", "pc02", "localhost"]
NO_ROUTE = "ssh: connect to host 10.0.0.2 port 22: No route to host"

# (id, machines in the play, events, English lines, Russian lines)
CASES = [
    ("setup_every_machine_done", ROOM,
     [outcome("pc01", kind="setup", changed=True), outcome("pc02", kind="setup", changed=False)],
     ["(1/2) pc01: installed", "(2/2) pc02: already up to date, nothing changed", "",
      "Done: 2 of 2. pc01, pc02", "Every computer is done."],
     ["(1/2) pc01: установлено", "(2/2) pc02: уже всё установлено, ничего не менялось", "",
      "Готовы: 2 из 2. pc01, pc02", "Все компьютеры готовы."]),
    ("switched_off_and_sudo_password_needed", ROOM,
     [unreachable("pc02", msg="Failed to connect to the host via ssh: " + NO_ROUTE),
      failed("pc01", msg="Missing sudo password")],
     ["(1/2) pc02: not done: switched off or unreachable over the network",
      "(2/2) pc01: not done: sudo needs a password: add -K to the command", "",
      "Done: 0 of 2.", "Not done: 2 of 2:",
      "  pc01: sudo needs a password: add -K to the command",
      "  pc02: switched off or unreachable over the network"],
     ["(1/2) pc02: не готов: выключен или недоступен по сети",
      "(2/2) pc01: не готов: нужен пароль sudo: добавьте к команде -K", "",
      "Готовы: 0 из 2.", "Не готовы: 2 из 2:",
      "  pc01: нужен пароль sudo: добавьте к команде -K",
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
     ["(1/1) pc02: not done: sudo needs a password: add -K to the command", "",
      "Done: 0 of 1.", "Not done: 1 of 1:", "  pc02: sudo needs a password: add -K to the command"],
     ["(1/1) pc02: не готов: нужен пароль sudo: добавьте к команде -K", "",
      "Готовы: 0 из 1.", "Не готовы: 1 из 1:", "  pc02: нужен пароль sudo: добавьте к команде -K"]),
    ("first_line_past_sshs_words", ["pc02"],
     [failed("pc02", msg="non-zero return code", rc=1, stderr="Shared connection to 127.0.0.1 closed.\r\n",
             stdout="E: Пакет «dosbox» недоступен\r\n")],
     ["(1/1) pc02: not done: failed: E: Пакет «dosbox» недоступен", "", "Done: 0 of 1.", "Not done: 1 of 1:",
      "  pc02: failed: E: Пакет «dosbox» недоступен"],
     ["(1/1) pc02: не готов: ошибка: E: Пакет «dosbox» недоступен", "", "Готовы: 0 из 1.",
      "Не готовы: 1 из 1:", "  pc02: ошибка: E: Пакет «dosbox» недоступен"]),
    ("host_key_changed_of_a_computer_known_by_its_name", ["pc01"],
     [unreachable("pc01", msg="Failed to connect to the host via ssh: @@@@@@@\r\n"
                              "@ WARNING: REMOTE HOST IDENTIFICATION HAS CHANGED! @\r\n"
                              "Host key verification failed.")],
     ["(1/1) pc01: not done: the computer's key has changed (check the computer, then ssh-keygen -R pc01)",
      "", "Done: 0 of 1.", "Not done: 1 of 1:",
      "  pc01: the computer's key has changed (check the computer, then ssh-keygen -R pc01)"],
     ["(1/1) pc01: не готов: ключ компьютера изменился (проверьте его, затем ssh-keygen -R pc01)", "",
      "Готовы: 0 из 1.", "Не готовы: 1 из 1:",
      "  pc01: ключ компьютера изменился (проверьте его, затем ssh-keygen -R pc01)"]),
    ("sshd_not_running_on_a_computer_that_is_on", ["pc02"],
     [unreachable("pc02", {"vars": {"ansible_host": "127.0.0.1", "ansible_port": 2202}},
                  msg=SSH + "ssh: connect to host 127.0.0.1 port 2202: Connection refused")],
     ["(1/1) pc02: not done: switched on, but its ssh server does not answer (it needs the package "
      "openssh-server)", "", "Done: 0 of 1.", "Not done: 1 of 1:",
      "  pc02: switched on, but its ssh server does not answer (it needs the package openssh-server)"],
     ["(1/1) pc02: не готов: включён, но не отвечает сервер ssh (нужен пакет openssh-server)", "",
      "Готовы: 0 из 1.", "Не готовы: 1 из 1:",
      "  pc02: включён, но не отвечает сервер ssh (нужен пакет openssh-server)"]),
    ("a_name_this_computer_does_not_know", ["pc09"],
     [unreachable("pc09", msg=SSH + "ssh: Could not resolve hostname pc09: Name or service not known")],
     ["(1/1) pc09: not done: computer name not found (check the name or give its address: ansible_host=)",
      "", "Done: 0 of 1.", "Not done: 1 of 1:",
      "  pc09: computer name not found (check the name or give its address: ansible_host=)"],
     ["(1/1) pc09: не готов: имя компьютера не найдено (проверьте имя или впишите адрес: ansible_host=)",
      "", "Готовы: 0 из 1.", "Не готовы: 1 из 1:",
      "  pc09: имя компьютера не найдено (проверьте имя или впишите адрес: ansible_host=)"]),
    ("key_not_accepted_with_the_ssh_copy_id_line_for_each_computer", ["pc03", "pc04"],
     [unreachable("pc03", {"vars": {"ansible_host": "192.168.10.13", "ansible_port": "2203"},
                           "group_vars": {"ansible_user": "teacher"}},
                  msg=SSH + "teacher@192.168.10.13: Permission denied (publickey,password)."),
      unreachable("pc04", msg=SSH + "anna@pc04: Permission denied (publickey).")],
     ["(1/2) pc03: not done: your key was not accepted: copy it with ssh-copy-id -p 2203 "
      "teacher@192.168.10.13",
      "(2/2) pc04: not done: your key was not accepted: copy it with ssh-copy-id pc04", "",
      "Done: 0 of 2.", "Not done: 2 of 2:",
      "  pc03: your key was not accepted: copy it with ssh-copy-id -p 2203 teacher@192.168.10.13",
      "  pc04: your key was not accepted: copy it with ssh-copy-id pc04"],
     ["(1/2) pc03: не готов: не принят ваш ключ: скопируйте его командой ssh-copy-id -p 2203 "
      "teacher@192.168.10.13",
      "(2/2) pc04: не готов: не принят ваш ключ: скопируйте его командой ssh-copy-id pc04", "",
      "Готовы: 0 из 2.", "Не готовы: 2 из 2:",
      "  pc03: не принят ваш ключ: скопируйте его командой ssh-copy-id -p 2203 teacher@192.168.10.13",
      "  pc04: не принят ваш ключ: скопируйте его командой ssh-copy-id pc04"]),
    ("a_refused_key_in_a_tasks_error_is_told_as_such", ["pc05"],
     [failed("pc05", msg="non-zero return code", rc=255,
             stderr="teacher@127.0.0.1: Permission denied (publickey,password).\r\n")],
     ["(1/1) pc05: not done: your key was not accepted: copy it with ssh-copy-id pc05", "",
      "Done: 0 of 1.", "Not done: 1 of 1:", "  pc05: your key was not accepted: copy it with ssh-copy-id pc05"],
     ["(1/1) pc05: не готов: не принят ваш ключ: скопируйте его командой ssh-copy-id pc05", "",
      "Готовы: 0 из 1.", "Не готовы: 1 из 1:",
      "  pc05: не принят ваш ключ: скопируйте его командой ssh-copy-id pc05"]),
    ("host_key_changed_on_a_port_other_than_22", ["pc06"],
     [unreachable("pc06", {"vars": {"ansible_host": "127.0.0.1", "ansible_port": 2206}},
                  msg=changed_key("[127.0.0.1]:2206"))],
     ["(1/1) pc06: not done: the computer's key has changed (check the computer, then "
      "ssh-keygen -R '[127.0.0.1]:2206')", "", "Done: 0 of 1.", "Not done: 1 of 1:",
      "  pc06: the computer's key has changed (check the computer, then ssh-keygen -R '[127.0.0.1]:2206')"],
     ["(1/1) pc06: не готов: ключ компьютера изменился (проверьте его, затем "
      "ssh-keygen -R '[127.0.0.1]:2206')", "", "Готовы: 0 из 1.", "Не готовы: 1 из 1:",
      "  pc06: ключ компьютера изменился (проверьте его, затем ssh-keygen -R '[127.0.0.1]:2206')"]),
    ("host_key_changed_of_a_computer_given_by_its_address", ["pc03"],
     [unreachable("pc03", {"vars": {"ansible_host": "192.168.10.13"}}, msg=changed_key("192.168.10.13"))],
     ["(1/1) pc03: not done: the computer's key has changed (check the computer, then "
      "ssh-keygen -R 192.168.10.13)", "", "Done: 0 of 1.", "Not done: 1 of 1:",
      "  pc03: the computer's key has changed (check the computer, then ssh-keygen -R 192.168.10.13)"],
     ["(1/1) pc03: не готов: ключ компьютера изменился (проверьте его, затем ssh-keygen -R 192.168.10.13)",
      "", "Готовы: 0 из 1.", "Не готовы: 1 из 1:",
      "  pc03: ключ компьютера изменился (проверьте его, затем ssh-keygen -R 192.168.10.13)"]),
    ("no_space_on_the_teachers_disk_while_fetching", ["pc01"],
     [failed("pc01", where={"action": "ansible.builtin.fetch"},
             msg="Failed to write /home/t/w/pc01.tar: [Errno 28] No space left on device")],
     ["(1/1) pc01: not done: no space left on the disk of the teacher's computer", "", "Done: 0 of 1.",
      "Not done: 1 of 1:", "  pc01: no space left on the disk of the teacher's computer"],
     ["(1/1) pc01: не готов: нет места на диске компьютера учителя", "", "Готовы: 0 из 1.",
      "Не готовы: 1 из 1:", "  pc01: нет места на диске компьютера учителя"]),
    ("no_space_in_a_loop_item", ["pc01"],
     [failed("pc01", msg="One or more items failed",
             results=[{"failed": False}, {"failed": True, "msg": "dpkg: error: No space left on device"}])],
     ["(1/1) pc01: not done: no space left on the disk of this computer", "", "Done: 0 of 1.", "Not done: 1 of 1:",
      "  pc01: no space left on the disk of this computer"],
     ["(1/1) pc01: не готов: нет места на диске этого компьютера", "", "Готовы: 0 из 1.", "Не готовы: 1 из 1:",
      "  pc01: нет места на диске этого компьютера"]),
    ("dpkg_busy_from_the_mending_script", ["pc01"],
     [failed("pc01", msg="non-zero return code", rc=1,
             stderr="The package lock is held by another job for over 4 s: E: Could not get lock")],
     ["(1/1) pc01: not done: busy installing other packages; try again later",
      "", "Done: 0 of 1.", "Not done: 1 of 1:",
      "  pc01: busy installing other packages; try again later"],
     ["(1/1) pc01: не готов: занят установкой других пакетов; повторите позже",
      "", "Готовы: 0 из 1.", "Не готовы: 1 из 1:",
      "  pc01: занят установкой других пакетов; повторите позже"]),
    ("python3_missing", ["pc01"],
     [failed("pc01", msg="The module failed to execute correctly, you probably need to set the "
                         "interpreter.\nSee stdout/stderr for the exact error",
             module_stderr="/bin/sh: 1: /usr/bin/python3: not found\n", rc=127)],
     ["(1/1) pc01: not done: no python3 (install it: sudo apt install python3)", "",
      "Done: 0 of 1.", "Not done: 1 of 1:",
      "  pc01: no python3 (install it: sudo apt install python3)"],
     ["(1/1) pc01: не готов: нет python3 (установите его: sudo apt install python3)", "",
      "Готовы: 0 из 1.", "Не готовы: 1 из 1:", "  pc01: нет python3 (установите его: sudo apt install python3)"]),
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
     ["(1/1) pc01: учеников: 1, файлов: 3, новых: 1, изменённых: 0, удалённых: 0; менялись во время сбора, будут собраны в следующий "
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
     ["", "Остановлено на компьютере учителя, до обращения к компьютерам учеников:",
      "  No launcher package loader_*.deb in ~/loader-packages", "Готовы: 0 из 2.", "Не готовы: 2 из 2:",
      "  pc01: не обработан: запуск остановился раньше", "  pc02: не обработан: запуск остановился раньше"]),
    # A check here that fails with a message of the catalogue: in the teacher's words.
    ("an_empty_room", ["localhost"],
     [failed("localhost", run_once=True, msg="the room file names no computer under [room]")],
     ["", "Stopped on this computer (the teacher's), before the students' computers:",
      "  the room file names no computer under [room]", "Done: 0 of 0."],
     ["", "Остановлено на компьютере учителя, до обращения к компьютерам учеников:",
      "  в файле класса нет ни одного компьютера в группе [room]", "Готовы: 0 из 0."]),
    ("no_folder_given_to_collect_into", ROOM,
     [failed("localhost", run_once=True, msg="give the folder to collect into: -e dest=DIR")],
     ["", "Stopped on this computer (the teacher's), before the students' computers:",
      "  give the folder to collect into: -e dest=DIR", "Done: 0 of 2.", "Not done: 2 of 2:",
      "  pc01: not reached: the run stopped before it", "  pc02: not reached: the run stopped before it"],
     ["", "Остановлено на компьютере учителя, до обращения к компьютерам учеников:",
      "  укажите папку для работ: -e dest=ПАПКА", "Готовы: 0 из 2.", "Не готовы: 2 из 2:",
      "  pc01: не обработан: запуск остановился раньше", "  pc02: не обработан: запуск остановился раньше"]),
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
            result = result_type(result)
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


# Where known_hosts keeps a computer, when ssh's words do not say it.
ENTRIES = [
    ("name_alone", "pc03", {}, "pc03"),
    ("address_given", "pc03", {"ansible_host": "192.168.10.13"}, "192.168.10.13"),
    ("port_other_than_22", "pc03", {"ansible_port": "22203"}, "'[pc03]:22203'"),
    ("address_and_port", "pc03", {"ansible_host": "10.0.0.3", "ansible_port": 2203}, "'[10.0.0.3]:2203'"),
    ("port_22_is_the_default", "pc03", {"ansible_host": "10.0.0.3", "ansible_port": 22}, "10.0.0.3"),
]


@pytest.mark.parametrize("name, vars, entry", [case[1:] for case in ENTRIES], ids=[case[0] for case in ENTRIES])
def test_known_hosts_entry_from_the_room_file(name, vars, entry):
    assert load().known_hosts_entry(name, vars) == entry


def test_status_line_on_a_terminal_names_the_computers_still_working(monkeypatch):
    """On a terminal: the count, the time and each working computer's step,
    redrawn in place; a finished computer's line clears it first."""
    for name in ("LC_ALL", "LC_MESSAGES", "LANGUAGE"):
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("LANG", "C.UTF-8")
    module = load()
    written = []
    terminal = type("Terminal", (), {"write": lambda self, text: written.append(text),
                                     "flush": lambda self: None, "isatty": lambda self: True})()
    monkeypatch.setattr(module.sys, "stdout", terminal)
    callback = module.CallbackModule()
    callback._display = Display()
    callback.v2_playbook_on_play_start(Play(["pc01", "pc02"]))
    callback.v2_playbook_on_task_start(Task(), False)
    callback.v2_runner_on_start(Host("pc01"), Task(action="ansible.builtin.copy"))
    callback.v2_runner_on_start(Host("pc02"), Task(action="ansible.builtin.apt"))
    assert written[-1] == "\r\x1b[KDone 0 of 2, 0:00 so far; working: pc01 (copying), pc02 (installing)"
    callback.v2_runner_on_ok(Result("pc01", {"ansible_facts": {"loader_outcome": {"kind": "setup"}}}))
    assert written[-2:] == ["\r\x1b[K", "\r\x1b[KDone 1 of 2, 0:00 so far; working: pc02 (installing)"]
    callback.v2_playbook_on_stats(None)
    assert written[-1] == "\r\x1b[K"
    assert callback._display.lines[0] == "(1/2) pc01: installed"
