"""The window «Класс» over real ssh, on the room test's computers: what
tests/teacher/room/check calls once its room is made (the window needs an
Xvfb, a session bus with the accessibility bus, GTK 4, libadwaita,
GtkSourceView 5 and pyatspi on the teacher's side; the same driving as
tests/teacher/window/window_test.py, with the real ansible-playbook).

    steps = check_window(check, build, source, room_text, missing, students, task_name,
                         task_bytes, typed, environment=..., sudo_password=...)
    next(steps)            # set up, then handed out through the file chooser
    ...                    # one student types `typed` into the task's file in DOS (code page 866)
    next(steps, None)      # collected; the work page, the file, a stopped run mended

`check(what, ok, detail)` is the room test's own; `missing` the computer
that is switched off; `students` {(computer, student): state word} expected
after the collect (the one who typed: «изменено»).
A file given back is not checked: loader-room has no give-back command yet,
and the window offers the button only once it has."""
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "window"))
import window_test as drive  # noqa: E402

DEADLINE = 900  # a setup over ssh: minutes, not seconds


def check_window(check, build, source, room_text, missing, students, task_name, task_bytes, typed,
                 environment=None, sudo_password=None):
    """Each of the window's promises over real ssh, one check() each; a
    generator that pauses once the task is handed out."""
    import pyatspi
    drive.pyatspi = pyatspi
    computers = [line.split()[0] for line in room_text.split("[room:vars]")[0].splitlines()[1:]
                 if line.strip() and not line.startswith(("#", "["))]
    with tempfile.TemporaryDirectory(prefix="room-window-") as root:
        window = drive.Window(build, source, root, room_text, stand_in=False, environment=environment)
        try:
            def run(button):
                drive.click(window.button(button))
                if sudo_password is not None:
                    entry = window.control(pyatspi.ROLE_PASSWORD_TEXT, "Пароль sudo")
                    entry.queryEditableText().setTextContents(sudo_password)
                    drive.click(window.button("Запустить"))

            def tile_says(computer, starts):
                return drive.wait_for(lambda: any(text.startswith(starts) for text in window.tile_texts(computer)),
                                      DEADLINE)

            check("the window: a tile for every computer of the room file",
                  all(window.tile(c) is not None for c in computers), str(computers))

            run("Подготовить")
            seen_working = {c: bool(tile_says(c, "идёт работа")) for c in computers if c != missing}
            check("the window: each computer's tile says it is working", all(seen_working.values()),
                  str(seen_working))
            done = {c: bool(tile_says(c, "готово")) for c in computers if c != missing}
            check("the window: each computer's tile then says it is done", all(done.values()), str(done))
            check("the window: the switched-off computer's reason",
                  bool(tile_says(missing, "не сделано: выключен или недоступен по сети")),
                  str(window.tile_texts(missing)))

            task = Path(root) / task_name
            task.write_bytes(task_bytes)
            drive.click(window.button("Раздать задание"))
            drive.choose_in_file_chooser(window, task)
            if sudo_password is not None:
                entry = window.control(pyatspi.ROLE_PASSWORD_TEXT, "Пароль sudo")
                entry.queryEditableText().setTextContents(sudo_password)
                drive.click(window.button("Запустить"))
            handed = {c: bool(tile_says(c, "готово: раздано")) for c in computers if c != missing}
            check("the window: a task handed out through the file chooser", all(handed.values()), str(handed))
            # Here the room test makes one student type `typed` into the task's file.
            yield "handed_out"

            run("Собрать работы")
            window.label("Итог:", deadline=DEADLINE)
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

            drive.click(window.control(pyatspi.ROLE_PAGE_TAB, "Компьютеры"))
            run("Подготовить")
            working = drive.wait_for(lambda: next((c for c in computers if c != missing and any(
                t.startswith("идёт работа") for t in window.tile_texts(c))), None), DEADLINE)
            drive.click(window.button("Остановить"))
            left = {c: window.tile_texts(c)[0] for c in computers}
            window.label("Остановлено.", deadline=120)
            run("Подготовить")
            mended = {c: bool(tile_says(c, "готово")) for c in computers if c != missing}
            check("the window: a stopped run is mended by the rerun", bool(working) and all(mended.values()),
                  f"stopped: {left}; then {mended}")
        finally:
            window.close()
