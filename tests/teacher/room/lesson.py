"""The lesson record's checks for the room test: what the students' DOSWORK
held at each collect (read from the machines' roots just before it), and
what the teacher's collect folder must hold after them: every collect a
whole picture, byte for byte, an unchanged file one copy linked from
picture to picture, a deleted file gone from the newest picture and kept
in the earlier, copies read-only, a machine switched off at a collect
without a picture there and with a record saying so.

    import lesson
    rounds = []
    ... students work ...
    before = lesson.read_work(machines, STUDENTS)       # just before a collect
    del before["pc03"]                                   # for a machine switched off
    room("collect", str(collected), not_done=("pc03", MISSING))
    rounds.append((lesson.new_label(collected, rounds), before))
    ...
    lesson.check_lesson_record(check, collected, rounds, machines=list(machines))

check is the room test's check(what, ok, detail)."""
import json
import os
import stat
from pathlib import Path

PICTURES = "Сборы"
STATE = ".loader-collect"


def _tree(root, raw):
    """{path under root: bytes, or None for a folder}; names as bytes when
    raw (a student's DOSWORK), as text otherwise (the teacher's side)."""
    tree = {}
    base = os.fsencode(root) if raw else str(root)
    for folder, dirs, files in os.walk(base):
        for name in dirs + files:
            path = os.path.join(folder, name)
            if os.path.islink(path):
                continue
            relative = os.path.relpath(path, base)
            if os.path.isdir(path):
                tree[relative] = None
            elif os.path.isfile(path):
                with open(path, "rb") as f:
                    tree[relative] = f.read()
    return tree


def read_work(machines, students):
    """{machine: {student: {raw path: bytes or None}}}: each student's DOSWORK
    as collect will read it (links and pipes left out: they are not copied)."""
    return {name: {student: _tree(machine.root / "home" / student / "DOSWORK", raw=True)
                   for student in students}
            for name, machine in machines.items()}


def labels(collected):
    """The collects' labels, oldest first (they sort as times)."""
    records = Path(collected) / STATE / "collects"
    return sorted(path.name for path in records.iterdir()) if records.is_dir() else []


def new_label(collected, rounds):
    """The label of the collect just run: the one the earlier rounds have not."""
    known = {label for label, _ in rounds}
    fresh = [label for label in labels(collected) if label not in known]
    if len(fresh) != 1:
        raise RuntimeError(f"expected one new collect in {collected}, found {fresh}")
    return fresh[0]


def _names(collected, machine, student):
    """{(kind "f" or "d", raw path): path here} from the state's name map,
    kept for good (a raw name that was a file and is a folder has two)."""
    state = json.loads((Path(collected) / STATE / f"{machine}.json").read_text())
    names = state["students"].get(student, {}).get("names", {})
    return {(key[0], bytes.fromhex(key[2:])): here for key, here in names.items()}


def _in_picture(collected, machine, student, work):
    """work {raw: bytes or None} as the picture must hold it {path here: ...}."""
    names = _names(collected, machine, student)
    return {names.get(("d" if content is None else "f", raw), "?" + raw.decode("utf-8", "backslashreplace")):
            content
            for raw, content in work.items()}


def check_lesson_record(check, collected, rounds, machines):
    """Every check of the lesson record after the rounds [(label, {machine:
    {student: work}})], a machine left out of a round where it was not
    reached at that collect."""
    collected = Path(collected)
    newest = {}  # (machine, student): label of the newest picture
    previous = {}  # (machine, student): (label, work) of the picture before
    for number, (label, works) in enumerate(rounds, 1):
        for machine in machines:
            record_path = collected / STATE / "collects" / label / f"{machine}.json"
            record = json.loads(record_path.read_text()) if record_path.exists() else None
            if machine not in works:
                check(f"collect {number}: {machine} switched off has no picture, and its record says why",
                      not (collected / PICTURES / label / machine).exists() and record is not None and
                      record["reached"] is False and record["reason"] == "unreachable", record)
                continue
            check(f"collect {number}: {machine} reached, recorded", record is not None and record["reached"],
                  record)
            for student, work in works[machine].items():
                picture = collected / PICTURES / label / machine / student
                wanted = _in_picture(collected, machine, student, work)
                got = _tree(picture, raw=False)
                check(f"collect {number}: {machine}/{student}'s picture is DOSWORK whole, byte for byte",
                      got == wanted, sorted(set(got.items()) ^ set(wanted.items()), key=str)[:10])
                loose = [str(path) for path in [picture, *picture.rglob("*")]
                         if stat.S_IMODE(path.lstat().st_mode) != (0o700 if path.is_dir() else 0o400)]
                check(f"collect {number}: {machine}/{student}'s picture read-only (files 400, folders 700)",
                      not loose, loose[:10])
                counts = (record or {}).get("students", {}).get(student, {})
                if (machine, student) in previous:
                    before_label, before = previous[(machine, student)]
                    earlier = collected / PICTURES / before_label / machine / student
                    files_now = {raw: content for raw, content in work.items() if content is not None}
                    files_then = {raw: content for raw, content in before.items() if content is not None}
                    names = _names(collected, machine, student)
                    unchanged = [raw for raw in files_now if files_then.get(raw) == files_now[raw]]
                    shared = [raw for raw in unchanged
                              if os.path.samefile(picture / names[("f", raw)], earlier / names[("f", raw)])]
                    check(f"collect {number}: {machine}/{student}'s unchanged files are the earlier picture's "
                          f"copies (one inode)", shared == unchanged,
                          sorted(set(unchanged) - set(shared))[:10])
                    changed = [raw for raw in files_now if raw in files_then and files_then[raw] != files_now[raw]]
                    check(f"collect {number}: {machine}/{student}'s changed files are new copies, the earlier kept",
                          all(not os.path.samefile(picture / names[("f", raw)], earlier / names[("f", raw)]) and
                              (earlier / names[("f", raw)]).read_bytes() == files_then[raw] for raw in changed),
                          changed[:10])
                    deleted = [raw for raw in files_then if raw not in files_now]
                    check(f"collect {number}: {machine}/{student}'s deleted files absent now, kept in the earlier "
                          f"picture", all(not (picture / names[("f", raw)]).exists() and
                                          (earlier / names[("f", raw)]).read_bytes() == files_then[raw]
                                          for raw in deleted), deleted[:10])
                    new = [raw for raw in files_now if raw not in files_then]
                    check(f"collect {number}: {machine}/{student}'s record counts new, changed, deleted",
                          (counts.get("new"), counts.get("changed"), counts.get("deleted")) ==
                          (len(new), len(changed), len(deleted)), counts)
                previous[(machine, student)] = (label, work)
                newest[(machine, student)] = label
    for (machine, student), label in newest.items():
        link = collected / machine / student
        check(f"{machine}/{student} links to the newest picture",
              link.is_symlink() and os.readlink(link) == f"../{PICTURES}/{label}/{machine}/{student}",
              os.readlink(link) if link.is_symlink() else "not a link")
