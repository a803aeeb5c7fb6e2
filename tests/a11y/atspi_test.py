#!/usr/bin/python3
"""The launcher as a screen-reader user drives it: through AT-SPI, with the
toolkit's accessibility bridge loaded, on an Xvfb and a session bus of the
test's own (run it under on_xvfb and dbus-run-session, as the build does):
    LOADER_BIN=loader FAKE_DOSBOX_BIN=fake_dosbox python3 -m pytest tests/a11y/atspi_test.py
(listing the cases needs neither a display nor pyatspi).
"""
import os
import shutil
import subprocess
import tempfile
import time

import pytest

DEADLINE = 20.0
LOADER = FAKE_DOSBOX = RUNTIME = pyatspi = None  # set by start()
REPORT_TAIL = ".\r\rPress OK to ignore and risk data corruption.\rPress Cancel to kill the program."


def wait_for(condition, deadline=DEADLINE):
    """Polls `condition` until it returns something true; None at the deadline."""
    end = time.monotonic() + deadline
    while True:
        value = condition()
        if value or time.monotonic() > end:
            return value or None
        time.sleep(0.02)


@pytest.fixture(scope="session", autouse=True)
def bus():
    """The launcher and the stand-in the build names, and an accessibility bus
    of this test's own."""
    global LOADER, FAKE_DOSBOX, RUNTIME, pyatspi
    LOADER, FAKE_DOSBOX = os.environ.get("LOADER_BIN"), os.environ.get("FAKE_DOSBOX_BIN")
    if not (LOADER and FAKE_DOSBOX and os.environ.get("DISPLAY")):
        pytest.skip("LOADER_BIN, FAKE_DOSBOX_BIN and a display are needed (the build runs it under on_xvfb)")
    # The accessibility bus, started on demand by the session bus, keys its
    # socket on these: without them, tests running side by side would share one.
    RUNTIME = tempfile.mkdtemp(prefix="runtime-")
    os.environ["XDG_RUNTIME_DIR"] = RUNTIME
    subprocess.run(["dbus-update-activation-environment", "DISPLAY", "XDG_RUNTIME_DIR"], check=True)
    import pyatspi as module  # reads DISPLAY when it connects
    pyatspi = module
    yield
    shutil.rmtree(RUNTIME, ignore_errors=True)


class Emulator:
    """A stand-in dosbox on PATH that records each run and stays until released."""

    def __init__(self, root):
        self.bin = os.path.join(root, "emulator-bin")
        self.records = os.path.join(root, "records")
        os.makedirs(self.bin)
        os.makedirs(self.records)
        self.program = os.path.join(self.bin, "dosbox")
        shutil.copy(FAKE_DOSBOX, self.program)
        os.mkfifo(os.path.join(self.records, "gate"), 0o600)

    def run(self, n):
        try:
            with open(os.path.join(self.records, "run-%d" % n)) as record:
                lines = record.read().splitlines()
        except FileNotFoundError:
            return None
        return dict(line.split("=", 1) for line in lines if not line.startswith("argv=")) | {
            "argv": [line[5:] for line in lines if line.startswith("argv=")]}

    def wait_for_run(self, n):
        run = wait_for(lambda: self.run(n))
        if run is None:
            raise AssertionError("the emulator was not started (run %d)" % n)
        return run

    def run_count(self):
        n = 0
        while self.run(n + 1):
            n += 1
        return n

    def release(self):
        """Lets every run waiting go; False when none is."""
        try:
            gate = os.open(os.path.join(self.records, "gate"), os.O_WRONLY | os.O_NONBLOCK)
        except OSError:  # no run holds the gate open
            return False
        os.write(gate, b"\0" * 16)
        os.close(gate)
        return True


class Launcher:
    """The real loader, copied into an install folder, with the bridge loaded."""

    def __init__(self, root, emulator, environment=None):
        self.install = os.path.join(root, "install")
        os.makedirs(self.install)
        binary = os.path.join(self.install, "loader")
        shutil.copy(LOADER, binary)
        env = dict(os.environ, PATH=emulator.bin, FAKE_DOSBOX_DIR=emulator.records,
                   GTK_MODULES="gail:atk-bridge")
        env.pop("NO_AT_BRIDGE", None)
        env.update(environment or {})
        self.stdout_path = os.path.join(root, "stdout")
        self.stdout = open(self.stdout_path, "w+")
        self.process = subprocess.Popen([binary], env=env, stdout=self.stdout)
        self.app = wait_for(self._find_app)
        if self.app is None:
            raise AssertionError("the launcher did not appear on the accessibility bus")

    def _find_app(self):
        desktop = pyatspi.Registry.getDesktop(0)
        for app in desktop:
            try:
                if app is not None and app.get_process_id() == self.process.pid:
                    return app
            except Exception:  # an application going away meanwhile
                pass
        return None

    def script(self, name):
        return os.path.realpath(self.install) + "/res/" + name

    def frames(self, role):
        return [child for child in self.app if child is not None and child.getRole() == role]

    def window(self):
        return wait_for(lambda: next(iter(self.frames(pyatspi.ROLE_FRAME)), None))

    def button(self, caption, within=None):
        def find():
            found = pyatspi.findDescendant(
                within or self.window(),
                lambda a: a.getRole() == pyatspi.ROLE_PUSH_BUTTON and a.name == caption)
            return found
        found = wait_for(find)
        if found is None:
            raise AssertionError("no push button %r" % caption)
        return found

    def report_box(self):
        return wait_for(lambda: next(iter(self.frames(pyatspi.ROLE_ALERT)), None))

    def output(self):
        self.stdout.flush()
        self.stdout.seek(0)
        return self.stdout.read()

    def raw_output(self):
        self.stdout.flush()
        with open(self.stdout_path, "rb") as written:
            return written.read()

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()
        self.stdout.close()


def click(accessible):
    """Runs the click action; returns how long the call took, in seconds."""
    action = accessible.queryAction()
    names = [action.getName(i) for i in range(action.nActions)]
    started = time.monotonic()
    if not action.doAction(names.index("click")):
        raise AssertionError("the click action was refused")
    return time.monotonic() - started


def busy(accessible):
    return accessible.getState().contains(pyatspi.STATE_BUSY)


PASCAL, BASIC = "Запустить Pascal", "Запустить Basic"


class Screen:
    """The launcher on the bus, with a stand-in emulator."""

    def __init__(self, tmp):
        self.emulator = Emulator(tmp)
        self.loader = Launcher(tmp, self.emulator)

    def finish_run(self, n, window):
        """Lets run n end and waits until the launcher has returned from its handler."""
        run = self.emulator.wait_for_run(n)
        assert wait_for(self.emulator.release)
        assert wait_for(lambda: not os.path.exists("/proc/" + run["pid"]))
        assert wait_for(lambda: not busy(window)), "still busy after the emulator ended"


@pytest.fixture
def screen(tmp_path):
    screen = Screen(str(tmp_path))
    yield screen
    screen.loader.close()
    screen.emulator.release()


def test_window_and_buttons_are_found_by_caption_with_role_and_click_action(screen):
    window = screen.loader.window()
    assert window.name == "loader"
    for caption in (PASCAL, BASIC):
        button = screen.loader.button(caption)
        assert button.getRole() == pyatspi.ROLE_PUSH_BUTTON
        action = button.queryAction()
        assert "click" in [action.getName(i) for i in range(action.nActions)]
        assert button.getState().contains(pyatspi.STATE_SENSITIVE), caption


def test_each_click_action_launches_its_own_script(screen):
    window = screen.loader.window()
    for n, (caption, script) in enumerate(
            [(PASCAL, "run_pasc.bat"), (BASIC, "run_bas.bat")], start=1):
        click(screen.loader.button(caption))
        run = screen.emulator.wait_for_run(n)
        assert run["argv"] == ["dosbox", screen.loader.script(script)], caption
        screen.finish_run(n, window)
    assert screen.emulator.run_count() == 2


def test_click_actions_during_a_wait_start_nothing_block_nothing_and_are_not_replayed(screen):
    window = screen.loader.window()
    pascal, basic = screen.loader.button(PASCAL), screen.loader.button(BASIC)
    click(pascal)
    screen.emulator.wait_for_run(1)
    assert wait_for(lambda: busy(window)), "the window does not say it is busy"
    for button in (pascal, basic, pascal, basic):
        assert click(button) < 5.0, "the click action blocked"
    # Released right away: actions that have not run yet must still be dropped.
    assert pascal.getState().contains(pyatspi.STATE_SENSITIVE)
    assert basic.getState().contains(pyatspi.STATE_SENSITIVE)
    assert screen.emulator.run_count() == 1
    screen.finish_run(1, window)
    assert window.name == "loader"  # one more round trip after the handler
    assert screen.emulator.run_count() == 1, "click actions given during the wait were replayed"
    click(basic)
    assert screen.emulator.wait_for_run(2)["argv"][1] == screen.loader.script("run_bas.bat")
    screen.finish_run(2, window)


def test_report_box_is_read_as_an_alert_opens_once_and_answers_ok(screen):
    window = screen.loader.window()
    spare = screen.emulator.program + ".away"
    os.rename(screen.emulator.program, spare)
    pascal, basic = screen.loader.button(PASCAL), screen.loader.button(BASIC)
    click(pascal)
    box = screen.loader.report_box()
    assert box is not None, "no report box with the alert role"
    labels = [a.name for a in pyatspi.findAllDescendants(
        box, lambda a: a.getRole() == pyatspi.ROLE_LABEL and a.name)]
    assert 'Executable not found: "dosbox"' + REPORT_TAIL in labels
    assert busy(window)

    for button in (basic, pascal):
        assert click(button) < 5.0, "the click action blocked"
    assert len(screen.loader.frames(pyatspi.ROLE_ALERT)) == 1, "a second report box"
    assert screen.loader.output().count("TApplication.HandleException") == 1

    os.rename(spare, screen.emulator.program)
    click(screen.loader.button("OK", within=box))
    assert wait_for(lambda: not screen.loader.frames(pyatspi.ROLE_ALERT))
    assert wait_for(lambda: not busy(window))
    assert screen.emulator.run_count() == 0, "a click given during the report was replayed"
    click(pascal)
    assert screen.emulator.wait_for_run(1)["argv"][1] == screen.loader.script("run_pasc.bat")
    screen.finish_run(1, window)


def test_cancel_in_the_report_box_ends_the_program_with_status_zero(screen):
    os.remove(screen.emulator.program)
    click(screen.loader.button(BASIC))
    box = screen.loader.report_box()
    assert box is not None
    click(screen.loader.button("Cancel", within=box))
    assert screen.loader.process.wait(timeout=DEADLINE) == 0


def russian_locale(charset, folder):
    """ru_RU in `charset`, generated into `folder` for LOCPATH; None when it cannot be."""
    if shutil.which("localedef") is None:
        return None
    name = "ru_RU." + charset
    # It may warn, and so end with status 1, about characters the charset lacks.
    subprocess.run(["localedef", "-i", "ru_RU", "-f", charset, os.path.join(folder, name)],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return name if os.path.exists(os.path.join(folder, name, "LC_CTYPE")) else None


# A failed start under a Russian locale in each character set: the box reads
# the same, the file name decoded as G_FILENAME_ENCODING says; standard output
# keeps the bytes as the system gave them.
REASON = "Отказано в доступе"  # EACCES, as the C library's Russian messages say it
FOLDER = "Классы"
CHARSETS = [("UTF-8", "utf-8"), ("KOI8-R", "koi8_r"), ("CP1251", "cp1251")]


@pytest.mark.parametrize("charset, codec", CHARSETS,
                         ids=["reads_the_reason_and_the_file_name_under_" + codec.replace("-", "_") for _, codec in CHARSETS])
def test_report_in_locale(tmp_path, charset, codec):
    tmp = str(tmp_path)
    locales = os.path.join(tmp, "locales")
    os.makedirs(locales)
    locale = russian_locale(charset, locales)
    if locale is None:
        pytest.skip("cannot make the locale ru_RU.%s (scripts/install-deps --test "
                    "installs localedef and its sources)" % charset)
    emulator = Emulator(tmp)
    # Found along PATH, in a folder named in the locale's charset, but not executable.
    folder = os.fsencode(tmp) + b"/" + FOLDER.encode(codec)
    os.makedirs(folder)
    program = folder + b"/dosbox"
    shutil.copy(FAKE_DOSBOX, program)
    os.chmod(program, 0o644)
    environment = {"PATH": folder, "LOCPATH": locales, "LC_ALL": locale, "LANG": locale,
                   "LANGUAGE": "", "G_FILENAME_ENCODING": charset}
    loader = Launcher(tmp, emulator, environment)
    try:
        click(loader.button(PASCAL))
        box = loader.report_box()
        assert box is not None, "no report box"
        labels = [a.name for a in pyatspi.findAllDescendants(
            box, lambda a: a.getRole() == pyatspi.ROLE_LABEL and a.name)]
        shown = 'Cannot start "%s/%s/dosbox": %s' % (tmp, FOLDER, REASON)
        assert shown + REPORT_TAIL in labels
        line = b'HandleException Cannot start "' + program + b'": ' + REASON.encode(codec)
        assert line in loader.raw_output()
        assert emulator.run_count() == 0
    finally:
        loader.close()
        emulator.release()
