"""A collect folder written from data, as collect and hand-out leave it:
every collect a whole picture under DIR/Сборы/<label>, an unchanged file (or
one under a new name with the same content) a hard link to the student's
previous copy, copies 0400, a record per computer, the per-student links to
the newest picture, and hand-out records. For the questions' tests and the
bench: no Ansible, no computer.

A collect is {computer: {student: {path: bytes}}} (a computer None: not
reached, {"reason": ..., "message": ...} may say why). Each computer's
pictures get the figure of what they take, as the collect writes it;
figures=False leaves a collect as one made before the figures were."""
import hashlib
import importlib.util
import json
import os
import stat
from pathlib import Path

# The figure a collect writes of what its pictures take, from the
# collection's file itself (not imported as its package: a test may import
# that through Ansible's own loader later).
_LESSON = Path(__file__).resolve().parents[3] / \
    "teacher/ansible_collections/schoollab/loader_room/plugins/module_utils/lesson.py"
_spec = importlib.util.spec_from_file_location("lesson_folder_lesson", _LESSON)
_lesson = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(_lesson)
note_sizes = _lesson.note_sizes

COLLECTS = "Сборы"
STATE = ".loader-collect"


class Folder:
    def __init__(self, root):
        self.root = Path(root)
        self.previous = {}  # (computer, student): (label, {path: info})
        (self.root / STATE / "collects").mkdir(parents=True, exist_ok=True, mode=0o700)

    def collect(self, label, computers, mtime=1765960000.0, figures=True):
        for computer, students in computers.items():
            record = {"format": 3, "label": label, "computer": computer, "reached": students is not None,
                      "reason": None, "message": None, "students": {}}
            if students is None or "reason" in (students or {}):
                record.update(reached=False, reason=(students or {}).get("reason", "unreachable"),
                              message=(students or {}).get("message"), students={})
            else:
                for student, files in students.items():
                    record["students"][student] = self._picture(label, computer, student, files, mtime)
            place = self.root / STATE / "collects" / label
            place.mkdir(parents=True, exist_ok=True)
            (place / f"{computer}.json").write_text(json.dumps(record, ensure_ascii=False), encoding="utf-8")
            if figures and record["reached"]:
                note_sizes(str(self.root), label, computer)

    def _picture(self, label, computer, student, files, mtime):
        picture = self.root / COLLECTS / label / computer / student
        picture.mkdir(parents=True, mode=0o700)
        earlier_label, earlier = self.previous.get((computer, student), (None, {}))
        by_content = {(info["size"], info["sha256"]): path for path, info in earlier.items()}
        infos, new, changed = {}, 0, 0
        for path, data in sorted(files.items()):
            info = {"size": len(data), "sha256": hashlib.sha256(data).hexdigest(), "mtime": mtime}
            target = picture / path
            target.parent.mkdir(parents=True, exist_ok=True, mode=0o700)
            same = by_content.get((info["size"], info["sha256"]))
            if same is not None:
                os.link(self.root / COLLECTS / earlier_label / computer / student / same, target)
                info["mtime"] = earlier[same]["mtime"]
            else:
                target.write_bytes(data)
                target.chmod(0o400)
                if path in earlier:
                    changed += 1
                else:
                    new += 1
            infos[path] = info
        self.previous[(computer, student)] = (label, infos)
        link = self.root / computer / student
        link.parent.mkdir(exist_ok=True, mode=0o700)
        aside = link.with_name(student + ".new-link")
        aside.symlink_to(f"../{COLLECTS}/{label}/{computer}/{student}")
        os.replace(aside, link)
        return {"files": infos, "not_copied": [], "new": new, "changed": changed,
                "deleted": len(set(earlier) - set(infos))}

    def handout(self, label, name, data, computers):
        """computers: {computer: {student: "served" | "kept_own" | {...}} or
        None (not reached)}."""
        place = self.root / STATE / "handouts" / f"{label} {name}"
        place.mkdir(parents=True)
        (place / name).write_bytes(data)
        (place / name).chmod(0o400)
        record = {"format": 3, "label": label, "name": name, "computers": {
            computer: {"reached": True, "students": students} if students is not None
            else {"reached": False, "reason": "unreachable", "message": "No route to host"}
            for computer, students in computers.items()}}
        (place / "record.json").write_text(json.dumps(record, ensure_ascii=False), encoding="utf-8")


def _links(places):
    """{(dev, ino): (lstat, links found)} of each place and everything under
    it, by a walk that stats every entry and follows no link."""
    found = {}

    def count(path):
        info = os.lstat(path)
        key = (info.st_dev, info.st_ino)
        found[key] = (info, found.get(key, (info, 0))[1] + 1)

    for place in places:
        if os.path.lexists(place):
            count(place)
            for top, folders, files in os.walk(place):
                for name in folders + files:
                    count(os.path.join(top, name))
    return found


def walked_freed(root, chosen):
    """What removing the collects chosen frees, every entry stat-ed: a file
    whose every link is in them, every folder of theirs. The measure the
    questions' figures are held to."""
    places = [Path(root) / where / label for label in chosen for where in (COLLECTS, f"{STATE}/collects")]
    return sum(info.st_blocks * 512 for info, count in _links(places).values()
               if stat.S_ISDIR(info.st_mode) or count >= info.st_nlink)


def walked_total(root):
    """The bytes everything in root takes (root itself apart), a file linked
    twice counted once."""
    return sum(info.st_blocks * 512 for info, _count in _links(Path(root).iterdir()).values())
