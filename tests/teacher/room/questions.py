"""The lesson's questions over the room: a hand-out, three rounds of student
work with a collect after each (one with a computer switched off), then each
question through loader-room checked against what the students did, byte for
byte, and a file given back to one student: there on that computer, absent
for every other student. For tests/teacher/room/check to call:

    import questions
    questions.lesson(check, ask, room, {"pc01": machines["pc01"], "pc05": machines["pc05"]},
                     tmp / "lesson", task_file)

check(what, ok, detail): the room test's check. ask(*arguments): loader-room
run as the teacher runs it (Russian, no sudo password), its CompletedProcess.
room(name, *extra, not_done=...): a run that reaches the computers, as the
room test's own (({machine: line}, output)); not_done: the computers a
hand-out or collect of the room reaches never (none, where room limits them
to the two). machines: two computers with
the students anna and boris, each a machines.Machine (switch_off, switch_on,
root). collected: the collect folder. task: the task's file on the teacher's
side, its name a DOS name no student has yet (its state is read against it). The students' own files are written straight into
their DOSWORK under each computer's root, owned by them.
"""
import os
import re
from pathlib import Path

STUDENTS = ("anna", "boris")
# Names in the pictures where they differ from DOSWORK's: the folder DRAFT
# takes ~2, as the file DRAFT collected before keeps its name for good.
HERE = {"DRAFT/DRAFT.PAS": "DRAFT~2/DRAFT.PAS"}
COLLECTS = "Сборы"


def lesson(check, ask, room, machines, collected, task, not_done=()):
    first, second = sorted(machines)
    name = Path(task).name
    handed = Path(task).read_bytes()
    # What each student did, round by round: {(computer, student): {path: bytes}}
    # for the files this lesson writes (the students' other files stay as they are).
    mine = {}

    def work_of(computer, student):
        return machines[computer].root / "home" / student / "DOSWORK"

    def write(computer, student, path, data):
        target = work_of(computer, student) / path
        home = target.parents[len(Path(path).parts)]
        owner = home.stat()
        target.parent.mkdir(parents=True, exist_ok=True)
        os.chown(target.parent, owner.st_uid, owner.st_gid)
        target.write_bytes(data)
        os.chown(target, owner.st_uid, owner.st_gid)
        mine.setdefault((computer, student), {})[path] = data

    def delete(computer, student, path):
        (work_of(computer, student) / path).unlink()
        mine[(computer, student)].pop(path)

    def rename(computer, student, old, new):
        os.rename(work_of(computer, student) / old, work_of(computer, student) / new)
        files = mine[(computer, student)]
        files[new] = files.pop(old)

    def collect(missing=()):
        before = set(os.listdir(collected / COLLECTS)) if (collected / COLLECTS).is_dir() else set()
        room("collect", str(collected), not_done=tuple(not_done) + tuple(missing))
        made = sorted(set(os.listdir(collected / COLLECTS)) - before)
        check("a collect makes one picture of the room", len(made) == 1, made)
        return made[-1] if made else None

    def rows(output):
        """Table rows of a question's answer, cells split at two spaces."""
        return [re.split(r" {2,}", line.strip()) for line in output.splitlines() if line.startswith("pc")]

    def when(label):
        """A collect as the Russian answers show it."""
        day, hours = label.split(" ")
        year, month, date = day.split("-")
        return f"{date}.{month}.{year} {hours[:5].replace('-', ':')}"

    room("handout", str(task), not_done=tuple(not_done))
    for computer in machines:
        for student in STUDENTS:
            mine.setdefault((computer, student), {})[name] = \
                (work_of(computer, student) / name).read_bytes()

    # Round 1: anna edits the task and starts notes; boris leaves the task as
    # it is and starts a draft.
    write(first, "anna", name, handed + b"{ anna, round 1 }\r\n")
    write(first, "boris", "DRAFT", b"draft\r\n")
    write(first, "anna", "NOTE.TXT", b"notes\r\n")
    write(second, "anna", "NEW.PAS", b"program New;\r\nend.\r\n")
    one = collect()
    pictures = {one: {key: dict(files) for key, files in mine.items()}}

    # Round 2: anna renames her notes, boris turns a file into a folder; the
    # second computer is switched off.
    rename(first, "anna", "NOTE.TXT", "NOTES.TXT")
    delete(first, "boris", "DRAFT")
    write(first, "boris", "DRAFT/DRAFT.PAS", b"draft, now in a folder\r\n")
    machines[second].switch_off()
    try:
        two = collect(missing=(second,))
    finally:
        machines[second].switch_on()
    pictures[two] = {key: dict(files) for key, files in mine.items() if key[0] == first}

    # Round 3: anna edits again and deletes her notes; boris deletes the task
    # on the second computer.
    write(first, "anna", name, handed + b"{ anna, round 3 }\r\n")
    delete(first, "anna", "NOTES.TXT")
    delete(second, "boris", name)
    three = collect()
    pictures[three] = {key: dict(files) for key, files in mine.items()}

    # The work at each collect: every file of this lesson there, byte for byte,
    # in the picture and in loader-room work's answer; nothing deleted there.
    for label, picture in pictures.items():
        answer = ask("work", "--at", label, "--dir", str(collected))
        listed = {(row[0], row[1], row[-1]) for row in rows(answer.stdout)}
        for (computer, student), files in picture.items():
            folder = collected / COLLECTS / label / computer / student
            for path, data in files.items():
                here = HERE.get(path, path)
                check(f"work at {label}: {computer}/{student}/{path} as it was",
                      (folder / here).is_file() and (folder / here).read_bytes() == data and
                      (computer, student, here) in listed,
                      answer.stdout[-3000:])
        gone = [("NOTE.TXT", one, False), ("NOTE.TXT", two, True), ("NOTES.TXT", three, True)]
        for path, at, absent in gone:
            if at == label:
                check(f"work at {label}: {first}/anna/{path} {'absent' if absent else 'there'}",
                      (collected / COLLECTS / label / first / "anna" / path).exists() != absent)
    answer = ask("work", "--at", two, "--dir", str(collected))
    check("work at the collect that missed a computer names it",
          [second, "—"] in [row[:2] for row in rows(answer.stdout)], answer.stdout[-2000:])

    # What changed.
    answer = ask("changes", one, two, first, "--dir", str(collected))
    said = [row[1:] for row in rows(answer.stdout)]
    check("changes: a rename is said as one", ["anna", "переименован:", "NOTE.TXT → NOTES.TXT"] in said,
          answer.stdout)
    check("changes: a file that became a folder is a new file and a deleted one",
          ["boris", "новый:", HERE["DRAFT/DRAFT.PAS"]] in said and ["boris", "удалён:", "DRAFT"] in said,
          answer.stdout)
    answer = ask("changes", two, three, "--dir", str(collected))
    said = [row for row in rows(answer.stdout)]
    check("changes: an edit and a deletion",
          [first, "anna", "изменён:", name] in said and [first, "anna", "удалён:", "NOTES.TXT"] in said,
          answer.stdout)
    check("changes: the computer missed by the earlier collect is named",
          any(row[0] == second and row[1] == "—" for row in said), answer.stdout)

    # Who did nothing.
    answer = ask("task", name, "--dir", str(collected))
    states = {(row[0], row[1]): row[2] for row in rows(answer.stdout)}
    check("task: anna changed it, boris left it as handed out, boris deleted it elsewhere",
          states.get((first, "anna")) == "изменено" and
          states.get((first, "boris")) == "не изменено (как раздано)" and
          states.get((second, "boris")) == "нет файла" and
          states.get((second, "anna")) == "не изменено (как раздано)", answer.stdout)
    answer = ask("task", name, "--at", two, "--dir", str(collected))
    check("task at the collect that missed a computer says so",
          any(row[0] == second and row[2] == "компьютер не был доступен при сборе"
              for row in rows(answer.stdout)), answer.stdout)

    # Give back the task boris deleted on the second computer (from the first
    # collect, the newest that has it): there for him alone, and never over a
    # file of his.
    def listing():
        return {(computer, student): sorted(os.listdir(work_of(computer, student)))
                for computer in machines for student in STUDENTS}
    before = listing()
    said, output = room("give-back", second, "boris", name, "--dir", str(collected), not_done=())
    check("give-back: the line names the student and the file",
          said.get(second) == f"файл возвращён ученику boris: {name}", output[-2000:])
    after = listing()
    check("give-back: the file is boris's again, as collected",
          (work_of(second, "boris") / name).read_bytes() == handed, after[(second, "boris")])
    check("give-back: no other student got anything",
          all(after[key] == before[key] for key in before if key != (second, "boris")), after)
    said, output = room("give-back", second, "boris", name, "--at", one, "--dir", str(collected),
                        not_done=())
    renamed = name.split(".")[0][:6] + "~1." + name.split(".")[1] if "." in name else name[:6] + "~1"
    check("give-back again: under a free name, the line says which",
          said.get(second, "").endswith(f"под именем {renamed} (прежнее имя было занято)") and
          (work_of(second, "boris") / name).read_bytes() == handed, output[-2000:])
    before = listing()
    answer = ask("give-back", first, "teacher", name, "--dir", str(collected))
    check("give-back to an account that is no student is refused here, nothing given",
          answer.returncode != 0 and "teacher" in answer.stderr + answer.stdout and listing() == before,
          answer.stdout[-2000:] + answer.stderr[-2000:])

    # The folder's size, and nothing forgotten before the first collect.
    answer = ask("size", "--dir", str(collected))
    check("size: the folder and each collect", answer.returncode == 0 and
          all(when(label) in answer.stdout for label in pictures), answer.stdout)
    answer = ask("forget-before", "01.01.2000", "--yes", "--dir", str(collected))
    check("forget-before a day before every collect removes nothing",
          answer.returncode == 0 and all((collected / COLLECTS / label).is_dir() for label in pictures),
          answer.stdout)
