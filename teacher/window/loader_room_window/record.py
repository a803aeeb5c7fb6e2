"""The lesson record as collect and hand-out keep it in the collect folder
(read only: nothing here writes there).

DIR/Сборы/<label>/<computer>/<student>/...          each collect's picture
DIR/.loader-collect/collects/<label>/<computer>.json  each computer's record
DIR/.loader-collect/handouts/<label> <NAME>/{<NAME>,record.json}
"""
import hashlib
import json
import os
import stat
from dataclasses import dataclass, field
from pathlib import Path

PICTURES = "Сборы"
STATE = ".loader-collect"

# A task's state for a student at a collect.
CHANGED, AS_HANDED_OUT, NO_FILE, NOT_REACHED = "changed", "as_handed_out", "no_file", "not_reached"


@dataclass
class Task:
    label: str
    name: str  # the DOS name as students see it
    folder: Path
    sha256: str
    computers: dict = field(default_factory=dict)


@dataclass
class Row:
    computer: str
    student: str
    state: str
    files: list  # paths within the student's picture, '/'-separated
    reason: str = ""  # why the computer was not reached, its key


def _json(path):
    try:
        with open(path, encoding="utf-8") as file:
            value = json.load(file)
    except (OSError, ValueError):
        return None
    return value if isinstance(value, dict) else None


def _sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as file:
        for block in iter(lambda: file.read(1 << 16), b""):
            digest.update(block)
    return digest.hexdigest()


class Record:
    def __init__(self, folder):
        self.folder = Path(folder)
        self.state = self.folder / STATE

    def collects(self):
        """The collects' labels, oldest first (a label sorts by time)."""
        try:
            return sorted(entry.name for entry in os.scandir(self.state / "collects") if entry.is_dir())
        except OSError:
            return []

    def tasks(self):
        """The tasks handed out, oldest first."""
        found = []
        try:
            entries = sorted(entry.name for entry in os.scandir(self.state / "handouts") if entry.is_dir())
        except OSError:
            return []
        for entry in entries:
            record = _json(self.state / "handouts" / entry / "record.json")
            if not record or not isinstance(record.get("name"), str):
                continue
            handed = self.state / "handouts" / entry / record["name"]
            try:
                sha = _sha256(handed)
            except OSError:
                continue
            found.append(Task(str(record.get("label", "")), record["name"], handed.parent, sha,
                              record.get("computers") if isinstance(record.get("computers"), dict) else {}))
        return found

    def computers_at(self, label):
        """{computer: its record} of one collect."""
        folder = self.state / "collects" / label
        records = {}
        try:
            names = sorted(os.listdir(folder))
        except OSError:
            return {}
        for name in names:
            if name.endswith(".json"):
                record = _json(folder / name)
                if record is not None:
                    records[str(record.get("computer") or name[:-5])] = record
        return records

    def picture(self, label, computer, student):
        return self.folder / PICTURES / label / computer / student

    def rows(self, task, label, room=()):
        """One row per student of the task at the collect `label`: the
        students of each computer reached; of a computer not reached, those
        the task was handed out to."""
        records = self.computers_at(label)
        rows = []
        computers = list(dict.fromkeys([*records, *task.computers, *room]))
        for computer in sorted(computers):
            record = records.get(computer)
            if record is None or not record.get("reached"):
                handed = task.computers.get(computer) or {}
                students = sorted((handed.get("students") or {}) if isinstance(handed, dict) else {})
                reason = str((record or {}).get("reason") or "unreachable")
                for student in students or [""]:
                    rows.append(Row(computer, student, NOT_REACHED, [], reason))
                continue
            for student, seen in sorted((record.get("students") or {}).items()):
                files = seen.get("files") if isinstance(seen, dict) else None
                files = files if isinstance(files, dict) else {}
                mine = files.get(task.name)
                if mine is None:  # the DOS name read back in either case
                    mine = next((v for k, v in files.items() if k.upper() == task.name.upper()), None)
                if mine is None:
                    state = NO_FILE
                elif isinstance(mine, dict) and mine.get("sha256") == task.sha256:
                    state = AS_HANDED_OUT
                else:
                    state = CHANGED
                rows.append(Row(computer, student, state, sorted(files)))
        return rows

    def collects_after(self, task):
        """The collects since the task was handed out, newest first."""
        return [label for label in reversed(self.collects()) if label >= task.label]

    def versions(self, computer, student, path):
        """The collects whose picture of the student holds `path`, oldest first."""
        return [label for label in self.collects()
                if (self.picture(label, computer, student) / path).is_file()]


def picture_file(picture, path):
    """The file `path` of a student's picture (as the record names it), or
    None where that is no plain file inside the picture: a path that climbs
    out (..) or starts at /, a link or a missing entry anywhere on the way."""
    parts = path.split("/")
    if not path or any(part in ("", ".", "..") for part in parts):
        return None
    where = Path(picture)
    for n, part in enumerate(parts):
        where = where / part
        try:
            mode = os.lstat(where).st_mode
        except OSError:
            return None
        if not (stat.S_ISREG(mode) if n == len(parts) - 1 else stat.S_ISDIR(mode)):
            return None
    return where


def read_text(path):
    """A student's file as text: UTF-8 where it is that, else DOS's code page
    866; DOS's line ends and end-of-file mark left out."""
    data = Path(path).read_bytes()
    if data.endswith(b"\x1a"):
        data = data.rstrip(b"\x1a")
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError:
        text = data.decode("cp866", errors="replace")
    return text.replace("\r\n", "\n").replace("\r", "\n")
