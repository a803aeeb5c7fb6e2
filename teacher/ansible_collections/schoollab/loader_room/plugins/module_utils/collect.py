"""Collect: the students' DOSWORK folders brought to the teacher's computer.

On a student's computer (pack): finds what the teacher's side has not got
and packs it into one archive, streamed, each file checked unchanged while
it was read. On the teacher's computer (have, unpack): what is here already,
worked out once for all computers; the archive unpacked into copies that
are never overwritten, moved or deleted later: a copy that a newer one
replaces stays, hard-linked, among the earlier versions.

Every name is carried as the hex of its bytes, whatever they are. Pure
Python, no third-party import: it runs on Debian 12's python3 (3.11) and
13's (3.13).
"""
import errno
import io
import json
import os
import secrets
import stat
import tarfile
import time

# Where a computer keeps its archive while it is fetched: root's, outside
# every student's home, on disk (/tmp is in memory on Debian 13).
ARCHIVES = "/var/cache/loader-room/collect"
ARCHIVE_SUFFIX = ".loader-collect.tar"
ATTEMPTS = 3  # reads of a file that changes while it is read
CHUNK = 1 << 20
# File times come from a coarse clock (a tick of up to 10 ms): a write in
# the same tick as the read leaves ctime as it was. A file whose ctime is
# this close to its read is sent again next time, to be compared here.
FRESH_NS = 50_000_000


from ansible_collections.schoollab.loader_room.plugins.module_utils.files import readable  # noqa: E402,F401


# --- On a student's computer -------------------------------------------------

class _Window:
    """Reads at most size bytes of fd for tarfile; a file cut short is padded
    with zeros (the archive's header is already written) and marked torn."""

    def __init__(self, fd, size):
        self.fd, self.left, self.torn = fd, size, False

    def read(self, wanted=CHUNK):
        wanted = min(wanted, self.left)
        if wanted <= 0:
            return b""
        try:
            data = b"" if self.torn else os.read(self.fd, wanted)
        except OSError:
            data = b""
        if not data:
            self.torn = True
            data = bytes(wanted)
        self.left -= len(data)
        return data


def _same(before, after):
    return (before.st_size, before.st_mtime_ns, before.st_ctime_ns, before.st_ino) == \
        (after.st_size, after.st_mtime_ns, after.st_ctime_ns, after.st_ino)


def archive_folder(folder=ARCHIVES):
    """The archives' folder, root's alone to write; leftover archives from a
    run that was cut off are removed. Returns how many were."""
    os.makedirs(os.path.dirname(folder), mode=0o755, exist_ok=True)
    try:
        os.mkdir(folder, 0o711)
    except FileExistsError:
        pass
    info = os.lstat(folder)
    if not stat.S_ISDIR(info.st_mode) or info.st_uid != os.geteuid() or info.st_mode & 0o022:
        raise RuntimeError(f"{folder}: not a folder of this user's alone")
    os.chmod(folder, 0o711)
    removed = 0
    for name in os.listdir(folder):
        if name.endswith(ARCHIVE_SUFFIX):
            os.unlink(os.path.join(folder, name))
            removed += 1
    return removed


class Packer:
    """The archive, made when the first thing to send is found."""

    def __init__(self, folder, reader_uid):
        self.folder, self.reader_uid = folder, reader_uid
        self.path, self.tar, self.out, self.members = "", None, None, 0

    def _open(self):
        while True:
            path = os.path.join(self.folder, secrets.token_hex(8) + ARCHIVE_SUFFIX)
            try:
                fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o600)
                break
            except FileExistsError:
                continue
        self.path = path
        if self.reader_uid is not None:
            os.fchown(fd, self.reader_uid, -1)  # fetched by the ssh user
        self.out = os.fdopen(fd, "wb")
        self.tar = tarfile.open(fileobj=self.out, mode="w|", format=tarfile.PAX_FORMAT)

    def add(self, fd, size):
        """Streams size bytes of fd in; returns (member name, torn)."""
        if self.tar is None:
            self._open()
        name = str(self.members)
        self.members += 1
        member = tarfile.TarInfo(name)
        member.size = size
        window = _Window(fd, size)
        self.tar.addfile(member, window)
        return name, window.torn

    def close(self, index):
        if self.tar is None:
            self._open()
        data = json.dumps(index).encode()
        member = tarfile.TarInfo("index.json")
        member.size = len(data)
        self.tar.addfile(member, io.BytesIO(data))
        self.tar.close()
        self.out.close()
        return self.path

    def abandon(self):
        if self.out is not None:
            try:
                self.tar.close()
            except (OSError, ValueError):
                pass
            self.out.close()
            os.unlink(self.path)


def read_file(packer, folder_fd, leaf, clock=time.time_ns):
    """One file of DOSWORK into the archive, as it stands.
    Returns ("ok", member, info, fresh), ("changing",), ("special",) or ("unreadable",)."""
    for _ in range(ATTEMPTS):
        try:
            fd = os.open(leaf, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK, dir_fd=folder_fd)
        except OSError as error:
            if error.errno in (errno.ENOENT, errno.ELOOP):
                return ("gone",)
            return ("unreadable",)
        try:
            before = os.fstat(fd)
            if not stat.S_ISREG(before.st_mode):
                return ("special",)
            started = clock()
            member, torn = packer.add(fd, before.st_size)
            after = os.fstat(fd)
            # More data than the size read at first: it grew meanwhile.
            grew = after.st_size == before.st_size and os.pread(fd, 1, before.st_size) != b""
        except OSError:
            return ("unreadable",)
        finally:
            os.close(fd)
        if not torn and not grew and _same(before, after):
            return ("ok", member, after, after.st_ctime_ns >= started - FRESH_NS)
    return ("changing",)


def pack(students, have, folder=ARCHIVES, reader_uid=None, clock=time.time_ns):
    """What the teacher's side has not got, packed. students: [{name, home}];
    have: {student: {"f": {hex: [size, mtime_ns, ctime_ns]}, "d": [hex]}}.

    Returns {students, files, per_student, not_copied, changing, sent, archive}
    (not "skipped": Ansible takes that key of a result for its own):
    sent is how many files and folders the archive carries; with none,
    no archive is made (archive "")."""
    packer = Packer(folder, reader_uid)
    index = {"students": [], "entries": []}
    result = {"students": [], "files": 0, "per_student": {}, "not_copied": [], "changing": [],
              "sent": 0, "archive": ""}
    try:
        for student in students:
            name = student["name"]
            known = have.get(name)
            home = os.fsencode(student["home"])
            try:
                home_ok = stat.S_ISDIR(os.lstat(home).st_mode)
            except OSError:
                home_ok = False
            if not home_ok:
                result["not_copied"].append([name, "", "home"])
                continue
            result["students"].append(name)
            index["students"].append(name)
            counts = result["per_student"][name] = {"files": 0, "sent": 0}
            if known is None:
                result["sent"] += 1  # the student's folder here is made
                known = {}
            known_files, known_folders = known.get("f", {}), set(known.get("d", []))
            work = os.path.join(home, b"DOSWORK")
            try:
                mode = os.lstat(work).st_mode
            except FileNotFoundError:
                continue
            except OSError:
                mode = 0
            if not stat.S_ISDIR(mode):
                result["not_copied"].append([name, "", "work"])
                continue
            # fwalk holds each folder open: a folder swapped for a link while it
            # is read is not followed.
            for folder_path, dirs, files, folder_fd in os.fwalk(work, follow_symlinks=False):
                inside = folder_path[len(work) + 1:]
                dirs.sort()
                for leaf in sorted(dirs + files):
                    path = os.path.join(inside, leaf)
                    key = path.hex()
                    shown = name + "/" + readable(path)
                    try:
                        info = os.stat(leaf, dir_fd=folder_fd, follow_symlinks=False)
                    except OSError:
                        continue  # gone meanwhile
                    if stat.S_ISDIR(info.st_mode):
                        if key not in known_folders:
                            index["entries"].append([name, key, "d", 0, 0, 0, None])
                            result["sent"] += 1
                        continue
                    if not stat.S_ISREG(info.st_mode):
                        why = "link" if stat.S_ISLNK(info.st_mode) else "special"
                        result["not_copied"].append([name, readable(path), why])
                        continue
                    if known_files.get(key) == [info.st_size, info.st_mtime_ns, info.st_ctime_ns]:
                        counts["files"] += 1
                        continue
                    outcome = read_file(packer, folder_fd, leaf, clock)
                    if outcome[0] == "gone":
                        continue
                    if outcome[0] == "changing":
                        counts["files"] += 1
                        result["changing"].append(shown)
                        continue
                    if outcome[0] != "ok":
                        result["not_copied"].append([name, readable(path), outcome[0]])
                        continue
                    _, member, got, fresh = outcome
                    counts["files"] += 1
                    counts["sent"] += 1
                    result["sent"] += 1
                    index["entries"].append([name, key, "f", got.st_size, got.st_mtime_ns,
                                             0 if fresh else got.st_ctime_ns, member])
        result["files"] = sum(c["files"] for c in result["per_student"].values())
        if result["sent"]:
            result["archive"] = packer.close(index)
        else:
            packer.abandon()
    except BaseException:
        packer.abandon()
        raise
    return result


# The teacher's side, in collect_receive, named here too for those that import it from here.
from ansible_collections.schoollab.loader_room.plugins.module_utils.collect_receive import (  # noqa: E402,F401
    FORMAT, NO_DEST, NO_ROOM, STATE, VERSIONS, assign_names, have, now_label, outcome, prepare, save_state,
    start, unpack)
