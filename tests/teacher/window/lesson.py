"""Lesson records made up for the window's tests and bench, in the layout
collect and hand-out keep (DIR/Сборы, DIR/.loader-collect)."""
import hashlib
import json
import os
import random
from pathlib import Path

TASK = "ЗАДАЧА1.PAS"
HANDED = "program zadacha1;\r\nbegin\r\nend.\r\n".encode("cp866")
# What ivanova typed in DOS: Cyrillic in code page 866.
TYPED = "program zadacha1;\r\n{ Решение Ивановой }\r\nbegin\r\n  writeln('Привет, мир');\r\nend.\r\n"


def label_of(day, hour=10, minute=45, second=3, year=2026, month=12):
    return f"{year}-{month:02d}-{day:02d} {hour:02d}-{minute:02d}-{second:02d}"


def handout(folder, label, name, data, computers):
    where = Path(folder) / ".loader-collect" / "handouts" / f"{label} {name}"
    where.mkdir(parents=True, exist_ok=True)
    (where / name).write_bytes(data)
    (where / "record.json").write_text(json.dumps(
        {"format": 3, "label": label, "name": name, "computers": computers}, ensure_ascii=False))


def collect(folder, label, computers):
    """computers: {computer: None (not reached) or {student: {path: bytes}}}."""
    folder = Path(folder)
    records = folder / ".loader-collect" / "collects" / label
    records.mkdir(parents=True, exist_ok=True)
    for computer, students in computers.items():
        if students is None:
            record = {"format": 3, "label": label, "computer": computer, "reached": False,
                      "reason": "unreachable", "message": "ssh: connect to host: No route to host", "students": {}}
        else:
            seen = {}
            for student, files in students.items():
                picture = folder / "Сборы" / label / computer / student
                picture.mkdir(parents=True, exist_ok=True)
                entries = {}
                for path, data in files.items():
                    (picture / path).parent.mkdir(parents=True, exist_ok=True)
                    (picture / path).write_bytes(data)
                    entries[path] = {"size": len(data), "sha256": hashlib.sha256(data).hexdigest(),
                                     "mtime": 1765960000.0}
                seen[student] = {"files": entries, "not_copied": [], "new": len(entries), "changed": 0,
                                 "deleted": 0}
            record = {"format": 3, "label": label, "computer": computer, "reached": True, "reason": None,
                      "message": None, "students": seen}
        (records / f"{computer}.json").write_text(json.dumps(record, ensure_ascii=False))


def lesson(folder):
    """One task, one collect: a student of each state."""
    handout(folder, label_of(17, 10, 0, 0), TASK, HANDED, {
        "pc01": {"reached": True, "students": {"ivanova": "served", "petrov": "served"}},
        "pc02": {"reached": True, "students": {"sidorov": "served"}},
        "pc03": {"reached": True, "students": {"kuznetsova": "served"}}})
    collect(folder, label_of(17, 10, 45, 3), {
        "pc01": {"ivanova": {TASK: TYPED.encode("cp866"), "OLD.BAS": b"10 PRINT 1\r\n"},
                 "petrov": {TASK: HANDED}},
        "pc02": {"sidorov": {}},
        "pc03": None})
    return {("pc01", "ivanova"): "changed", ("pc01", "petrov"): "as_handed_out",
            ("pc02", "sidorov"): "no_file", ("pc03", "kuznetsova"): "not_reached"}


def year(folder, computers, students=12, weeks=34, seed=1):
    """A school year of lessons: a task and a collect each week, files
    written without links (the worst case for reading)."""
    rng = random.Random(seed)
    for week in range(weeks):
        month, day = 9 + week // 4 if week < 16 else 1 + (week - 16) // 4, 1 + (week % 4) * 7
        year_ = 2026 if week < 16 else 2027
        hand = f"{year_}-{month:02d}-{day:02d} 10-00-00"
        take = f"{year_}-{month:02d}-{day:02d} 10-45-00"
        name = f"Z{week:02d}.PAS"
        data = f"program z{week};\r\nbegin\r\nend.\r\n".encode("cp866")
        handout(folder, hand, name, data, {c: {"reached": True, "students": {
            f"s{c}{n:02d}": "served" for n in range(students)}} for c in computers})
        pictures = {}
        for c in computers:
            if rng.random() < 0.05:
                pictures[c] = None
                continue
            pictures[c] = {f"s{c}{n:02d}": ({name: data + bytes(rng.randrange(2)) * rng.randrange(40)}
                                            if rng.random() < 0.9 else {}) for n in range(students)}
        collect(folder, take, pictures)
    os.sync() if hasattr(os, "sync") else None
