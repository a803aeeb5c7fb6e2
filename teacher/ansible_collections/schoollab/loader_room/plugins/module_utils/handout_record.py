"""The record of a hand-out, on the teacher's computer, beside the collects:
DIR/.loader-collect/handouts/<label> <NAME>/<NAME>, the file handed out
(read-only), and record.json, what happened on each computer to each
student: served, kept their own file, or not served and why. Pure Python."""
import json
import os

from ansible_collections.schoollab.loader_room.plugins.module_utils.collect_receive import (
    FOLDER, FORMAT, READ, STATE, _open_folder, _plain_name, now_label)
from ansible_collections.schoollab.loader_room.plugins.module_utils.files import readable, write_json

HANDOUTS = "handouts"
CHUNK = 1 << 20
# What the hand-out module said of a student, before it said it per student.
EARLIER = {"handed_out": "served", "replaced": "served", "kept": "kept_own"}


def student_outcomes(placed):
    """{student: "served" | "kept_own" | {"not_served": reason}} from a
    computer's hand-out answer: served as [{student, outcome, reason}], or
    as {student: result} from a module that said it so."""
    placed = placed or {}
    served = placed.get("outcomes", placed.get("served"))
    answer = {}
    if isinstance(served, list):
        for item in served:
            if isinstance(item, dict) and isinstance(item.get("student"), str):
                outcome = item.get("outcome")
                answer[item["student"]] = outcome if outcome in ("served", "kept_own") else \
                    {"not_served": str(item.get("reason") or "other")}
    elif isinstance(served, dict):
        for student, result in served.items():
            outcome = EARLIER.get(result)
            answer[str(student)] = outcome or {"not_served": str(result)}
    return answer


def computer_record(placed):
    """What a computer's hand-out came to: reached and its students, or why not."""
    if placed is None:  # the run has not reached it (yet)
        return {"reached": False, "reason": "not_reached", "message": None}
    if not placed or placed.get("unreachable"):
        return {"reached": False, "reason": "unreachable", "message": placed.get("msg")}
    if placed.get("failed") or placed.get("skipped"):
        return {"reached": False, "reason": "failed", "message": placed.get("msg")}
    return {"reached": True, "students": student_outcomes(placed)}


def record_outcomes(record, results):
    """A hand-out's record, begun by record_handout, with each computer's
    outcome: record.json replaced whole; the file stays as it is."""
    os.umask(0o077)
    record_fd = os.open(record, FOLDER)
    try:
        with os.fdopen(os.open("record.json", READ, dir_fd=record_fd), encoding="utf-8") as f:
            data = json.load(f)
        data["computers"].update({host: computer_record(placed) for host, placed in results.items()})
        write_json(record_fd, "record.json", data)
    finally:
        os.close(record_fd)
    return record


def record_handout(dest, task, name_hex, results, clock=None):
    """The hand-out recorded: the file and record.json in a folder of its
    own, never over an earlier one. results: {computer: the hand-out
    module's answer there, or None where it was not reached}. Returns the
    record folder's path."""
    os.umask(0o077)
    name = readable(bytes.fromhex(name_hex))
    if not _plain_name(name):
        raise ValueError(f"{name!r}: not a name a file can have")
    label = now_label(clock) if clock else now_label()
    os.makedirs(dest, mode=0o700, exist_ok=True)
    dest_fd = os.open(dest, FOLDER)
    try:
        handouts = _open_folder(dest_fd, (STATE, HANDOUTS), make=True)
        try:
            folder, number = f"{label} {name}", 2
            while True:
                try:
                    os.mkdir(folder, 0o700, dir_fd=handouts)
                    break
                except FileExistsError:
                    folder, number = f"{label} {name}~{number}", number + 1
            record_fd = os.open(folder, FOLDER, dir_fd=handouts)
            try:
                source = os.open(task, READ)
                try:
                    out = os.open(name, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o400,
                                  dir_fd=record_fd)
                    try:
                        while chunk := os.read(source, CHUNK):
                            os.write(out, chunk)
                    finally:
                        os.close(out)
                finally:
                    os.close(source)
                write_json(record_fd, "record.json", {
                    "format": FORMAT, "label": label, "name": name,
                    "computers": {host: computer_record(placed) for host, placed in results.items()}})
            finally:
                os.close(record_fd)
        finally:
            os.close(handouts)
    finally:
        os.close(dest_fd)
    return os.path.join(dest, STATE, HANDOUTS, folder)
