"""Collect on the teacher's computer: every collect a whole picture.

DIR/Сборы/<label>/<computer>/<student>/ holds a student's DOSWORK as it was
read at that collect; a file unchanged since the student's previous picture
(or moved there with the same content) is a hard link to that copy, so no
byte is stored twice. DIR/<computer>/<student> is a link to the newest
picture. Nothing a collect stored is overwritten, moved or deleted later.

A computer's archive is unpacked in three steps: plan (its index checked,
trusting nothing in it, and every file given its name here), receive (the
picture written into a folder of its own under DIR/.loader-collect/incoming,
every open relative to a folder held open, never through a link), commit
(the picture put in its place, the state, the link, the record).

Every name is carried as the hex of its bytes. Pure Python, no third-party
import: it runs on Debian 12's python3 (3.11) and 13's (3.13).
"""
import dataclasses
import errno
import hashlib
import json
import math
import os
import secrets
import stat
import tarfile
import time

from ansible_collections.schoollab.loader_room.plugins.module_utils import texts
from ansible_collections.schoollab.loader_room.plugins.module_utils.files import readable, write_json
from ansible_collections.schoollab.loader_room.plugins.module_utils.lesson import note_sizes

CHUNK = 1 << 20
STATE = ".loader-collect"  # DIR/<this>/<computer>.json: what each computer's students have here
PICTURES = "Сборы"  # DIR/<this>/<label>/<computer>/<student>/...
VERSIONS = "Прежние версии"  # an earlier version's earlier copies, left as they are
COLLECTS = "collects"  # DIR/.loader-collect/<this>/<label>/<computer>.json: each collect's record
INCOMING = "incoming"
FORMAT = 3
NAME_MAX = 255  # bytes of one name on the teacher's file system
SHORT_NAME = 200  # bytes a name too long is cut to, leaving room for ~2
SHORT_EXTENSION = 16  # bytes of an extension a shortened name keeps
RESERVE = 64 << 20  # free space left on the teacher's disk after an archive's data
WINDOW = 32  # folders a Cursor holds open at once
INDEX_MAX = 256 << 20  # bytes of an archive's index: far over a school year's names
LATEST = 2**34  # seconds (the year 2514): a file's time past this is in nanoseconds
FOLDER = os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC
READ = os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC
NEW = os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC

# What stops a collect before any computer is asked: messages of the
# catalogue, which the teacher's output shows translated.
NO_ROOM, NO_DEST = texts.NO_ROOM, texts.NO_DEST


class Refused(Exception):
    """A computer's archive not taken: reason is a key ("bad_archive",
    "no_space_teacher"), the message says it in words."""

    def __init__(self, reason, message):
        super().__init__(message)
        self.reason = reason


def _bad(message):
    return Refused("bad_archive", "the computer sent an archive that cannot be right: " + message)


# --- Folders reached from a folder held open ---------------------------------

class Cursor:
    """Folders under root_fd, each reached by name from its parent held open
    (O_NOFOLLOW, O_DIRECTORY): a link swapped in is never followed and no
    whole path is ever opened, so any depth works. Walks in order stay cheap:
    the folders of the current path stay open, at most WINDOW of them (the
    shallower ones are opened again when needed)."""

    def __init__(self, root_fd, make=False):
        self.root, self.make = root_fd, make
        self.parts, self.fds = [], []
        self.lowest = 0  # fds[lowest:] are open, the shallower ones closed

    def go(self, parts):
        """The fd of the folder at parts (made where make is set)."""
        parts = list(parts)
        held = len(self.parts)
        if parts[:held] == self.parts:
            common = held
        else:
            common, limit = 0, min(len(parts), held)
            while common < limit and parts[common] == self.parts[common]:
                common += 1
            self._close_from(common)
        if self.lowest < len(self.fds):
            start, fd = len(self.fds), self.fds[-1]
        else:  # none held open: from the top again
            start, fd, self.lowest = 0, self.root, 0
        for depth in range(start, len(parts)):
            if depth >= len(self.fds) and self.make:
                try:
                    os.mkdir(parts[depth], 0o700, dir_fd=fd)
                except FileExistsError:
                    pass
            fd = os.open(parts[depth], FOLDER, dir_fd=fd)
            if depth < len(self.fds):
                self.fds[depth] = fd
            else:
                self.fds.append(fd)
                self.parts.append(parts[depth])
        while len(self.fds) - self.lowest > WINDOW:
            os.close(self.fds[self.lowest])
            self.fds[self.lowest] = None
            self.lowest += 1
        return self.fds[-1] if self.fds else self.root

    def _close_from(self, depth):
        for fd in self.fds[max(depth, self.lowest):]:
            os.close(fd)
        del self.fds[depth:], self.parts[depth:]
        self.lowest = min(self.lowest, len(self.fds))

    def close(self):
        self._close_from(0)

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.close()


def walk(root_fd):
    """Every entry under root_fd: (path parts, lstat, its folder's fd, valid
    until the next step), without recursion and without following a link."""
    with Cursor(root_fd) as cursor:
        pending = [()]
        while pending:
            parts = pending.pop()
            fd = cursor.go(parts)
            with os.scandir(fd) as entries:
                found = sorted((entry.name, entry.stat(follow_symlinks=False)) for entry in entries)
            for name, info in found:
                yield parts + (name,), info, cursor.go(parts)
                if stat.S_ISDIR(info.st_mode):
                    pending.append(parts + (name,))


def remove_tree(parent_fd, name):
    """The folder name in parent_fd and all in it, removed without recursion:
    for a picture that was never committed."""
    with Cursor(parent_fd) as cursor:
        path = [name]
        while path:
            fd = cursor.go(path)
            with os.scandir(fd) as entries:
                child = next(iter(entries), None)
                is_folder = child is not None and child.is_dir(follow_symlinks=False)
            if child is None:
                parent = cursor.go(path[:-1])
                os.rmdir(path.pop(), dir_fd=parent)
            elif is_folder:
                path.append(child.name)
            else:
                os.unlink(child.name, dir_fd=fd)


def _open_folder(dir_fd, parts, make=False):
    """A new fd of the folder at parts under dir_fd (made where make is set)."""
    fd = os.dup(dir_fd)
    for part in parts:
        if make:
            try:
                os.mkdir(part, 0o700, dir_fd=fd)
            except FileExistsError:
                pass
        try:
            child = os.open(part, FOLDER, dir_fd=fd)
        finally:
            os.close(fd)
        fd = child
    return fd


def _plain_name(name):
    """A name the teacher's side takes as one folder's name."""
    return isinstance(name, str) and name not in ("", ".", "..") and "/" not in name and \
        "\0" not in name and len(name.encode("utf-8", "surrogateescape")) <= NAME_MAX


# --- Names here ----------------------------------------------------------------

def shortened(name, raw):
    """A name too long for the teacher's file system (over 255 bytes in UTF-8),
    as it lands: its first characters (the whole at most 200 bytes), ~, the
    first 8 hex digits of the SHA-256 of the name's own bytes, then its
    extension (up to 16 bytes) where it has one. The same name every time."""
    if len(name.encode()) <= NAME_MAX:
        return name
    stem, dot, extension = name.rpartition(".")
    if not dot or not stem or len(extension.encode()) > SHORT_EXTENSION:
        stem, extension = name, ""
    else:
        extension = "." + extension
    mark = "~" + hashlib.sha256(raw).hexdigest()[:8]
    room = SHORT_NAME - len(mark.encode()) - len(extension.encode())
    return stem.encode()[:room].decode("utf-8", "ignore") + mark + extension


def _numbered(name, number):
    stem, dot, extension = name.rpartition(".")
    if not stem:  # no extension, or a name that starts with its only dot
        return f"{name}~{number}"
    return f"{stem}~{number}{dot}{extension}"


def assign_names(names, entries, on_disk=lambda copy_folder: ()):
    """Names here for the newcomers among entries [(kind, raw path)], into
    names {kind:hex: copy path}, which only grows. A raw name keeps its copy's
    name for good; a newcomer whose readable name is taken in its folder (by
    any name ever given there, or by anything on disk) gets ~2, ~3... before
    its extension; a name too long is shortened first. Newcomers of one run:
    folders before what is in them; UTF-8 names before code page 866 ones,
    then in the order of their bytes."""
    taken = {}
    for copy in names.values():
        parent, _, leaf = copy.rpartition("/")
        taken.setdefault(parent, set()).add(leaf)

    def free(parent_copy, wanted):
        if parent_copy not in taken:
            taken[parent_copy] = set()
        here = taken[parent_copy] | set(on_disk(parent_copy))
        name, number = wanted, 2
        while name in here:
            name = _numbered(wanted, number)
            number += 1
        taken[parent_copy].add(name)
        return name

    def utf8(raw):
        try:
            raw.decode("utf-8")
            return True
        except UnicodeDecodeError:
            return False

    def place(kind, raw):
        key = kind + ":" + raw.hex()
        if key in names:
            return names[key]
        parent, _, leaf = raw.rpartition(b"/")
        parent_copy = place("d", parent) if parent else ""
        leaf_copy = free(parent_copy, shortened(readable(leaf), leaf))
        names[key] = parent_copy + "/" + leaf_copy if parent_copy else leaf_copy
        return names[key]

    order = sorted(set(entries), key=lambda e: (e[1].count(b"/"), e[1].rpartition(b"/")[0],
                                                not utf8(e[1].rpartition(b"/")[2]),
                                                e[1].rpartition(b"/")[2], e[0]))
    return {entry: place(*entry) for entry in order}


# --- The state ----------------------------------------------------------------
# DIR/.loader-collect/<computer>.json:
# {"format": 3, "collected": label of its newest picture,
#  "students": {student: {"names": {"f:hex"|"d:hex": path here, for good},
#                         "picture": label of the student's newest picture,
#                         "files": {hex: [size, mtime, ctime, sha256]}, "folders": [hex]}}}

def now_label(clock=time.time):
    """The time of a collect as a folder's name: 2026-12-16 09-05-41 (local
    time; no colons, which some file systems refuse)."""
    return time.strftime("%Y-%m-%d %H-%M-%S", time.localtime(clock()))


def _empty_state():
    return {"format": FORMAT, "collected": "", "students": {}}


def _load(path):
    try:
        with open(path, encoding="utf-8") as f:
            return json.load(f)
    except FileNotFoundError:
        return _empty_state()


def _student_state(state, student):
    record = state["students"].setdefault(student, {})
    for key, empty in (("names", {}), ("files", {}), ("folders", []), ("picture", "")):
        record.setdefault(key, empty)
    return record


def save_state(path, state):
    """Written whole or not at all: a run cut off leaves the last state."""
    folder = os.open(os.path.dirname(path), FOLDER)
    try:
        write_json(folder, os.path.basename(path), state)
    finally:
        os.close(folder)


def _private_folder(path):
    os.makedirs(path, mode=0o700, exist_ok=True)
    os.chmod(path, 0o700)


def prepare(dest):
    """DIR and its state folder, the teacher's alone; pieces left by a run
    that was cut off removed (archives, half-written state, pictures never
    committed)."""
    state_dir = os.path.join(dest, STATE)
    _private_folder(dest)
    _private_folder(state_dir)
    _private_folder(os.path.join(state_dir, INCOMING))
    for folder in (state_dir, os.path.join(state_dir, INCOMING)):
        fd = os.open(folder, FOLDER)
        try:
            for entry in list(os.scandir(fd)):
                if entry.name.endswith((".part", ".tar")) and not entry.is_dir(follow_symlinks=False):
                    os.unlink(entry.name, dir_fd=fd)
                elif folder != state_dir and entry.is_dir(follow_symlinks=False):
                    remove_tree(fd, entry.name)
        finally:
            os.close(fd)
    return state_dir


def start(dest, hosts, clock=time.time):
    """The teacher's side of a collect, before any computer is asked: the
    room names computers, DIR is given (made ready, as its real path, an
    earlier version's folder taken over), and what each computer need not
    send. Raises ValueError with what stops the run.
    Returns {"dest": DIR's real path, "have": have(), "label": now_label(),
    "hosts": the computers of this run}."""
    if not hosts:
        raise ValueError(NO_ROOM)
    if not dest:
        raise ValueError(NO_DEST)
    real = os.path.realpath(dest)
    prepare(real)
    for host in hosts:
        take_over(real, host)
    label = now_label(clock)
    # Until a computer's own record replaces it: a run that ends before its
    # last step (every computer failed, or the teacher stopped it) still
    # says of each computer that it was not reached.
    dest_fd = os.open(real, FOLDER)
    try:
        for host in hosts:
            _write_record(dest_fd, label, host, _record(label, host, False, "not_reached"), replace=False)
    finally:
        os.close(dest_fd)
    return {"dest": real, "have": have(real, hosts), "label": label, "hosts": list(hosts)}


def _picture_parts(label, host, student):
    return (PICTURES, label, host, student)


def _files_in(dest_fd, label, host, student):
    """{path here: lstat} of what a student's picture holds ({} where none)."""
    try:
        fd = _open_folder(dest_fd, _picture_parts(label, host, student))
    except OSError:
        return {}
    try:
        return {"/".join(parts): info for parts, info, _ in walk(fd)}
    finally:
        os.close(fd)


def have(dest, hosts):
    """{host: {student: {"f": {hex: [size, mtime, ctime]}, "d": [hex]}}}: what
    each computer need not send, read from each student's newest picture. A
    copy lost or cut here is not counted: it is sent again."""
    answer = {}
    dest_fd = os.open(dest, FOLDER)
    try:
        for host in hosts:
            state = _load(os.path.join(dest, STATE, host + ".json"))
            mine = answer[host] = {}
            if state.get("format") != FORMAT:
                continue
            for student, record in state["students"].items():
                if not record.get("picture"):
                    continue
                here = _files_in(dest_fd, record["picture"], host, student)
                names = record["names"]
                files = {}
                for key, (size, mtime, ctime, _sha) in record["files"].items():
                    info = here.get(names.get("f:" + key))
                    if info is not None and stat.S_ISREG(info.st_mode) and info.st_size == size:
                        files[key] = [size, mtime, ctime]
                folders = [key for key in record["folders"]
                           if (info := here.get(names.get("d:" + key))) is not None and stat.S_ISDIR(info.st_mode)]
                mine[student] = {"f": files, "d": folders}
    finally:
        os.close(dest_fd)
    return answer


# --- Plan: the index checked, every name given --------------------------------

@dataclasses.dataclass
class Sent:
    """A file or folder that came in the archive."""
    raw: bytes
    kind: str  # "f" or "d"
    size: int = 0
    mtime: float = 0
    ctime: float = 0
    member: str = ""
    extents: list = dataclasses.field(default_factory=list)  # [(offset, length)]


@dataclasses.dataclass
class StudentPlan:
    name: str
    sent: dict  # raw: Sent
    files: dict  # raw: path here, every file of the picture
    folders: dict  # raw: path here, every folder of the picture
    not_copied: list  # [{"path": as read, "reason": key, ...}]
    renamed: list  # [{"path": as read, "reason": "shortened", "name": path here}]


@dataclasses.dataclass
class Plan:
    students: list  # [StudentPlan]
    data: int  # bytes of file data to write


def _raw_path(key):
    if not isinstance(key, str):
        raise _bad("a path that is not text")
    try:
        raw = bytes.fromhex(key)
    except ValueError:
        raise _bad("a path that is not hex") from None
    # Each name plain: no empty one, no . or .., no NUL, none too long (in
    # bytes operations: a path 1,000 folders deep is checked at once).
    framed = b"/" + raw + b"/"
    if not raw or b"\0" in raw or b"//" in framed or b"/./" in framed or b"/../" in framed or \
            max(map(len, raw.split(b"/"))) > NAME_MAX:
        raise _bad(f"the path {readable(raw)!r}")
    return raw


def _number(value, what):
    if isinstance(value, bool) or not isinstance(value, (int, float)) or not math.isfinite(value) or value < 0:
        raise _bad(f"{what} {value!r}")
    return value


def _student_name(name):
    if not _plain_name(name) or any(ord(c) < 32 or ord(c) == 127 for c in name):
        raise _bad(f"the student's name {name!r}")
    try:
        name.encode("utf-8")
    except UnicodeEncodeError:
        raise _bad(f"the student's name {name!r}") from None
    return name


def _sent(entry, members, used):
    if not isinstance(entry, dict):
        raise _bad("an entry that is not a record")
    raw, kind = _raw_path(entry.get("key")), entry.get("kind")
    if kind == "d":
        return Sent(raw, "d")
    if kind != "f":
        raise _bad(f"an entry of kind {kind!r}")
    shown = readable(raw)
    size = _number(entry.get("size"), f"{shown}: size")
    if not isinstance(size, int):
        raise _bad(f"{shown}: size {size!r}")
    member = entry.get("member")
    if member not in members or member in used:
        raise _bad(f"{shown}: no data in the archive")
    used.add(member)
    extents = entry.get("extents", [[0, size]] if size else [])
    if not isinstance(extents, list):
        raise _bad(f"{shown}: its data ranges")
    end, total, checked = 0, 0, []
    for extent in extents:
        if not (isinstance(extent, list) and len(extent) == 2 and
                all(isinstance(n, int) and not isinstance(n, bool) for n in extent)):
            raise _bad(f"{shown}: its data ranges")
        offset, length = extent
        if offset < end or length <= 0 or offset + length > size:
            raise _bad(f"{shown}: its data ranges")
        end, total = offset + length, total + length
        checked.append((offset, length))
    if total != members[member]:
        raise _bad(f"{shown}: its data and its size disagree")
    mtime, ctime = _number(entry.get("mtime"), f"{shown}: time"), _number(entry.get("ctime"), f"{shown}: time")
    if mtime > LATEST * 10**9:
        raise _bad(f"{shown}: time {mtime!r}")
    return Sent(raw, "f", size, mtime, ctime, member, checked)


def _nanoseconds(mtime):
    """A file's time as the index gives it (seconds, or nanoseconds where
    past LATEST seconds), in nanoseconds. It is kept here as it came: the
    computer compares it with its own next time."""
    return int(mtime) if mtime > LATEST else int(mtime * 10**9)


def plan(index, members, state):
    """The picture each student of the computer gets, from the index of its
    archive (or of its answer, with members {} when nothing was sent) and
    what is here (state, whose names grow). members: {name: size} of the
    archive's files. Raises Refused when the index cannot be right."""
    if not isinstance(index, dict) or index.get("format") != 3:
        raise _bad("its index is not of this version")
    students, entries = index.get("students"), index.get("entries", [])
    if not isinstance(students, dict) or not isinstance(entries, list):
        raise _bad("its index")
    sent, used = {}, set()
    for name in students:
        _student_name(name)
        if not isinstance(students[name], dict):
            raise _bad(f"the student {name!r}")
        sent[name] = {}
    for entry in entries:
        student = entry.get("student") if isinstance(entry, dict) else None
        if student not in sent:
            raise _bad(f"an entry of the student {student!r}, not among the students")
        item = _sent(entry, members, used)
        if item.raw in sent[student]:
            raise _bad(f"{readable(item.raw)} twice")
        sent[student][item.raw] = item
    plans, data = [], 0
    for name, told in students.items():
        record = _student_state(state, name)
        known_files = {bytes.fromhex(key) for key in record["files"]}
        known_folders = {bytes.fromhex(key) for key in record["folders"]}
        seen = told.get("seen", [])
        if not isinstance(seen, list):
            raise _bad(f"what {name} has")
        files, folders, not_copied = set(), set(), []
        for raw, item in sent[name].items():
            (files if item.kind == "f" else folders).add(raw)
        told_not_copied = told.get("not_copied") if isinstance(told.get("not_copied"), list) else []
        named = {item.get("key") for item in told_not_copied if isinstance(item, dict)}
        for raw in map(_raw_path, seen):
            if raw in sent[name]:
                continue
            if raw in known_files:
                files.add(raw)
            elif raw in known_folders:
                folders.add(raw)
            elif raw.hex() not in named:  # neither sent nor here nor named there: it comes next time
                not_copied.append({"path": readable(raw), "reason": "missing"})
        done = set()
        for raw in list(files) + list(folders):
            parent = raw.rpartition(b"/")[0]
            while parent and parent not in done:  # each folder once: any depth costs its length
                done.add(parent)
                folders.add(parent)
                parent = parent.rpartition(b"/")[0]
        clash = files & folders
        if clash:
            raise _bad(f"{readable(min(clash))} is both a file and a folder")
        for item in told.get("not_copied", []) if isinstance(told.get("not_copied"), list) else ():
            if isinstance(item, dict):
                reason = item.get("reason")
                not_copied.append({"path": readable(_raw_path(item.get("key"))),
                                   "reason": reason if isinstance(reason, str) and reason.isidentifier()
                                   else "other"})
        placed = assign_names(record["names"], [("f", raw) for raw in files] + [("d", raw) for raw in folders])
        renamed = [{"path": readable(raw), "reason": "shortened", "name": placed[(item.kind, raw)]}
                   for raw, item in sorted(sent[name].items())
                   if len(readable(raw.rpartition(b"/")[2]).encode()) > NAME_MAX]
        data += sum(members[item.member] for item in sent[name].values() if item.kind == "f")
        plans.append(StudentPlan(name, sent[name], {raw: placed[("f", raw)] for raw in files},
                                 {raw: placed[("d", raw)] for raw in folders}, not_copied, renamed))
    return Plan(plans, data)


def check_space(dest, needed, reserve=None):
    """Refused when the teacher's disk has not room for needed bytes and a reserve."""
    reserve = RESERVE if reserve is None else reserve
    info = os.statvfs(dest)
    free = info.f_bavail * info.f_frsize
    if free < needed + reserve:
        raise Refused("no_space_teacher",
                      f"the teacher's computer has too little free space for this computer's work: "
                      f"{-(-(needed + reserve) // 2**20)} MB wanted in {dest}, {free // 2**20} MB free")


# --- Receive: the pictures written, beside the collect folder -----------------

@dataclasses.dataclass
class Landed:
    """What a student's picture came to hold."""
    files: dict  # raw: [size, mtime, ctime, sha256]
    not_copied: list


def _write_sent(source, out, item):
    """The extents of item from source at their offsets in out, holes kept
    (and a run of zeros sent as data made one); the SHA-256 of the whole
    content."""
    digest, position, zeros = hashlib.sha256(), 0, bytes(CHUNK)
    os.ftruncate(out, item.size)
    for offset, length in item.extents:
        while position < offset:
            step = min(CHUNK, offset - position)
            digest.update(zeros[:step])
            position += step
        while length:
            chunk = source.read(min(CHUNK, length))
            if not chunk:
                raise _bad(f"{readable(item.raw)}: its data cut short")
            if chunk != zeros[:len(chunk)]:  # zeros are left a hole, as the file was cut to size
                os.pwrite(out, chunk, position)
            digest.update(chunk)
            position += len(chunk)
            length -= len(chunk)
    while position < item.size:
        step = min(CHUNK, item.size - position)
        digest.update(zeros[:step])
        position += step
    return digest.hexdigest()


def _link(source_fd, name, target_fd, target):
    """A hard link to the copy name in source_fd; a copy of it where a link
    cannot be made (too many links). False where it is no file."""
    try:
        if not stat.S_ISREG(os.stat(name, dir_fd=source_fd, follow_symlinks=False).st_mode):
            return False
        os.link(name, target, src_dir_fd=source_fd, dst_dir_fd=target_fd, follow_symlinks=False)
        return True
    except FileNotFoundError:
        return False
    except OSError as error:
        if error.errno != errno.EMLINK:
            raise
    src = os.open(name, READ, dir_fd=source_fd)
    try:
        out = os.open(target, NEW, 0o400, dir_fd=target_fd)
        try:
            while chunk := os.read(src, CHUNK):
                os.write(out, chunk)
            os.utime(out, ns=(os.fstat(src).st_mtime_ns,) * 2)
        finally:
            os.close(out)
    finally:
        os.close(src)
    return True


def _link_over(source_fd, name, target_fd, target):
    """target in target_fd (a copy of this run) replaced by a link to name."""
    while True:
        temporary = ".link-" + secrets.token_hex(8)
        try:
            if not _link(source_fd, name, target_fd, temporary):
                raise FileNotFoundError(name)
            break
        except FileExistsError:
            continue
    os.replace(temporary, target, src_dir_fd=target_fd, dst_dir_fd=target_fd)


def receive(tar, student, record, partial_fd, previous_fd):
    """One student's picture written into partial_fd/<student>, every file
    landed or named: from the archive (tar) or linked from the previous
    picture (previous_fd, or None). Returns Landed."""
    os.mkdir(student.name, 0o700, dir_fd=partial_fd)
    root = os.open(student.name, FOLDER, dir_fd=partial_fd)
    by_content = {(size, sha): record["names"]["f:" + key]
                  for key, (size, _m, _c, sha) in record["files"].items() if "f:" + key in record["names"]}
    landed = Landed({}, [])
    items = sorted([(path.split("/"), "d", raw) for raw, path in student.folders.items()] +
                   [(path.split("/"), "f", raw) for raw, path in student.files.items()])
    try:
        with Cursor(root, make=True) as here, Cursor(previous_fd if previous_fd is not None else root) as before:
            for parts, kind, raw in items:
                if kind == "d":
                    here.go(parts)
                    continue
                folder, leaf, item = here.go(parts[:-1]), parts[-1], student.sent.get(raw)
                if item is None:  # unchanged: the previous picture's copy
                    known = record["files"][raw.hex()]
                    try:
                        ok = previous_fd is not None and _link(before.go(parts[:-1]), leaf, folder, leaf)
                    except FileNotFoundError:
                        ok = False
                    if ok:
                        landed.files[raw] = list(known)
                    else:
                        landed.not_copied.append({"path": readable(raw), "reason": "missing"})
                    continue
                out = os.open(leaf, NEW, 0o600, dir_fd=folder)
                try:
                    sha = _write_sent(tar.extractfile(item.member), out, item)
                    os.fchmod(out, 0o400)
                    os.utime(out, ns=(_nanoseconds(item.mtime),) * 2)
                finally:
                    os.close(out)
                landed.files[raw] = [item.size, item.mtime, item.ctime, sha]
                had = record["files"].get(raw.hex())
                # Its own earlier copy first, where the content is the same (a
                # file only touched); else any copy of that content.
                same = record["names"].get("f:" + raw.hex()) \
                    if had and (had[0], had[3]) == (item.size, sha) else by_content.get((item.size, sha))
                if same is not None and previous_fd is not None:
                    # The same content as a copy of the previous picture: that copy, linked.
                    old = same.split("/")
                    try:
                        _link_over(before.go(old[:-1]), old[-1], folder, leaf)
                    except FileNotFoundError:
                        pass  # gone there: the copy just written stays
    finally:
        os.close(root)
    return landed


# --- Commit: the pictures in their place, the state, the links, the record ----

def _point_to(dest_fd, host, student, label):
    """DIR/<host>/<student> made a link to that picture, in one step (a new
    link renamed over the old). Anything else there is the teacher's: left."""
    host_fd = _open_folder(dest_fd, (host,), make=True)
    try:
        try:
            info = os.stat(student, dir_fd=host_fd, follow_symlinks=False)
            if not stat.S_ISLNK(info.st_mode):
                return False
        except FileNotFoundError:
            pass
        target = "../" + "/".join(_picture_parts(label, host, student))
        while True:
            temporary = ".link-" + secrets.token_hex(8)
            try:
                os.symlink(target, temporary, dir_fd=host_fd)
                break
            except FileExistsError:
                continue
        os.replace(temporary, student, src_dir_fd=host_fd, dst_dir_fd=host_fd)
        return True
    finally:
        os.close(host_fd)


def _write_record(dest_fd, label, host, record, replace=True):
    """DIR/.loader-collect/collects/<label>/<host>.json; False where one is
    there already and replace is not set."""
    folder = _open_folder(dest_fd, (STATE, COLLECTS, label), make=True)
    try:
        if not replace:
            try:
                os.stat(host + ".json", dir_fd=folder, follow_symlinks=False)
                return False
            except FileNotFoundError:
                pass
        write_json(folder, host + ".json", record)
        return True
    finally:
        os.close(folder)


def _record(label, host, reached=True, reason=None, message=None):
    return {"format": FORMAT, "label": label, "computer": host, "reached": reached, "reason": reason,
            "message": message, "students": {}}


def commit(dest_fd, host, label, the_plan, landed, partial_fd, state, state_path):
    """Each student's picture from partial_fd put in its place, then the
    state, the links to the newest pictures and the collect's record.
    Returns the record."""
    pictures = _open_folder(dest_fd, (PICTURES, label, host), make=True)
    try:
        for student in the_plan.students:
            try:
                os.stat(student.name, dir_fd=pictures, follow_symlinks=False)
                raise RuntimeError(f"{PICTURES}/{label}/{host}/{student.name}: a picture is there already")
            except FileNotFoundError:
                pass
            os.rename(student.name, student.name, src_dir_fd=partial_fd, dst_dir_fd=pictures)
    finally:
        os.close(pictures)
    record = _record(label, host)
    for student in the_plan.students:
        kept, got = state["students"][student.name], landed[student.name]
        before, now = kept["files"], {raw.hex(): value for raw, value in got.files.items()}
        kept.update(files=now, folders=sorted(raw.hex() for raw in student.folders), picture=label)
        record["students"][student.name] = {
            "files": {student.files[raw]: {"size": size, "sha256": sha, "mtime": _nanoseconds(mtime) / 10**9}
                      for raw, (size, mtime, _ctime, sha) in sorted(got.files.items())},
            "not_copied": student.not_copied + got.not_copied, "renamed": student.renamed,
            "new": len(now.keys() - before.keys()),
            "changed": sum(1 for key in now.keys() & before.keys() if now[key][3] != before[key][3]),
            "deleted": len(before.keys() - now.keys())}
    state["collected"] = label
    save_state(state_path, state)
    for student in the_plan.students:
        _point_to(dest_fd, host, student.name, label)
    _write_record(dest_fd, label, host, record)
    return record


def collect_computer(dest, host, label, index, tar=None, members=None):
    """A computer's pictures and record at this collect, from the index of
    its archive (tar) or, with nothing sent, of its answer. Raises Refused
    (nothing written) when the index cannot be right or the teacher's disk
    has not room. Returns the record."""
    os.umask(0o077)
    take_over(dest, host)
    state_path = os.path.join(dest, STATE, host + ".json")
    state = _load(state_path)
    named = {student: len(kept.get("names", {})) for student, kept in state["students"].items()}
    the_plan = plan(index, members or {}, state)
    check_space(dest, the_plan.data)
    if named != {student: len(kept["names"]) for student, kept in state["students"].items()}:
        save_state(state_path, state)  # new names first: a run cut off finds the same next time
    dest_fd = os.open(dest, FOLDER)
    incoming = _open_folder(dest_fd, (STATE, INCOMING), make=True)
    while True:
        partial = "picture-" + secrets.token_hex(8)
        try:
            os.mkdir(partial, 0o700, dir_fd=incoming)
            break
        except FileExistsError:
            continue
    partial_fd = os.open(partial, FOLDER, dir_fd=incoming)
    try:
        landed = {}
        for student in the_plan.students:
            kept = state["students"][student.name]
            previous = None
            if kept["picture"]:
                try:
                    previous = _open_folder(dest_fd, _picture_parts(kept["picture"], host, student.name))
                except OSError:
                    pass
            try:
                landed[student.name] = receive(tar, student, kept, partial_fd, previous)
            finally:
                if previous is not None:
                    os.close(previous)
        record = commit(dest_fd, host, label, the_plan, landed, partial_fd, state, state_path)
        try:
            # What these pictures take, for the questions on the folder's size:
            # a figure not written is walked then.
            note_sizes(dest, label, host)
        except OSError:
            pass
        return record
    except OSError as error:
        if error.errno in (errno.ENOSPC, errno.EDQUOT):
            raise Refused("no_space_teacher", f"the teacher's computer ran out of space in {dest} "
                                              f"while this computer's work was written") from error
        raise
    finally:
        os.close(partial_fd)
        remove_tree(incoming, partial)  # what was not committed
        os.close(incoming)
        os.close(dest_fd)


def unpack(dest, host, archive, label):
    """A computer's archive (fetched to archive) made into its students'
    pictures; the archive removed whatever happens. Returns the record."""
    try:
        try:
            tar = tarfile.open(archive)
        except tarfile.TarError as error:
            raise _bad(f"not an archive ({error})") from None
        with tar:
            try:
                members = {member.name: member.size for member in tar.getmembers() if member.isreg()}
                if members.get("index.json", 0) > INDEX_MAX:
                    raise _bad("its index is too big")
                index = json.load(tar.extractfile("index.json"))
            except (KeyError, ValueError, tarfile.TarError) as error:
                raise _bad(f"its index cannot be read ({error})") from None
            return collect_computer(dest, host, label, index, tar, members)
    finally:
        try:
            os.unlink(archive)
        except FileNotFoundError:
            pass


def _index_of_answer(packed, state):
    """The index of a computer that sent nothing: its answer's, or (from a
    computer that names no files) every file here seen again."""
    index = packed.get("index")
    if isinstance(index, dict):
        return index
    students = {}
    for student in packed.get("students", []):
        kept = state["students"].get(student, {})
        students[student] = {"seen": list(kept.get("files", {})) + list(kept.get("folders", []))}
    return {"format": FORMAT, "students": students, "entries": []}


def finish(dest, label, results):
    """The last step of a collect, on the teacher's computer, for every
    computer at once: a computer that sent nothing gets its pictures (every
    file linked from the previous one) and its record; one not reached, or
    failed, a record saying why. results: {host: {"packed": the collect
    module's answer or None, "unpacked": collect_unpack's or None}}.
    Returns {host: its record}."""
    os.umask(0o077)
    dest_fd = os.open(dest, FOLDER)
    records = {}
    try:
        for host, got in results.items():
            packed, unpacked = got.get("packed") or {}, got.get("unpacked") or {}
            if unpacked.get("record") and not unpacked.get("failed"):
                records[host] = unpacked["record"]
                continue
            if not packed or packed.get("unreachable"):
                record = _record(label, host, False, "unreachable", packed.get("msg"))
            elif packed.get("failed"):
                record = _record(label, host, False, "failed", packed.get("msg"))
            elif unpacked.get("failed"):
                record = _record(label, host, False, unpacked.get("reason") or "failed", unpacked.get("msg"))
            elif packed.get("sent"):
                record = _record(label, host, False, "failed", "its archive was not brought here")
            else:
                state = _load(os.path.join(dest, STATE, host + ".json"))
                try:
                    records[host] = collect_computer(dest, host, label, _index_of_answer(packed, state))
                    continue
                except Refused as refused:
                    record = _record(label, host, False, refused.reason, str(refused))
            _write_record(dest_fd, label, host, record)
            records[host] = record
        # An archive whose fetch was cut off: removed with the run.
        incoming = _open_folder(dest_fd, (STATE, INCOMING), make=True)
        try:
            for host in results:
                try:
                    os.unlink(host + ".tar", dir_fd=incoming)
                except FileNotFoundError:
                    pass
        finally:
            os.close(incoming)
    finally:
        os.close(dest_fd)
    return records


def outcome(packed, dest, record=None):
    """What the teacher reads of one computer (loader_outcome): its answer to
    pack, and the record of its pictures (none before they are made)."""
    packed = packed or {}
    if record is None:
        return {"kind": "collect", "students": packed.get("students", []), "files": packed.get("files", 0),
                "new": 0, "changed": 0, "deleted": 0, "changing": packed.get("changing", []),
                "not_copied": packed.get("not_copied", []), "renamed": [],
                "per_student": packed.get("per_student", {}), "dest": dest}
    students = record["students"]
    return {"kind": "collect", "students": list(students),
            "files": sum(len(s["files"]) for s in students.values()),
            **{count: sum(s[count] for s in students.values()) for count in ("new", "changed", "deleted")},
            "changing": packed.get("changing", []),
            "not_copied": [entry for entry in packed.get("not_copied", [])  # a student not served at all
                           if isinstance(entry, list) and len(entry) == 3 and entry[1] == ""] +
                          [[name, item["path"], item["reason"]]
                           for name, s in students.items() for item in s["not_copied"]],
            "renamed": [[name, item["path"], item["reason"], item["name"]]
                        for name, s in students.items() for item in s["renamed"]],
            "per_student": {name: {count: s[count] for count in ("new", "changed", "deleted")}
                            for name, s in students.items()},
            "dest": dest}


# --- An earlier version's collect folder, taken over --------------------------

def _sha256_of(name, folder_fd):
    fd = os.open(name, READ, dir_fd=folder_fd)
    try:
        digest = hashlib.sha256()
        while chunk := os.read(fd, CHUNK):
            digest.update(chunk)
        os.fchmod(fd, 0o400)
        return digest.hexdigest()
    finally:
        os.close(fd)


def take_over(dest, host):
    """A computer's folder as the earlier version kept it (format 2: real
    folders DIR/<host>/<student>/, the state without pictures) taken over on
    the first run, nothing lost: each student's folder becomes the picture
    of the collect that last brought something (or of the folder's time),
    under DIR/Сборы/, its files made read-only, and a link takes its place.
    DIR/Прежние версии stays as it is. Returns whether anything was done."""
    if not _plain_name(host) or host in (PICTURES, STATE, VERSIONS):
        raise ValueError(f"{host!r}: not a computer's name a folder can have")
    state_path = os.path.join(dest, STATE, host + ".json")
    state = _load(state_path)
    if state.get("format") == FORMAT and not state.get("taking_over"):
        return False
    dest_fd = os.open(dest, FOLDER)
    try:
        if state.get("format") != FORMAT:
            state = _taken_over_state(dest_fd, host, state)
            save_state(state_path, state)
        # Each step below can be taken again where a run was cut off.
        for student, kept in state["students"].items():
            pictures = _open_folder(dest_fd, (PICTURES, kept["picture"], host), make=True)
            host_fd = _open_folder(dest_fd, (host,), make=True)
            try:
                try:
                    there = stat.S_ISDIR(os.stat(student, dir_fd=host_fd, follow_symlinks=False).st_mode)
                except FileNotFoundError:
                    there = False
                if there:
                    try:
                        os.stat(student, dir_fd=pictures, follow_symlinks=False)
                    except FileNotFoundError:
                        os.rename(student, student, src_dir_fd=host_fd, dst_dir_fd=pictures)
            finally:
                os.close(pictures)
                os.close(host_fd)
            _point_to(dest_fd, host, student, kept["picture"])
        for label, record in state.pop("taking_over").items():
            _write_record(dest_fd, label, host, record, replace=False)
        save_state(state_path, state)
    finally:
        os.close(dest_fd)
    return True


def _taken_over_state(dest_fd, host, old):
    state = _empty_state()
    state["collected"] = old.get("collected", "")
    records = state["taking_over"] = {}
    for student, kept in old.get("students", {}).items():
        try:
            folder = _open_folder(dest_fd, (host, student)) if _plain_name(student) else None
        except OSError:
            folder = None
        if folder is None:
            continue
        try:
            label = old.get("collected") or now_label(lambda: os.fstat(folder).st_mtime)
            files, folders = {}, set()
            for parts, info, parent in walk(folder):
                path = "/".join(parts)
                if stat.S_ISDIR(info.st_mode):
                    folders.add(path)
                elif stat.S_ISREG(info.st_mode):
                    files[path] = (info, _sha256_of(parts[-1], parent))
        finally:
            os.close(folder)
        names = kept.get("names", {})
        state["students"][student] = {
            "names": names, "picture": label,
            "files": {key: [size, mtime, ctime, files[names["f:" + key]][1]]
                      for key, (size, mtime, ctime) in kept.get("files", {}).items()
                      if names.get("f:" + key) in files and files[names["f:" + key]][0].st_size == size},
            "folders": sorted(key[2:] for key, path in names.items() if key.startswith("d:") and path in folders)}
        record = records.setdefault(label, _record(label, host))
        record["taken_over"] = True
        record["students"][student] = {
            "files": {path: {"size": info.st_size, "sha256": sha, "mtime": info.st_mtime}
                      for path, (info, sha) in sorted(files.items())},
            "not_copied": [], "renamed": [], "new": len(files), "changed": 0, "deleted": 0}
    return state
