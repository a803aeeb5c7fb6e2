"""The window «Класс» over real ssh, on the room test's computers: what
tests/teacher/room/check calls once its room is made (the window needs an
Xvfb, a session bus with the accessibility bus, GTK 4, libadwaita,
GtkSourceView 5 and pyatspi; the same driving as
tests/teacher/window/window_test.py, with the real ansible-playbook).

    steps = check_window(check, build, source, room_text, missing, students, task_name,
                         task_bytes, typed, dosworks, launch=..., folder=..., environment=...,
                         sudo_password=...)
    next(steps)            # set up, then handed out through the file chooser
    ...                    # one student types `typed` into the task's file in DOS (code page 866)
    next(steps, None)      # collected; the work page, the file, a give-back, a stopped run mended

`check(what, ok, detail)` is the room test's own; `missing` the computer
that never answers (as one switched off does), `missing_says` its tile's
reason; `students` {(computer, student): state word} expected after the
collect (the one who typed: «изменено»); `dosworks` {(computer, student):
that student's DOSWORK as this machine sees it}, where the file given back
must land for the one who typed, and nothing for the others. `launch(root,
variables)`, where given, is the window's command line on the teacher's
machine (its root folder made in `folder`, `variables` its environment);
without it the window runs from the source tree here."""
import os
import re
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "window"))
import window_test as drive  # noqa: E402

DEADLINE = 900  # a setup over ssh: minutes, not seconds
SETTLED = 10  # a tile's words once its run has ended
# What the window's process is given on the teacher's machine, besides the
# caller's `environment`: its home, its language, the accessibility bridge.
PASSED = ("HOME", "LANG", "LC_ALL", "LANGUAGE", "GTK_A11Y", "XDG_CONFIG_HOME", "XDG_STATE_HOME")


class TeachersWindow(drive.Window):
    """The window as installed on the teacher's machine, run there by
    `launch`: its process is a child of the command that enters it."""

    def __init__(self, launch, environment, *arguments, **options):
        self.launch, self.passed = launch, [*PASSED, *(environment or {})]
        super().__init__(*arguments, environment=environment, **options)

    def start(self, env, source):
        variables = {name: env[name] for name in self.passed if name in env}
        variables["PATH"] = f"{self.bin}:/usr/bin:/bin"
        return subprocess.Popen(self.launch(self.root, variables), stdout=self.output,
                                stderr=subprocess.STDOUT, start_new_session=True)

    def is_window(self, pid):
        for _ in range(8):  # the window, or a process it runs within
            if pid == self.process.pid:
                return True
            try:
                pid = int(Path(f"/proc/{pid}/stat").read_text().rpartition(")")[2].split()[1])
            except (OSError, ValueError, IndexError):
                return False
        return False

    def close(self):
        if self.process.poll() is None:
            os.killpg(self.process.pid, signal.SIGTERM)
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(self.process.pid, signal.SIGKILL)
                self.process.wait()
        self.output.seek(0)
        return self.output.read()


def given_name(line, name):
    """The name a give-back's line says the file came back under."""
    found = re.search(r"под именем (\S+) \(", line)
    return found[1] if found else name


def check_window(check, build, source, room_text, missing, students, task_name, task_bytes, typed, dosworks,
                 launch=None, folder=None, environment=None, sudo_password=None,
                 missing_says="не сделано: выключен или недоступен по сети"):
    """Each of the window's promises over real ssh, one check() each; a
    generator that pauses once the task is handed out."""
    import pyatspi
    drive.pyatspi = pyatspi
    computers = [line.split()[0] for line in room_text.split("[room:vars]")[0].splitlines()[1:]
                 if line.strip() and not line.startswith(("#", "["))]
    with tempfile.TemporaryDirectory(prefix="room-window-", dir=folder) as root:
        if launch is None:
            window = drive.Window(build, source, root, room_text, stand_in=False, environment=environment)
        else:
            window = TeachersWindow(launch, environment, build, source, root, room_text, stand_in=False)
        try:
            def run(button):
                drive.click(window.button(button))
                if sudo_password is not None:
                    entry = window.control(pyatspi.ROLE_PASSWORD_TEXT, "Пароль sudo")
                    entry.queryEditableText().setTextContents(sudo_password)
                    drive.click(window.button("Запустить"))

            def tile_says(computer, starts, deadline=SETTLED):
                return drive.wait_for(lambda: any(text.startswith(starts) for text in window.tile_texts(computer)),
                                      deadline)

            def label_now(*starts):
                found = window.find(lambda a: a.getRole() == pyatspi.ROLE_LABEL and a.name.startswith(starts),
                                    deadline=0)
                return found.name if found is not None else None

            def summary(watch=lambda: None):
                """The run's summary once it ends, seen under way first (the last
                run's stays until then; a run that never showed itself under way
                within a minute is read as it stands), `watch` called meanwhile."""
                under_way, since = [], time.monotonic()

                def ended():
                    watch()
                    if not under_way and time.monotonic() - since < 60:
                        under_way.extend(filter(None, [label_now("Идёт работа")]))
                        return None
                    return label_now("Итог:", "Остановлено.")
                said = drive.wait_for(ended, DEADLINE)
                if said is None:
                    raise AssertionError(f"a run never ended in {DEADLINE} s")
                return said

            check("the window: a tile for every computer of the room file",
                  all(window.tile(c) is not None for c in computers), str(computers))

            run("Подготовить")
            # Every tile watched at once: a computer may be done before another is looked at.
            seen_working = {c: False for c in computers if c != missing}

            def all_seen_working():
                for c in seen_working:
                    seen_working[c] = seen_working[c] or any(t.startswith("идёт работа") for t in window.tile_texts(c))
                return all(seen_working.values())
            said = summary(watch=all_seen_working)
            check("the window: each computer's tile says it is working", all(seen_working.values()),
                  f"{seen_working}; {said}")
            done = {c: bool(tile_says(c, "готово")) for c in computers if c != missing}
            check("the window: each computer's tile then says it is done", all(done.values()), str(done))
            check("the window: the reason of the computer that never answers",
                  bool(tile_says(missing, missing_says)), str(window.tile_texts(missing)))

            task = Path(root) / task_name
            task.write_bytes(task_bytes)
            drive.click(window.button("Раздать задание"))
            drive.choose_in_file_chooser(window, task)
            if sudo_password is not None:
                entry = window.control(pyatspi.ROLE_PASSWORD_TEXT, "Пароль sudo")
                entry.queryEditableText().setTextContents(sudo_password)
                drive.click(window.button("Запустить"))
            said = summary()
            handed = {c: bool(tile_says(c, "готово: раздано")) for c in computers if c != missing}
            check("the window: a task handed out through the file chooser", all(handed.values()),
                  f"{handed}; {said}")
            # Here the room test makes one student type `typed` into the task's file.
            yield "handed_out"

            run("Собрать работы")
            # (The hand-out's summary is still there: the collect's end is the button it shows.)
            said = summary()
            shown = window.find(lambda a: a.getRole() == pyatspi.ROLE_PUSH_BUTTON and a.name == "Показать работы",
                                deadline=SETTLED)
            check("the window: a collect over ssh ends with its summary", shown is not None, said)
            drive.click(window.button("Показать работы"))
            rows = {}
            for (computer, student), state in students.items():
                row = window.find(lambda a, p=f"{computer}: {student}: ": a.name.startswith(p))
                rows[(computer, student)] = row.name if row is not None else None
            check("the window: the work page lists each student with the right state",
                  all(rows[key] == f"{key[0]}: {key[1]}: {state}" for key, state in students.items()), str(rows))

            changed = next(key for key, state in students.items() if state == "изменено")
            drive.click(window.find(lambda a: a.name == f"{changed[0]}: {changed[1]}: изменено"))
            drive.click(window.button(f"Открыть {task_name} ({changed[1]}, {changed[0]})"))
            view = window.find(lambda a: a.getRole() == pyatspi.ROLE_TEXT and a.name.startswith(
                f"{task_name}: {changed[1]}"))
            said = view.queryText().getText(0, -1) if view is not None else ""
            check("the window: a file opened shows the Cyrillic text as typed in DOS", typed in said, said)

            # The copy given back: in that student's DOSWORK on that computer
            # alone, under the name its line says (a free one: the file is there).
            def listing():
                return {key: sorted(os.listdir(os.fsencode(work))) for key, work in dosworks.items()}
            def in_dos_work(key, name):  # its name there in code page 866
                return Path(os.fsdecode(os.path.join(os.fsencode(dosworks[key]), name.encode("cp866"))))
            before, wanted = listing(), in_dos_work(changed, task_name).read_bytes()
            drive.click(window.button(f"Вернуть {task_name} ({changed[1]}, {changed[0]}) ученику"))
            line = drive.wait_for(lambda: label_now(f"{changed[0]}: файл возвращён", f"{changed[0]}: не "),
                                  DEADLINE) or ""
            name = given_name(line, task_name)
            back = in_dos_work(changed, name)
            after = listing()
            check("the window: a file given back lands in that student's DOSWORK under the name its line says",
                  line.startswith(f"{changed[0]}: файл возвращён ученику {changed[1]}") and back.is_file() and back.read_bytes() == wanted and
                  back.stat().st_uid == Path(dosworks[changed]).stat().st_uid and
                  set(after[changed]) - set(before[changed]) == {name.encode("cp866")},
                  (line, after[changed]))
            check("the window: no other student got anything",
                  all(after[key] == before[key] for key in dosworks if key != changed),
                  {key: after[key] for key in dosworks if after[key] != before[key]})

            drive.click(window.control(pyatspi.ROLE_PAGE_TAB, "Компьютеры"))
            run("Подготовить")
            working = drive.wait_for(lambda: next((c for c in computers if c != missing and any(
                t.startswith("идёт работа") for t in window.tile_texts(c))), None), DEADLINE)
            drive.click(window.button("Остановить"))
            left = {c: window.tile_texts(c)[0] for c in computers}
            window.label("Остановлено.", deadline=120)
            run("Подготовить")
            said = summary()
            mended = {c: bool(tile_says(c, "готово")) for c in computers if c != missing}
            check("the window: a stopped run is mended by the rerun", bool(working) and all(mended.values()),
                  f"stopped: {left}; then {mended}; {said}")
        except AssertionError as error:  # a control never there: what a screen reader reads, and the window's log
            check("the window: driven to the end", False, f"{error}\n{window.tree()}\n{window.close()}")
        finally:
            window.close()
