"""Collect on the teacher's computer: what is here already, worked out once
for all computers (have); each computer's archive unpacked into copies that
are never overwritten, moved or deleted later (unpack).

Every name is carried as the hex of its bytes, whatever they are. Pure
Python, no third-party import: it runs on Debian 12's python3 (3.11) and
13's (3.13).
"""
import json
import os
import secrets
import shutil
import stat
import tarfile
import time

from ansible_collections.schoollab.loader_room.plugins.module_utils.collect import CHUNK, readable

VERSIONS = "Прежние версии"  # DIR/<this>/<date time>/<computer>/<student>/...
STATE = ".loader-collect"  # DIR/<this>/<computer>.json: what came from each computer
FORMAT = 2


# What stops a collect before any computer is asked, as the teacher's side
# says it (the other playbooks say the first in preflight.yml).
NO_ROOM = "The room file names no machine under [room] (or none was found; give it with -i FILE)."
NO_DEST = "Укажите папку для работ / Give the folder to collect into: -e dest=DIR"


def start(dest, hosts, clock=time.time):
    """The teacher's side of a collect, before any computer is asked: the
    room names computers, DIR is given (made ready, as its real path), and
    what each computer need not send. Raises ValueError with what stops the
    run. Returns {"dest": DIR's real path, "have": have(), "label": now_label()}."""
    if not hosts:
        raise ValueError(NO_ROOM)
    if not dest:
        raise ValueError(NO_DEST)
    real = os.path.realpath(dest)
    prepare(real)
    return {"dest": real, "have": have(real, hosts), "label": now_label(clock)}


def outcome(packed, dest, unpacked=None):
    """What the teacher reads of one computer (loader_outcome): its answer to
    pack, and what unpack made of its archive (none with nothing new)."""
    unpacked = unpacked or {}
    return {"kind": "collect", "students": packed["students"], "files": packed["files"],
            "new": unpacked.get("new", 0), "changing": packed["changing"],
            "not_copied": packed["not_copied"], "per_student": packed["per_student"],
            "versions": unpacked.get("versions", ""), "dest": dest}


def _load(path):
    try:
        with open(path, encoding="utf-8") as f:
            state = json.load(f)
    except FileNotFoundError:
        return {"format": FORMAT, "collected": "", "students": {}}
    if state.get("format") == FORMAT:
        return state
    return _migrate(state)


def _migrate(old):
    """The state of the first collect ({student: {hex: [size, mtime, copy]}}):
    its names kept, every file compared again (no ctime was kept)."""
    state = {"format": FORMAT, "collected": "", "students": {}}
    for student, entries in old.items():
        names, files = {}, {}
        for key, (size, mtime, here) in entries.items():
            names["f:" + key] = here
            files[key] = [size, mtime, None]
            raw_parts = bytes.fromhex(key).split(b"/")[:-1]
            here_parts = here.split("/")[:-1]
            for depth in range(1, min(len(raw_parts), len(here_parts)) + 1):
                names.setdefault("d:" + b"/".join(raw_parts[:depth]).hex(), "/".join(here_parts[:depth]))
        state["students"][student] = {"names": names, "files": files}
    return state


def save_state(path, state):
    """Written whole or not at all: a run cut off leaves the last state."""
    folder = os.path.dirname(path)
    while True:
        temporary = os.path.join(folder, "." + secrets.token_hex(8) + ".part")
        try:
            fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o600)
            break
        except FileExistsError:
            continue
    try:
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            json.dump(state, f, ensure_ascii=False)
            f.flush()
            os.fsync(f.fileno())
        os.replace(temporary, path)
    except BaseException:
        try:
            os.unlink(temporary)
        except OSError:
            pass
        raise
    folder_fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(folder_fd)
    finally:
        os.close(folder_fd)


def _private_folder(path):
    os.makedirs(path, mode=0o700, exist_ok=True)
    os.chmod(path, 0o700)


def prepare(dest):
    """DIR and its state folder, the teacher's alone; pieces left by a run
    that was cut off removed."""
    state_dir = os.path.join(dest, STATE)
    _private_folder(dest)
    _private_folder(state_dir)
    for folder in (state_dir, os.path.join(state_dir, "incoming")):
        if os.path.isdir(folder):
            for name in os.listdir(folder):
                if name.endswith(".part") or name.endswith(".tar"):
                    os.unlink(os.path.join(folder, name))
    _private_folder(os.path.join(state_dir, "incoming"))
    return state_dir


def have(dest, hosts):
    """{host: {student: {"f": {hex: [size, mtime, ctime]}, "d": [hex]}}}: what
    each computer need not send. A copy deleted or cut here is not counted."""
    answer = {}
    for host in hosts:
        state = _load(os.path.join(dest, STATE, host + ".json"))
        mine = answer[host] = {}
        for student, record in state["students"].items():
            root = os.path.join(dest, host, student)
            if not os.path.isdir(root):
                continue
            names = record["names"]
            files, folders = {}, []
            for key, (size, mtime, ctime) in record["files"].items():
                try:
                    info = os.lstat(os.path.join(root, names["f:" + key]))
                except (OSError, KeyError):
                    continue
                if stat.S_ISREG(info.st_mode) and info.st_size == size:
                    files[key] = [size, mtime, ctime]
            for key, here in names.items():
                if key.startswith("d:") and os.path.isdir(os.path.join(root, here)):
                    folders.append(key[2:])
            mine[student] = {"f": files, "d": folders}
    return answer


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
    its extension. Newcomers of one run: folders before what is in them;
    UTF-8 names before code page 866 ones, then in the order of their bytes."""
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
        leaf_copy = free(parent_copy, readable(leaf))
        names[key] = parent_copy + "/" + leaf_copy if parent_copy else leaf_copy
        return names[key]

    order = sorted(set(entries), key=lambda e: (e[1].count(b"/"), e[1].rpartition(b"/")[0],
                                                not utf8(e[1].rpartition(b"/")[2]),
                                                e[1].rpartition(b"/")[2], e[0]))
    return {entry: place(*entry) for entry in order}


def _same_content(a, b):
    with open(a, "rb") as one, open(b, "rb") as other:
        while True:
            x, y = one.read(CHUNK), other.read(CHUNK)
            if x != y:
                return False
            if not x:
                return True


def _incoming(folder):
    while True:
        path = os.path.join(folder, secrets.token_hex(8) + ".part")
        try:
            return path, os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o600)
        except FileExistsError:
            continue


def snapshot(tree, into):
    """The copies under tree as they stand, into `into`: folders made, every
    file hard-linked (it costs no space), or copied where a link cannot be made."""
    for folder, dirs, files in os.walk(tree):
        relative = os.path.relpath(folder, tree)
        target = os.path.normpath(os.path.join(into, relative))
        _private_folder(target)
        for leaf in files:
            source, copy = os.path.join(folder, leaf), os.path.join(target, leaf)
            if not stat.S_ISREG(os.lstat(source).st_mode) or os.path.lexists(copy):
                continue
            try:
                os.link(source, copy)
            except OSError:
                shutil.copy2(source, copy)
                os.chmod(copy, 0o600)


def now_label(clock=time.time):
    """The time of a collect as a folder's name: 2026-12-16 09-05-41 (local
    time; no colons, which some file systems refuse)."""
    return time.strftime("%Y-%m-%d %H-%M-%S", time.localtime(clock()))


def unpack(dest, host, archive, label):
    """Unpacks a computer's archive (made by pack) into DIR/<host>/<student>/.
    A copy that a newer one replaces is kept first, with the whole tree of
    that computer as it stood, in DIR/Прежние версии/<when it was collected>/<host>/.
    Returns {"new": files that landed, "versions": the folder of earlier versions or ""}."""
    os.umask(0o077)
    state_dir = os.path.join(dest, STATE)
    state_file = os.path.join(state_dir, host + ".json")
    incoming = os.path.join(state_dir, "incoming")
    _private_folder(incoming)
    state = _load(state_file)
    machine = os.path.join(dest, host)
    with tarfile.open(archive) as tar:
        index = json.load(tar.extractfile(tar.getmember("index.json")))
        # Names first, saved before any file lands: a run cut off after this
        # finds its copies under the same names next time.
        by_student = {}
        for student, key, kind, size, mtime, ctime, member in index["entries"]:
            by_student.setdefault(student, []).append((kind, bytes.fromhex(key), size, mtime, ctime,
                                                       member))
        placed = {}
        for student in index["students"]:
            record = state["students"].setdefault(student, {"names": {}, "files": {}})
            root = os.path.join(machine, student)

            def on_disk(copy_folder, root=root):
                try:
                    return os.listdir(os.path.join(root, copy_folder))
                except OSError:
                    return ()
            entries = [(kind, raw) for kind, raw, *_ in by_student.get(student, [])]
            # A copy's place taken here by something of another kind (the
            # teacher's doing): that name is given up for a free one.
            for kind, raw in entries:
                here = record["names"].get(kind + ":" + raw.hex())
                if here is not None:
                    try:
                        mode = os.lstat(os.path.join(root, here)).st_mode
                    except FileNotFoundError:
                        continue
                    if stat.S_ISDIR(mode) != (kind == "d") or stat.S_ISLNK(mode):
                        del record["names"][kind + ":" + raw.hex()]
            placed[student] = assign_names(record["names"], entries, on_disk)
        save_state(state_file, state)

        # Every file received into incoming/, and compared with its copy.
        landing = []  # (student, kind, raw, copy path, incoming path or None, record)
        replaces = False
        try:
            for student in index["students"]:
                root = os.path.join(machine, student)
                for kind, raw, size, mtime, ctime, member in by_student.get(student, []):
                    copy = os.path.join(root, placed[student][(kind, raw)])
                    if kind == "d":
                        landing.append((student, kind, raw, copy, None, None, False, False))
                        continue
                    path, fd = _incoming(incoming)
                    with os.fdopen(fd, "wb") as out:
                        source = tar.extractfile(member)
                        while chunk := source.read(CHUNK):
                            out.write(chunk)
                        out.flush()
                        os.utime(out.fileno(), ns=(mtime, mtime))
                    there = os.path.isfile(copy) and not os.path.islink(copy)
                    same = there and _same_content(path, copy)
                    replaces = replaces or (there and not same)
                    landing.append((student, kind, raw, copy, path, [size, mtime, ctime], there, same))
            versions = ""
            if replaces:
                versions = os.path.join(dest, VERSIONS, state.get("collected") or label, host)
                _private_folder(os.path.dirname(os.path.dirname(versions)))
                snapshot(machine, versions)
            new = 0
            for student in index["students"]:
                _private_folder(os.path.join(machine, student))
            for item in landing:
                student, kind, raw, copy = item[:4]
                record = state["students"][student]
                if kind == "d":
                    _private_folder(copy)
                    continue
                path, seen, there, same = item[4:]
                if same:
                    os.unlink(path)
                elif there:
                    kept = os.path.join(versions, os.path.relpath(copy, machine))
                    if not (os.path.exists(kept) and (os.path.samefile(kept, copy) or _same_content(kept, copy))):
                        raise RuntimeError(f"{copy}: the earlier version could not be kept")
                    os.replace(path, copy)
                    new += 1
                else:
                    _private_folder(os.path.dirname(copy))
                    os.link(path, copy)  # fails rather than take the place of anything there
                    os.unlink(path)
                    new += 1
                record["files"][raw.hex()] = seen
        finally:
            for item in landing:
                if item[4] and os.path.exists(item[4]):
                    os.unlink(item[4])
    if new or any(item[1] == "d" for item in landing):
        state["collected"] = label
    save_state(state_file, state)
    os.unlink(archive)
    return {"new": new, "versions": versions}
