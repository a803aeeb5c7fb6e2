"""loader-room as the teacher's package installs it (the build's teacher
component installed into a prefix of the test's own), run with a stand-in
ansible-playbook on PATH that records what it was given, on a room file of
the test's own that Ansible's inventory reads.
    LOADER_BUILD_DIR=BUILD python3 -m pytest tests/teacher/loader_room_test.py
A case that cannot have what it needs here (a locale it makes, a tool) skips.
"""
import json
import os
import re
import shlex
import shutil
import subprocess
import tempfile
from pathlib import Path
from typing import Callable, NamedTuple

import pytest

DEADLINE = 60  # seconds for one run of the command
SOURCE = Path(__file__).resolve().parents[2]
COLLECTION = Path("ansible_collections/schoollab/loader_room")

# Records its arguments, where it ran and the configuration it was given;
# ends with the status the test asks for.
STAND_IN = """#!/usr/bin/python3
import json, os, sys
with open(os.environ["RECORD"], "w", encoding="utf-8") as record:
    json.dump({"argv": sys.argv[1:], "cwd": os.getcwd(),
               "config": os.environ.get("ANSIBLE_CONFIG"),
               "callback": os.environ.get("ANSIBLE_STDOUT_CALLBACK")}, record)
sys.exit(int(os.environ.get("STATUS", "0")))
"""
# What loader-room runs besides ansible-playbook: dpkg-deb reads the packages.
TOOLS = ("dpkg-deb", "tar", "gzip", "xz", "zstd")


def write_room(room, machines, packages_dir=None):
    """A room file naming `machines` under [room], with a packages folder."""
    text = "[room]\n" + "".join(f"{name}\n" for name in machines)
    if packages_dir:
        text += f"\n[room:vars]\npackages_dir={packages_dir}\n"
    room.write_text(text, encoding="utf-8")


def launcher_package(folder):
    """A launcher package, as small as dpkg-deb builds one, in `folder`."""
    tree = Path(tempfile.mkdtemp())
    (tree / "DEBIAN").mkdir()
    (tree / "DEBIAN" / "control").write_text(
        "Package: loader\nVersion: 1.0.0\nArchitecture: all\nMaintainer: A <a@example.org>\n"
        "Description: x\n x\n")
    subprocess.run(["dpkg-deb", "-Zgzip", "--root-owner-group", "-b", str(tree),
                    str(folder / "loader_1.0.0_all.deb")], check=True, stdout=subprocess.DEVNULL)
    shutil.rmtree(tree)


class Room:
    """A teacher's home with a room file, a stand-in ansible-playbook and the
    installed command."""

    def __init__(self, tmp, command, source):
        self.tmp = tmp
        self.command = command
        self.installed = command.parent.parent / "share" / "loader-room"
        self.home = tmp / "home" / "учитель"  # a home whose path needs quoting
        self.home.mkdir(parents=True)
        self.config = self.home / ".config"
        self.room = self.config / "loader-room" / "room.ini"
        self.room.parent.mkdir(parents=True)
        self.packages = self.home / "loader-packages"
        self.packages.mkdir()
        launcher_package(self.packages)
        write_room(self.room, ["pc01"])
        self.playbooks = source / "teacher"
        self.cwd = self.home / "Уроки"
        self.cwd.mkdir()
        self.bin = tmp / "bin"
        self.bin.mkdir()
        (self.bin / "ansible-playbook").write_text(STAND_IN, encoding="utf-8")
        (self.bin / "ansible-playbook").chmod(0o755)
        for tool in TOOLS:
            if shutil.which(tool):
                (self.bin / tool).symlink_to(shutil.which(tool))
        self.record = tmp / "record.json"
        self.environment = {"HOME": str(self.home), "PATH": str(self.bin), "LANG": "C",
                            "LOADER_ROOM_PLAYBOOKS": str(self.playbooks),
                            "RECORD": str(self.record)}

    def run(self, *arguments):
        self.record.unlink(missing_ok=True)
        return subprocess.run([str(self.command), *arguments], cwd=self.cwd, env=self.environment,
                              capture_output=True, text=True, encoding="utf-8",
                              timeout=DEADLINE)

    def recorded(self):
        if not self.record.exists():
            return None
        return json.loads(self.record.read_text(encoding="utf-8"))

    def call(self, playbook, *rest, room=None, playbooks=None):
        """ansible-playbook's arguments for a playbook of the room."""
        playbooks = playbooks or self.playbooks
        return ["-i", str(room or self.room), str(playbooks / COLLECTION / "playbooks" / playbook), *rest]


def task(r, path):
    """The hand-out's arguments: the file, and the folder it is recorded in
    (collect's own, by default)."""
    return ["-e", json.dumps({"task": str(path), "dest": str(r.home / "loader-collected")}, ensure_ascii=False)]


def dest(path):
    return ["-e", json.dumps({"dest": str(path)}, ensure_ascii=False)]


class Case(NamedTuple):
    """A run of the command: what is given, with the room prepared by
    `prepare`; `expect` gives ansible-playbook's arguments, None where it must
    not run, and the status expected."""
    name: str
    arguments: Callable[[Room], list]
    expect: Callable[[Room], list]
    status: int = 0
    prepare: Callable[[Room], None] = lambda room: None
    error: str = ""  # in the error output where the command refuses
    config: str = ""  # the teacher's own ANSIBLE_CONFIG, kept
    said: tuple = ()  # lines of the output, in order, where a check here stops the run
    callback: str = "schoollab.loader_room.lines"  # the output Ansible is told to give


def file_in_lessons(name):
    def prepare(room):
        (room.cwd / name).write_text("program task;\nend.\n", encoding="utf-8")
    return prepare


def room_listing(machines, packages="with launcher"):
    """The room file names `machines`, with a packages folder that holds a
    launcher package, an empty one, or none."""
    def prepare(room):
        folder = room.home / "other-packages"
        if packages != "missing":
            folder.mkdir()
        if packages == "with launcher":
            launcher_package(folder)
        write_room(room.room, machines, folder)
    return prepare


def without_room_file(room):
    shutil.rmtree(room.config)  # no ~/.config either, as in a fresh account


CASES = [
    Case("setup_runs_room_yml_on_the_room_file",
         lambda r: ["setup"], lambda r: r.call("setup.yml")),
    Case("setup_passes_what_follows_on_to_ansible_playbook_a_limit_keeping_this_computer",
         lambda r: ["setup", "--limit", "pc01", "-K"],
         lambda r: r.call("setup.yml", "--limit", "pc01,localhost", "-K")),
    Case("a_limit_of_exclusions_stands_for_the_room_less_them_and_keeps_this_computer",
         lambda r: ["setup", "--limit=!pc03:!pc04"],
         lambda r: r.call("setup.yml", "--limit=all,!pc03:!pc04,localhost")),
    Case("a_limit_from_a_file_is_passed_on_as_it_is",
         lambda r: ["setup", "-l", "@retry"], lambda r: r.call("setup.yml", "-l", "@retry")),
    Case("handout_gives_an_absolute_file_as_json",
         lambda r: ["handout", str(r.cwd / "TASK1.PAS")],
         lambda r: r.call("handout.yml", *task(r, r.cwd / "TASK1.PAS")),
         prepare=file_in_lessons("TASK1.PAS")),
    Case("handout_makes_a_relative_file_absolute_and_passes_the_rest_on",
         lambda r: ["handout", "TASK1.PAS", "--limit", "pc02"],
         lambda r: r.call("handout.yml", *task(r, r.cwd / "TASK1.PAS"), "--limit", "pc02,localhost"),
         prepare=file_in_lessons("TASK1.PAS")),
    # (A name DOS takes; blanks and quotes it refuses, see below.)
    Case("handout_keeps_shell_signs_and_cyrillic_in_the_file_name",
         lambda r: ["handout", "З$HOME.pas"],
         lambda r: r.call("handout.yml", *task(r, r.cwd / "З$HOME.pas")),
         prepare=file_in_lessons("З$HOME.pas")),
    Case("handout_refuses_a_missing_file",
         lambda r: ["handout", "NOSUCH.PAS"], lambda r: None, status=2,
         error="no such file"),
    Case("handout_refuses_a_folder",
         lambda r: ["handout", "."], lambda r: None, status=2, error="is a folder"),
    Case("handout_without_a_file_is_refused",
         lambda r: ["handout"], lambda r: None, status=2, error="loader-room handout FILE"),
    Case("handout_with_options_but_no_file_is_refused",
         lambda r: ["handout", "--limit", "pc01"], lambda r: None, status=2,
         error="loader-room handout FILE"),
    Case("collect_into_loader_collected_in_the_home_by_default",
         lambda r: ["collect"], lambda r: r.call("collect.yml", *dest(r.home / "loader-collected"))),
    Case("collect_without_a_folder_passes_the_options_on",
         lambda r: ["collect", "-lpc01"],
         lambda r: r.call("collect.yml", *dest(r.home / "loader-collected"), "-lpc01,localhost")),
    Case("collect_into_a_relative_folder_made_absolute_and_passes_the_rest_on",
         lambda r: ["collect", "Работы 7А", "-K"],
         lambda r: r.call("collect.yml", *dest(r.cwd / "Работы 7А"), "-K")),
    Case("collect_into_a_folder_under_the_home_given_with_a_tilde",
         lambda r: ["collect", "~/Архив"], lambda r: r.call("collect.yml", *dest(r.home / "Архив"))),
    Case("unknown_subcommand_is_refused",
         lambda r: ["install"], lambda r: None, status=2, error='unknown command "install"'),
    Case("no_subcommand_prints_the_usage_and_fails",
         lambda r: [], lambda r: None, status=2, error="Usage: loader-room COMMAND"),
    Case("room_file_under_xdg_config_home",
         lambda r: ["setup"],
         lambda r: r.call("setup.yml", room=r.tmp / "config" / "loader-room" / "room.ini"),
         prepare=lambda r: (r.environment.update(XDG_CONFIG_HOME=str(r.tmp / "config")),
                            (r.tmp / "config" / "loader-room").mkdir(parents=True),
                            write_room(r.tmp / "config" / "loader-room" / "room.ini", ["pc01"]))),
    Case("installed_playbooks_beside_the_command_without_loader_room_playbooks",
         lambda r: ["setup"], lambda r: r.call("setup.yml", playbooks=r.installed),
         prepare=lambda r: r.environment.pop("LOADER_ROOM_PLAYBOOKS")),
    Case("teachers_own_ansible_config_is_kept",
         lambda r: ["setup"], lambda r: r.call("setup.yml"), config="/etc/ansible/ansible.cfg",
         prepare=lambda r: r.environment.update(ANSIBLE_CONFIG="/etc/ansible/ansible.cfg")),
    Case("ansible_playbooks_status_is_the_commands",
         lambda r: ["setup"], lambda r: r.call("setup.yml"), status=4,
         prepare=lambda r: r.environment.update(STATUS="4")),
    Case("missing_ansible_playbook_is_named_with_its_package",
         lambda r: ["setup"], lambda r: None, status=1,
         prepare=lambda r: (r.bin / "ansible-playbook").unlink(),
         error="comes with the package ansible-core)"),
    Case("setup_with_machines_and_a_launcher_package_runs",
         lambda r: ["setup"], lambda r: r.call("setup.yml"),
         prepare=room_listing(["pc01", "pc02"])),
    Case("verbose_gives_ansibles_own_output",
         lambda r: ["setup", "-v"], lambda r: r.call("setup.yml", "-v"), callback="default",
         prepare=room_listing(["pc01"])),
    Case("ansible_log_gives_ansibles_own_output_and_is_not_passed_on",
         lambda r: ["collect", "--ansible-log"],
         lambda r: r.call("collect.yml", *dest(r.home / "loader-collected")), callback="default"),
    Case("empty_room_stops_here_with_the_summary",
         lambda r: ["collect"], lambda r: None, status=1, prepare=room_listing([]),
         said=("Stopped on this computer (the teacher's), before the students' computers:",
               "  the room file ", "Done: 0 of 0.")),
    Case("setup_without_the_packages_folder_stops_here_and_names_every_machine",
         lambda r: ["setup", "-K"], lambda r: None, status=1,
         prepare=room_listing(["pc01", "pc02"], packages="missing"),
         said=("Stopped on this computer (the teacher's), before the students' computers:",
               "  there is no packages folder ", "Done: 0 of 2.", "Not done: 2 of 2:",
               "  pc01: not reached: the run stopped before it",
               "  pc02: not reached: the run stopped before it")),
    Case("setup_with_no_launcher_package_stops_here",
         lambda r: ["setup"], lambda r: None, status=1,
         prepare=room_listing(["pc01"], packages="empty"),
         said=("Stopped on this computer (the teacher's), before the students' computers:",
               "  the packages folder ", "Done: 0 of 1.")),
    Case("handout_of_a_name_dos_cannot_show_stops_here_with_each_reason",
         lambda r: ["handout", "ДЛИННОЕ ИМЯ€.PAS"], lambda r: None, status=1,
         prepare=file_in_lessons("ДЛИННОЕ ИМЯ€.PAS"),
         said=("Stopped on this computer (the teacher's), before the students' computers:",
               '  "ДЛИННОЕ ИМЯ€.PAS" cannot be handed out under its name: the name has characters '
               'DOS cannot show (not in code page 866): "€"',
               '  "ДЛИННОЕ ИМЯ€.PAS" cannot be handed out under its name: a DOS name is up to 8 '
               'characters, a dot and up to 3 (8.3); "ДЛИННОЕ ИМЯ€.PAS" is not',
               '  "ДЛИННОЕ ИМЯ€.PAS" cannot be handed out under its name: a DOS name has no spaces')),
    Case("collect_into_a_folder_that_cannot_be_made_stops_here",
         lambda r: ["collect", "notes.txt/Работы"], lambda r: None, status=1,
         prepare=file_in_lessons("notes.txt"),
         said=("Stopped on this computer (the teacher's), before the students' computers:",
               "  cannot write into the folder ")),
    Case("first_use_writes_the_example_room_file_and_stops",
         lambda r: ["setup"], lambda r: None, status=1, prepare=without_room_file),
]


def run_case(case, room):
    case.prepare(room)
    result = room.run(*case.arguments(room))
    expected = case.expect(room)
    problems = []
    if result.returncode != case.status:
        problems.append(f"status {result.returncode}, expected {case.status}")
    recorded = room.recorded()
    if expected is None:
        if recorded is not None:
            problems.append(f"ansible-playbook ran: {recorded['argv']}")
        if case.error and case.error not in result.stderr:
            problems.append(f"no {case.error!r} in the error output")
        lines, at = result.stdout.splitlines(), 0
        for want in case.said:
            while at < len(lines) and not lines[at].startswith(want):
                at += 1
            if at == len(lines):
                problems.append(f"no line starting {want!r} in order in the output")
                break
    elif recorded is None:
        problems.append("ansible-playbook did not run")
    else:
        if recorded["argv"] != expected:
            problems.append(f"ansible-playbook got {recorded['argv']}\n  expected {expected}")
        if recorded["cwd"] != str(room.cwd):
            problems.append(f"ran in {recorded['cwd']}, not where the teacher was")
        playbooks = Path(room.environment.get("LOADER_ROOM_PLAYBOOKS", room.installed))
        if not Path(expected[2]).is_file():
            problems.append(f"no playbook {expected[2]}")
        if recorded.get("callback") != case.callback:
            problems.append(f"Ansible's output was {recorded.get('callback')}, expected {case.callback}")
        config = case.config or str(playbooks / "ansible.cfg")
        if recorded["config"] != config:
            problems.append(f"ANSIBLE_CONFIG was {recorded['config']}, expected {config}")
        # The line printed is the command run, as a shell reads it back; the
        # configuration is named where the command chose it.
        printed = shlex.split(result.stdout)
        chosen = [] if case.config else [f"ANSIBLE_CONFIG={config}"]
        if printed != [*chosen, "ansible-playbook", *expected]:
            problems.append(f"printed {result.stdout!r}")
    return result, problems


def check_example(room, result):
    problems = []
    if not room.room.exists():
        return ["no room file written"]
    if str(room.room) not in result.stdout:
        problems.append(f"the output does not name {room.room}: {result.stdout!r}")
    lines = room.room.read_text(encoding="utf-8").splitlines()
    # Each setting is explained above it, in Russian and in English.
    for setting in ("ansible_user", "ansible_port", "packages_dir", "students_group",
                    "exclude_students"):
        at = next((i for i, line in enumerate(lines)
                   if re.match(rf"#? ?{setting}=", line)), None)
        if at is None:
            problems.append(f"no line for {setting}")
            continue
        above = []
        for line in reversed(lines[:at]):
            if not line.startswith("#") or re.match(r"# ?\w+=", line):
                break
            above.append(line)
        if not any(re.search("[а-яА-Я]", line) for line in above):
            problems.append(f"{setting} is not explained in Russian")
        if not any(re.search("[a-zA-Z]{4}", line) and not re.search("[а-яА-Я]", line)
                   for line in above):
            problems.append(f"{setting} is not explained in English")
    # Ansible reads it as a room of machines, with its settings as the
    # playbooks take them once uncommented.
    if shutil.which("ansible-inventory") is None:
        pytest.skip("no ansible-inventory here (scripts/install-deps --test installs ansible)")
    inventory = read_inventory(room.room)
    if inventory["room"].get("hosts") != ["pc01", "pc02", "pc03"]:
        problems.append(f"the room's machines: {inventory['room']}")
    uncommented = room.tmp / "uncommented.ini"
    uncommented.write_text("\n".join(re.sub(r"^# (\w+=)", r"\1", line) for line in lines) + "\n",
                           encoding="utf-8")
    variables = read_inventory(uncommented)["_meta"]["hostvars"]["pc01"]
    # Ansible takes "true" as true where it wants a truth value.
    wanted = {"ansible_user": "root", "ansible_become": "true", "ansible_port": 22,
              "packages_dir": "~/loader-packages", "students_group": "students"}
    for name, value in wanted.items():
        if variables.get(name) != value:
            problems.append(f"{name} reads as {variables.get(name)!r}")
    if not isinstance(variables.get("exclude_students"), list):
        problems.append(f"exclude_students is not a list: {variables.get('exclude_students')!r}")
    # Run again, the room file is the example and is used.
    again = room.run("setup")
    if again.returncode != 0 or (room.recorded() or {}).get("argv") != room.call("setup.yml"):
        problems.append(f"the second run did not use the room file: {again.stderr}")
    return problems


def read_inventory(path):
    result = subprocess.run(["ansible-inventory", "-i", str(path), "--list"], capture_output=True,
                            text=True, timeout=DEADLINE, env={**os.environ, "ANSIBLE_CONFIG": ""})
    if result.returncode != 0:
        raise AssertionError(f"ansible-inventory cannot read {path}: {result.stderr}")
    return json.loads(result.stdout)


def russian_locale(folder):
    """ru_RU.UTF-8 for LOCPATH=`folder`, made there with localedef once for
    every case: made aside, then renamed into place, so that cases running at
    the same time each see it whole or not at all."""
    name = "ru_RU.UTF-8"
    if (folder / name / "LC_CTYPE").exists():
        return name
    if shutil.which("localedef") is None:
        pytest.skip("no localedef here (scripts/install-deps --test installs locales)")
    folder.mkdir(parents=True, exist_ok=True)
    aside = Path(tempfile.mkdtemp(dir=folder))
    subprocess.run(["localedef", "-i", "ru_RU", "-f", "UTF-8", str(aside / name)],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if not (aside / name / "LC_CTYPE").exists():
        shutil.rmtree(aside)
        pytest.skip("cannot make the locale ru_RU.UTF-8 (scripts/install-deps --test installs "
                   "its sources)")
    try:
        (aside / name).rename(folder / name)
    except OSError:  # another case put it there first
        pass
    shutil.rmtree(aside)
    return name


class Language(NamedTuple):
    """The command's own words under a locale: `russian` makes ru_RU.UTF-8,
    and `environment` is set over LANG=C."""
    name: str
    arguments: list
    russian: bool
    environment: dict
    status: int
    stdout: str = ""  # the start of each line expected there, in order
    stderr: str = ""


RUSSIAN_HELP = """Использование: loader-room КОМАНДА [АРГУМЕНТЫ] [ПАРАМЕТРЫ ANSIBLE-PLAYBOOK]
Команды:
  setup            установить программу запуска и среды на все компьютеры
  handout ФАЙЛ     раздать задание: положить ФАЙЛ в папку DOSWORK
  collect [ПАПКА]  собрать работы: скопировать папки DOSWORK всех учеников
  -v, --ansible-log  показать журнал самого Ansible вместо строки
Остальные параметры (после ФАЙЛА или ПАПКИ) передаются ansible-playbook
Компьютеры класса записаны в файле"""
ENGLISH_HELP = """Usage: loader-room COMMAND [ARGUMENTS] [OPTIONS OF ANSIBLE-PLAYBOOK]
Commands:
  setup          install the launcher and the environments on every machine
  handout FILE   hand out a task: copy FILE into every student's DOSWORK folder
  collect [DIR]  collect the work: copy every student's DOSWORK folder to
  -v, --ansible-log  show Ansible's own log instead of one line per computer
The other options (after FILE or DIR) are passed on to ansible-playbook
The room's machines are written in"""
RUSSIAN_ERROR = "loader-room: неизвестная команда «install» (список команд: loader-room --help)"
ENGLISH_ERROR = 'loader-room: unknown command "install" (the commands: loader-room --help)'

LANGUAGES = [
    Language("help_in_russian_under_ru_RU_UTF_8", ["--help"], True, {}, 0, stdout=RUSSIAN_HELP),
    Language("help_in_english_under_C", ["--help"], False, {}, 0, stdout=ENGLISH_HELP),
    Language("error_in_russian_under_ru_RU_UTF_8", ["install"], True, {}, 2, stderr=RUSSIAN_ERROR),
    Language("error_in_english_under_C", ["install"], False, {}, 2, stderr=ENGLISH_ERROR),
    Language("missing_file_in_russian_under_ru_RU_UTF_8", ["handout", "NOSUCH.PAS"], True, {}, 2,
             stderr="loader-room: нет такого файла: "),
    Language("first_use_in_russian_under_ru_RU_UTF_8", ["setup"], True, {}, 1,
             stdout="Файла класса ещё не было, поэтому в "
                    "\nВпишите в него компьютеры класса и запустите команду снова."),
    Language("empty_room_stops_here_in_russian_under_ru_RU_UTF_8", ["setup"], True,
             {}, 1,
             stdout="Остановлено на компьютере учителя, до обращения к компьютерам учеников:\n"
                    "  в файле класса \nГотовы: 0 из 0."),
    Language("english_in_the_c_locale_whatever_language_says", ["install"], False,
             {"LANGUAGE": "ru"}, 2, stderr=ENGLISH_ERROR),
    Language("lc_all_c_over_a_russian_lang_gives_english", ["install"], True,
             {"LC_ALL": "C"}, 2, stderr=ENGLISH_ERROR),
]


def run_language(case, room, locales):
    if case.russian:
        name = russian_locale(locales)
        room.environment.update(LOCPATH=str(locales), LANG=name)
    room.environment.update(case.environment)
    if case.name.startswith("first_use"):
        without_room_file(room)
    if case.name.startswith("empty_room"):
        write_room(room.room, [])
    result = room.run(*case.arguments)
    problems = []
    if result.returncode != case.status:
        problems.append(f"status {result.returncode}, expected {case.status}: {result.stderr}")
    for stream, expected in (("stdout", case.stdout), ("stderr", case.stderr)):
        lines = getattr(result, stream).splitlines()
        at = 0
        for want in filter(None, expected.splitlines()):
            while at < len(lines) and not lines[at].startswith(want):
                at += 1
            if at == len(lines):
                problems.append(f"no line starting {want!r} in order in the {stream}:\n"
                                + getattr(result, stream))
                break
    return problems


# Every file whose messages the teacher reads: the command and the collection.
MESSAGES = [SOURCE / "teacher" / "loader-room",
            *sorted((SOURCE / "teacher" / COLLECTION / "plugins").glob("*/*.py"))]


def test_russian_catalogue_covers_every_message(tmp_path):
    """Every message of the command and the collection has its Russian in
    po/ru.po."""
    for tool in ("xgettext", "msgcmp"):
        if shutil.which(tool) is None:
            pytest.skip(f"no {tool} here (scripts/install-deps installs gettext)")
    template = tmp_path / "loader-room.pot"
    subprocess.run(["xgettext", "-L", "Python", "--from-code=UTF-8", "-k_", "-kt", "-kN_", "-kn_:1,2",
                    "-o", str(template), *map(str, MESSAGES)], check=True)
    # loader-package-environment (sh) speaks from the same catalogue.
    subprocess.run(["xgettext", "-L", "Shell", "--from-code=UTF-8", "-j", "-o", str(template),
                    str(SOURCE / "teacher" / "loader-package-environment")], check=True)
    result = subprocess.run(["msgcmp", str(SOURCE / "po" / "ru.po"), str(template)],
                            capture_output=True, text=True)
    assert result.returncode == 0, result.stderr


@pytest.fixture(scope="session")
def installed(tmp_path_factory):
    """The build's teacher component installed into a prefix: its loader-room."""
    build = os.environ.get("LOADER_BUILD_DIR")
    if not build:
        pytest.skip("LOADER_BUILD_DIR names no build to install loader-room from")
    prefix = tmp_path_factory.mktemp("loader-room-") / "usr"
    subprocess.run(["cmake", "--install", build, "--component", "teacher", "--prefix", str(prefix)],
                   check=True, stdout=subprocess.DEVNULL)
    return prefix / "bin" / "loader-room"


@pytest.fixture
def room(tmp_path, installed):
    return Room(tmp_path, installed, SOURCE)


@pytest.mark.parametrize("case", CASES, ids=[case.name for case in CASES])
def test_command(case, room):
    result, problems = run_case(case, room)
    if not problems and case.name.startswith("first_use"):
        problems = check_example(room, result)
    assert not problems, "\n".join(problems) + f"\noutput: {result.stdout!r}\nerrors: {result.stderr!r}"


@pytest.mark.parametrize("case", LANGUAGES, ids=[case.name for case in LANGUAGES])
def test_language(case, room):
    locales = Path(os.environ.get("LOADER_BUILD_DIR", room.tmp)) / "tests" / "locales"
    problems = run_language(case, room, locales)
    assert not problems, "\n".join(problems)
