"""The window «Класс» as a teacher with a screen reader drives it: through
AT-SPI, on an Xvfb and a session bus of the test's own (run it under on_xvfb
and dbus-run-session, as the build does), in Russian, with a room file of
three computers and a stand-in ansible-playbook on PATH that writes the
run's events as the real output plugin does (its words, from lines.py).

Run by pytest (LOADER_BUILD_DIR names the build); skips where GTK 4,
libadwaita, GtkSourceView 5 or pyatspi are missing.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
DEADLINE = 30.0
pyatspi = None
LOCALE = "ru_RU.UTF-8"


def wait_for(condition, deadline=DEADLINE):
    """Polls `condition` until it returns something true; None at the deadline."""
    end = time.monotonic() + deadline
    while True:
        try:
            value = condition()
        except Exception:  # an object going away while it is read
            value = None
        if value or time.monotonic() > end:
            return value or None
        time.sleep(0.05)


def missing():
    """What the window or its driving needs and this machine lacks, or None."""
    try:
        import gi
        gi.require_version("Gtk", "4.0")
        gi.require_version("Adw", "1")
        gi.require_version("GtkSource", "5")
        from gi.repository import Adw, GtkSource, Gtk  # noqa: F401
    except (ImportError, ValueError) as error:
        return f"GTK 4, libadwaita or GtkSourceView 5 missing: {error}"
    try:
        import pyatspi as _module  # noqa: F401
    except ImportError:
        return "pyatspi missing (python3-pyatspi)"
    return None


def russian_locale(folder):
    """ru_RU.UTF-8 for LOCPATH=`folder`, made there with localedef once for
    every case (made aside, then renamed into place); None when it cannot be."""
    name = "ru_RU.UTF-8"
    if (folder / name / "LC_CTYPE").exists():
        return folder
    if shutil.which("localedef") is None:
        return None
    folder.mkdir(parents=True, exist_ok=True)
    aside = Path(tempfile.mkdtemp(dir=folder))
    subprocess.run(["localedef", "-i", "ru_RU", "-f", "UTF-8", str(aside / name)],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if (aside / name / "LC_CTYPE").exists():
        try:
            (aside / name).rename(folder / name)
        except OSError:  # another case put it there first
            pass
    shutil.rmtree(aside, ignore_errors=True)
    return folder if (folder / name / "LC_CTYPE").exists() else None


class Window:
    """The real window, its room file and its stand-in ansible-playbook."""

    def __init__(self, build, source, root, room=None, plan=None, lesson=False, stand_in=True, environment=None):
        self.root = Path(root)
        self.home = self.root / "home"
        (self.home / ".config" / "loader-room").mkdir(parents=True)
        self.room_file = self.home / ".config" / "loader-room" / "room.ini"
        if room is not None:
            self.room_file.write_text(room)
        self.bin = self.root / "bin"
        self.bin.mkdir()
        if stand_in:  # else the real ansible-playbook on PATH (the room test's computers)
            (self.bin / "ansible-playbook").symlink_to(HERE / "ansible-playbook")
        self.gate = self.root / "gate"
        self.log = self.root / "runs"
        self.plan = {"computers": ["pc01", "pc02", "pc03"], "steps": 4, "log": str(self.log), **(plan or {})}
        (self.root / "plan.json").write_text(json.dumps(self.plan))
        env = dict(os.environ, HOME=str(self.home), PATH=f"{self.bin}:{os.environ['PATH']}",
                   WINDOW_STAND_IN=str(self.root / "plan.json"), LANG=LOCALE, LC_ALL=LOCALE, LANGUAGE="",
                   LOADER_ROOM_LOCALEDIR=str(Path(build) / "locale"),
                   LOADER_ROOM_PLAYBOOKS=str(Path(source) / "teacher"),
                   XDG_CONFIG_HOME=str(self.home / ".config"), XDG_STATE_HOME=str(self.home / ".state"),
                   GTK_A11Y="atspi", LOCPATH=str(Path(build) / "window-test-locale"))
        env.update(environment or {})
        env.pop("NO_AT_BRIDGE", None)
        self.output = open(self.root / "window.log", "w+")
        self.process = self.start(env, source)
        self.app = wait_for(self._find_app)
        if self.app is None:
            raise AssertionError("the window did not appear on the accessibility bus")

    def start(self, env, source):
        """The window's process, from the source tree."""
        return subprocess.Popen(["/usr/bin/python3", "-B", str(Path(source) / "teacher" / "loader-room-window")],
                                env=env, stdout=self.output, stderr=subprocess.STDOUT)

    def is_window(self, pid):
        return pid == self.process.pid

    def _find_app(self):
        for app in pyatspi.Registry.getDesktop(0):
            try:
                if app is not None and self.is_window(app.get_process_id()):
                    return app
            except Exception:
                pass
        return None

    def close(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
        self.output.seek(0)
        return self.output.read()

    # ---- finding what a screen reader reads ----
    def tree(self):
        lines = []

        def walk(accessible, depth):
            try:
                if accessible.name or accessible.getRole() != pyatspi.ROLE_PANEL:
                    lines.append("  " * depth + f"{accessible.getRoleName()} {accessible.name!r}")
                for child in accessible:
                    walk(child, depth + 1)
            except Exception:
                pass
        for frame in self.frames():
            walk(frame, 0)
        return "\n".join(lines)

    def frames(self):
        """The windows: the main one, a dialog, a file's window."""
        return [child for child in self.app if child is not None]

    def find(self, predicate, within=None, deadline=DEADLINE):
        # Depth first, as pyatspi.findDescendant, but an object that cannot
        # be read (gone, or a child that is no object) costs only itself:
        # pyatspi's gives up the rest of its parent's children, and once a
        # page was replaced missed the whole room page behind it.
        def search(accessible):
            try:
                if predicate(accessible):
                    return accessible
                children = [accessible.getChildAtIndex(i) for i in range(accessible.childCount)]
            except Exception:
                return None
            for child in children:
                found = search(child) if child is not None else None
                if found is not None:
                    return found
            return None

        def look():
            for top in ([within] if within is not None else self.frames()):
                found = search(top)
                if found is not None:
                    return found
            return None
        return wait_for(look, deadline)

    def control(self, role, name, within=None):
        found = self.find(lambda a: a.getRole() == role and a.name == name, within)
        if found is None:
            raise AssertionError(f"no {pyatspi.Accessible.getRoleName(role) if False else role} named {name!r}")
        return found

    def button(self, name, within=None):
        return self.control(pyatspi.ROLE_PUSH_BUTTON, name, within)

    def tile(self, computer):
        # A panel to GTK 4.8's bridge, a grouping to later ones, which may
        # not pass its description on.
        def named(a):
            return a.getRole() in (pyatspi.ROLE_PANEL, pyatspi.ROLE_GROUPING) and a.name == computer
        return (self.find(lambda a: named(a) and a.description != "")
                or self.find(lambda a: named(a) and any(child.getRole() == pyatspi.ROLE_LABEL for child in a)))

    def tile_texts(self, computer):
        """What a screen reader says of the tile: its description (the state
        whole, and when last reached), then each of its lines."""
        tile = self.tile(computer)
        return [tile.description] + [child.name for child in tile if child.getRole() == pyatspi.ROLE_LABEL]

    def wait_tile(self, computer, starts, deadline=DEADLINE):
        """The tile's state once it starts with `starts` (its words), or a failure saying what it shows."""
        found = wait_for(lambda: next((text for text in self.tile_texts(computer) if text.startswith(starts)),
                                      None), deadline)
        if found is None:
            raise AssertionError(f"{computer} never said {starts!r}; it says {self.tile_texts(computer)}")
        return found

    def label(self, starts, within=None, deadline=DEADLINE):
        found = self.find(lambda a: a.getRole() == pyatspi.ROLE_LABEL and a.name.startswith(starts), within,
                          deadline)
        if found is None:
            raise AssertionError(f"no text starting {starts!r}")
        return found.name

    def runs(self):
        try:
            return [json.loads(line) for line in self.log.read_text().splitlines()]
        except FileNotFoundError:
            return []


def click(accessible):
    """Presses a control as a screen reader does (its action), or, where the
    toolkit gives it none (a check box, a list's row), from the keyboard:
    Tab to it (the arrows within a list), then space. (The mouse is no way:
    GTK 4 does not say where a control is on the screen, and what it says
    within the window differs from one version to the next.)"""
    if not wait_for(lambda: accessible.getState().contains(pyatspi.STATE_SENSITIVE)):
        raise AssertionError(f"{accessible.name!r} stays insensitive")
    action = accessible.queryAction() if "Action" in pyatspi.utils.listInterfaces(accessible) else None
    names = [action.getName(i) for i in range(action.nActions)] if action is not None else []
    # (A list's row on GTK 4.20 offers only "listitem.scroll-to": no press.)
    pressing = [name for name in ("click", "press", "activate", "toggle", "listitem.select") if name in names]
    if pressing:
        if not action.doAction(names.index(pressing[0])):
            raise AssertionError(f"{accessible.name!r} could not be pressed")
        return
    before = accessible.getState().contains(pyatspi.STATE_CHECKED)
    keyboard_to(accessible)
    subprocess.run(["xdotool", "key", "space"], check=True)  # toggles a check box, selects a row
    if accessible.getRole() == pyatspi.ROLE_CHECK_BOX:
        if not wait_for(lambda: accessible.getState().contains(pyatspi.STATE_CHECKED) != before):
            raise AssertionError(f"{accessible.name!r} did not change")


# Lists move by the arrows; a grid's (a table's) cells, like any control, by Tab.
LISTS = ("ROLE_LIST", "ROLE_LIST_BOX")


def focused_within(frame):
    return pyatspi.findDescendant(frame, lambda a: a.getState().contains(pyatspi.STATE_FOCUSED))


def keyboard_to(accessible, presses=40):
    """Moves the keyboard focus to the control (or the row that holds it, where
    the toolkit names a row's content, not the row) as a keyboard user does."""
    frame, app = accessible, accessible.getApplication()
    while frame.parent is not None and frame.parent != app:
        frame = frame.parent
    pid = app.get_process_id()
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(pid)],
                           capture_output=True, text=True).stdout.split()
    if not found:
        raise AssertionError("the window is not on the screen")
    subprocess.run(["xdotool", "windowfocus", "--sync", found[0]], check=True)
    roles = {getattr(pyatspi, role) for role in LISTS if hasattr(pyatspi, role)}
    holder = accessible.parent
    while holder is not None and holder.getRole() not in roles and holder != frame:
        holder = holder.parent
    in_list = holder is not None and holder.getRole() in roles

    def inside(a, of):
        while a is not None and a != frame:
            if a == of:
                return True
            a = a.parent
        return False

    for _ in range(presses):
        now = focused_within(frame)
        if now is not None and (now == accessible or now == accessible.parent or inside(accessible, now)
                                and now.getRole() not in roles):
            return
        key = "Down" if in_list and now is not None and inside(now, holder) else "Tab"
        subprocess.run(["xdotool", "key", key], check=True)
        if not wait_for(lambda: focused_within(frame) != now, 5.0):
            break
    raise AssertionError(f"{accessible.name!r} never took the keyboard focus")


ROOM = "[room]\npc01\npc02\npc03 ansible_host=192.168.10.13\n"


# ---- the cases ----
def grid_shows_every_computer_of_the_room_file(window):
    for computer in ("pc01", "pc02", "pc03"):
        assert window.tile(computer) is not None, f"no tile for {computer}"
        assert window.wait_tile(computer, "ещё не подключались")
        window.control(pyatspi.ROLE_CHECK_BOX, computer)
    window.label("В классе 3 компьютера.")


def setup_shows_each_tile_working_then_done_and_the_reason(window):
    click(window.button("Подготовить"))
    for computer in ("pc01", "pc02", "pc03"):
        window.wait_tile(computer, "идёт работа: шаг 4 из 4")
    window.gate.touch()  # now the stand-in says how each ended
    for computer in ("pc01", "pc02"):
        window.wait_tile(computer, "готово: установлено")
        window.wait_tile(computer, "последний раз на связи: ")
    window.wait_tile("pc03", "не сделано: выключен или недоступен по сети")
    window.wait_tile("pc03", "ещё ни разу не был на связи")
    window.label("Итог: готово 2 из 3.")
    run, = window.runs()
    assert run["playbook"] == "setup" and "--limit" not in run["argv"] and run["password"] is None, run


def selection_limits_the_run(window):
    click(window.control(pyatspi.ROLE_CHECK_BOX, "pc02"))
    click(window.button("Собрать работы"))
    window.wait_tile("pc01", "готово: ")
    window.label("Итог: готово 2 из 2.")
    run, = window.runs()
    # (this computer joins a limit: the playbooks' own steps here are a play of it)
    assert run["argv"][run["argv"].index("--limit") + 1] == "pc01,pc03,localhost", run["argv"]
    assert window.tile_texts("pc02")[0].startswith("ещё не подключались."), window.tile_texts("pc02")


def collect_then_the_work_page_lists_each_student(window):
    click(window.button("Собрать работы"))
    window.wait_tile("pc03", "не сделано: выключен или недоступен по сети")
    click(window.button("Показать работы"))
    expected = {"pc01: ivanova": "изменено", "pc01: petrov": "не изменено (как раздано)",
                "pc02: sidorov": "нет файла", "pc03: kuznetsova": "компьютер не был доступен"}
    for student, state in expected.items():
        window.label(student)
        row = window.find(lambda a, s=student: a.name.startswith(s + ": "))
        assert row is not None and row.name == f"{student}: {state}", (student, row and row.name)


def file_opened_shows_the_cyrillic_typed_in_dos(window):
    collect_then_the_work_page_lists_each_student(window)
    click(window.find(lambda a: a.name == "pc01: ivanova: изменено"))  # the student chosen
    window.label("Файлы: pc01: ivanova")
    click(window.button("Открыть ЗАДАЧА1.PAS (ivanova, pc01)"))
    view = window.find(lambda a: a.getRole() == pyatspi.ROLE_TEXT and a.name.startswith("ЗАДАЧА1.PAS: ivanova"))
    assert view is not None, "the file's window did not open"
    text = view.queryText()
    said = text.getText(0, text.characterCount)
    assert "{ Решение Ивановой }" in said and "writeln('Привет, мир');" in said, said
    assert not view.getState().contains(pyatspi.STATE_EDITABLE), "a student's copy opened for editing"


def give_back_runs_for_one_computer_student_and_file(window):
    collect_then_the_work_page_lists_each_student(window)
    click(window.find(lambda a: a.name == "pc01: ivanova: изменено"))
    click(window.button("Вернуть ЗАДАЧА1.PAS (ivanova, pc01) ученику"))
    window.label("pc01: файл возвращён ученику ivanova под именем ЗАДАЧ~1.PAS (прежнее имя было занято)")
    collect, give_back = window.runs()
    argv = give_back["argv"]
    assert give_back["playbook"] == "give_back" and argv[argv.index("--limit") + 1] == "pc01,localhost", argv
    extra = json.loads(argv[argv.index("-e") + 1])
    folder = json.loads(collect["argv"][collect["argv"].index("-e") + 1])["dest"]
    assert extra["student"] == "ivanova" and extra["name_hex"] == "ЗАДАЧА1.PAS".encode("cp866").hex(), extra
    assert Path(extra["src"]).relative_to(Path(folder) / "Сборы").parts[1:] == ("pc01", "ivanova", "ЗАДАЧА1.PAS"), \
        extra["src"]
    assert set(extra["give_back_texts"]) == {"not_a_student", "no_home", "work_not_folder", "no_free_name"}, extra


def stop_says_which_computers_were_left_mid_step(window):
    click(window.button("Подготовить"))
    window.wait_tile("pc01", "идёт работа: шаг 4 из 4")
    click(window.button("Остановить"))
    for computer in ("pc01", "pc02", "pc03"):
        window.wait_tile(computer, "остановлено на шаге 4 из 4: запустите ещё раз")
    window.label("Остановлено. Итог: готово 0 из 3.")
    assert window.button("Подготовить").getState().contains(pyatspi.STATE_SENSITIVE)


def sudo_password_asked_once_and_passed_through_a_pipe(window):
    click(window.button("Подготовить"))
    entry = window.control(pyatspi.ROLE_PASSWORD_TEXT, "Пароль sudo")
    entry.queryEditableText().setTextContents("школа-2026")
    click(window.button("Запустить"))
    window.wait_tile("pc01", "готово: установлено")
    run, = window.runs()
    assert run["password"]["file"] == "-", run  # its standard input: a pipe
    assert run["password"]["said"] == "школа-2026\n", run
    assert "школа-2026" not in json.dumps(run["argv"], ensure_ascii=False)


def first_start_writes_the_room_file_and_checks_each_computer(window):
    address = window.control(pyatspi.ROLE_TEXT, "Компьютер 1: имя или адрес")
    address.queryEditableText().setTextContents("127.0.0.1")
    port = window.control(pyatspi.ROLE_TEXT, "Компьютер 1: порт ssh")
    port.queryEditableText().setTextContents(str(window.closed_port))
    click(window.button("Добавить компьютер"))
    second = window.control(pyatspi.ROLE_TEXT, "Компьютер 2: имя или адрес")
    second.queryEditableText().setTextContents("pc-no-such-name.invalid")
    click(window.button("Проверить подключение"))
    window.label("127.0.0.1: включён, но не отвечает сервер ssh (нужен пакет openssh-server)")
    window.label("pc-no-such-name.invalid: имя компьютера не найдено")
    click(window.button("Записать файл класса"))
    for computer in ("127.0.0.1", "pc-no-such-name.invalid"):
        assert window.tile(computer) is not None, f"no tile for {computer}:\n{window.tree()}"
    text = window.room_file.read_text()
    assert f"\n127.0.0.1 ansible_port={window.closed_port}\npc-no-such-name.invalid\n" in text, text
    assert "\nansible_user=root\n" in text and "# ansible_become=true" in text, text


def type_text(text):
    """Keys as a person types them (XTest through AT-SPI)."""
    for character in text:
        pyatspi.Registry.generateKeyboardEvent(ord(character), None, pyatspi.KEY_STRING)


def choose_in_file_chooser(window, path):
    """The file chooser as a keyboard user drives it: Ctrl+L, the path, Enter."""
    # A window of its own (GTK 4.8 shows the dialog as a filler), by its title.
    chooser = wait_for(lambda: next((top for top in window.frames()
                                     if top.name == "Задание, которое нужно раздать"), None))
    if chooser is None:
        raise AssertionError("the file chooser did not open")
    # No window manager on the test's display: the keyboard's focus is given
    # to the dialog as one would (X's own input focus), then the keys typed.
    found = wait_for(lambda: subprocess.run(
        ["xdotool", "search", "--onlyvisible", "--name", "^Задание, которое нужно раздать$"],
        capture_output=True, text=True).stdout.split())
    if not found:
        raise AssertionError("the file chooser is not on the screen")
    subprocess.run(["xdotool", "windowfocus", "--sync", found[0]], check=True)
    subprocess.run(["xdotool", "key", "--window", found[0], "ctrl+l"], check=True)
    entry = window.find(lambda a: a.getRole() == pyatspi.ROLE_TEXT
                        and a.getState().contains(pyatspi.STATE_FOCUSED), chooser)
    if entry is None:
        raise AssertionError("the file chooser's location did not take the keys")
    entry.queryEditableText().setTextContents(str(path))
    subprocess.run(["xdotool", "key", "Return"], check=True)


def handout_through_the_file_chooser(window):
    task = window.root / "ЗАДАЧА2.PAS"
    task.write_bytes(b"begin end.\r\n")
    click(window.button("Раздать задание"))
    choose_in_file_chooser(window, task)
    window.wait_tile("pc01", "готово: ")
    run, = window.runs()
    assert run["playbook"] == "handout", run
    extra = json.loads(run["argv"][run["argv"].index("-e") + 1])
    assert extra["task"] == str(task), extra


def a_name_dos_cannot_show_is_refused_before_anything_runs(window):
    task = window.root / "задание 1.pas"
    task.write_bytes(b"begin end.\r\n")
    click(window.button("Раздать задание"))
    choose_in_file_chooser(window, task)
    window.label("Файл «задание 1.pas» нельзя раздать под этим именем")
    assert window.runs() == [], "a run started for a name DOS cannot show"
    assert window.tile_texts("pc01")[0].startswith("ещё не подключались."), window.tile_texts("pc01")


def free_port():
    import socket
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]  # closed again: a connection there is refused


CASES = {
    "grid_shows_every_computer_of_the_room_file": ({}, grid_shows_every_computer_of_the_room_file),
    "setup_shows_each_tile_working_then_done_and_the_reason":
        ({"outcomes": {"pc03": "unreachable"}, "gate": True},
         setup_shows_each_tile_working_then_done_and_the_reason),
    "selection_limits_the_run": ({}, selection_limits_the_run),
    "collect_then_the_work_page_lists_each_student":
        ({"outcomes": {"pc03": "unreachable"}, "lesson": True}, collect_then_the_work_page_lists_each_student),
    "file_opened_shows_the_cyrillic_typed_in_dos":
        ({"outcomes": {"pc03": "unreachable"}, "lesson": True}, file_opened_shows_the_cyrillic_typed_in_dos),
    "give_back_runs_for_one_computer_student_and_file":
        ({"outcomes": {"pc03": "unreachable"}, "lesson": True, "given_name": "ЗАДАЧ~1.PAS"},
         give_back_runs_for_one_computer_student_and_file),
    "stop_says_which_computers_were_left_mid_step": ({"gate": True}, stop_says_which_computers_were_left_mid_step),
    "sudo_password_asked_once_and_passed_through_a_pipe":
        ({"room": "[room]\npc01\npc02\npc03\n[room:vars]\nansible_user=teacher\nansible_become=true\n"},
         sudo_password_asked_once_and_passed_through_a_pipe),
    "handout_through_the_file_chooser": ({}, handout_through_the_file_chooser),
    "a_name_dos_cannot_show_is_refused_before_anything_runs":
        ({}, a_name_dos_cannot_show_is_refused_before_anything_runs),
    "first_start_writes_the_room_file_and_checks_each_computer":
        ({"room": None}, first_start_writes_the_room_file_and_checks_each_computer),
}


@pytest.mark.parametrize("name", list(CASES))
def test_window(name):
    global pyatspi
    build, source = Path(os.environ["LOADER_BUILD_DIR"]).resolve(), HERE.parents[2]
    why = missing()
    if why is None and russian_locale(build / "window-test-locale") is None:
        why = "cannot make the locale ru_RU.UTF-8 (scripts/install-deps --test installs its sources)"
    if why:
        pytest.skip(why)
    # The accessibility bus, started on demand by the session bus, keys its
    # socket on these: without them, tests side by side would share one.
    runtime = tempfile.mkdtemp(prefix="runtime-")
    os.environ["XDG_RUNTIME_DIR"] = runtime
    subprocess.run(["dbus-update-activation-environment", "DISPLAY", "XDG_RUNTIME_DIR"], check=True)
    import pyatspi as module
    pyatspi = module
    options, case = CASES[name]
    options = dict(options)
    room = options.pop("room", ROOM)
    try:
        with tempfile.TemporaryDirectory(prefix="window-") as root:
            if options.get("gate"):
                options["gate"] = str(Path(root) / "gate")
            window = Window(build, source, root, room, options)
            window.closed_port = free_port()
            try:
                case(window)
            except AssertionError as error:
                raise AssertionError(f"{error}\nWhat a screen reader reads now:\n{window.tree()}\n"
                                     f"{window.close()}") from None
            finally:
                window.close()
    finally:
        shutil.rmtree(runtime, ignore_errors=True)
