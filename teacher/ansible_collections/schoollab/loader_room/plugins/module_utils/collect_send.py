"""Collect on a student's computer: finds what the teacher's side has not
got and packs it into one archive, streamed, each file checked unchanged
while it was read.

Nothing in a student's DOSWORK is trusted. The walk is iterative (a tree of
any depth), and every open is made from the open folder above it, never
from a whole path: folders O_DIRECTORY, everything O_NOFOLLOW and
O_NONBLOCK, each followed by an fstat that must show what the listing saw.
A pipe, device, socket or link is named and never read or waited on. Only
the data of a sparse file is read and sent; a file or a student over the
size limits is named, not sent. A run that cannot finish (no room on this
computer's disk, past its deadline) leaves no archive behind.

Every name is carried as the hex of its bytes, whatever they are. Pure
Python, no third-party import: it runs on Debian 12's python3 (3.11) and
13's (3.13).
"""
import errno
import io
import json
import os
import stat
import tarfile
import time

from ansible_collections.schoollab.loader_room.plugins.module_utils.files import create_exclusive, readable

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
FORMAT = 3  # of index.json
MAX_FILE_BYTES = 50 << 20  # the room file's collect_max_file_mb
MAX_STUDENT_BYTES = 200 << 20  # the room file's collect_max_student_mb
# Room left free on this computer's disk: a full disk stops its desktop.
RESERVE_BYTES = 100 << 20
RESERVE_SHARE = 0.05
MEMBER_OVERHEAD = 3 * 512  # a member's headers and padding in the archive
# A file of many small pieces of data is sent as one piece past this many:
# the index stays small whatever a student makes.
MAX_EXTENTS = 1024
SMALL_HOLE = 64 << 10  # holes smaller than this are sent as zeros
# Folders held open at once on the way down; the ones above are opened again,
# checked, when the walk comes back to them.
OPEN_FOLDERS = 64

FOLDER_FLAGS = os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC
FILE_FLAGS = os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC


class Stop(Exception):
    """What stops the collect on this whole computer: reason is a key
    ("no_space_student", "timeout"), the message says it in words."""

    def __init__(self, reason, message):
        super().__init__(message)
        self.reason = reason


def _kind(mode):
    """What the listing saw, by the key a not-copied entry is named with."""
    if stat.S_ISDIR(mode):
        return "d"
    if stat.S_ISREG(mode):
        return "f"
    if stat.S_ISLNK(mode):
        return "link"
    if stat.S_ISFIFO(mode):
        return "fifo"
    if stat.S_ISSOCK(mode):
        return "socket"
    return "device"


def _deadline_passed(deadline):
    if deadline is not None and time.monotonic() > deadline:
        raise Stop("timeout", "the collect on this computer took longer than its limit (step_timeout) "
                              "and was stopped; nothing was kept of it there")


def extents(fd, size):
    """The data of a file as [[offset, length], ...]: its holes left out
    (SEEK_DATA/SEEK_HOLE); where the file system cannot tell, all of it."""
    found, offset = [], 0
    while offset < size:
        try:
            start = os.lseek(fd, offset, os.SEEK_DATA)
        except OSError as error:
            if error.errno == errno.ENXIO:  # no data past offset
                break
            return [[0, size]]
        if start >= size:
            break
        end = min(os.lseek(fd, start, os.SEEK_HOLE), size)
        if found and start - (found[-1][0] + found[-1][1]) < SMALL_HOLE:
            found[-1][1] = end - found[-1][0]
        else:
            found.append([start, end - start])
        offset = end
        if len(found) > MAX_EXTENTS:
            return [[found[0][0], size - found[0][0]]]
    return found


class _Window:
    """The data of fd's extents, one after another, for tarfile, which wants
    every byte it asks for: a file cut short is padded with zeros (the
    archive's header is already written) and marked torn."""

    def __init__(self, fd, pieces, deadline=None):
        self.fd, self.pieces, self.deadline, self.torn = fd, [list(p) for p in pieces], deadline, False
        self.left = sum(length for _, length in pieces)

    def read(self, wanted=CHUNK):
        _deadline_passed(self.deadline)
        wanted = min(wanted, self.left)
        out = bytearray()
        while len(out) < wanted:
            offset, length = self.pieces[0]
            step = min(wanted - len(out), length)
            try:
                data = b"" if self.torn else os.pread(self.fd, step, offset)
            except OSError:
                data = b""
            if not data:
                self.torn = True
                data = bytes(step)
            out += data
            self.pieces[0] = [offset + len(data), length - len(data)]
            if self.pieces[0][1] == 0:
                self.pieces.pop(0)
        self.left -= len(out)
        return bytes(out)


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


def _free_space(folder_fd):
    """(bytes free for this user, bytes to keep free) on the folder's disk."""
    info = os.statvfs(folder_fd)
    return info.f_bavail * info.f_frsize, min(RESERVE_BYTES, int(info.f_blocks * info.f_frsize * RESERVE_SHARE))


class Packer:
    """The archive, made when the first thing to send is found; each write
    checked first against the room left on this computer's disk."""

    def __init__(self, folder, reader_uid, deadline=None):
        self.folder, self.reader_uid, self.deadline = folder, reader_uid, deadline
        self.path, self.name, self.folder_fd, self.tar, self.out, self.members = "", "", None, None, None, 0

    def _open(self):
        self.folder_fd = os.open(self.folder, FOLDER_FLAGS)
        fd, self.name = create_exclusive(self.folder_fd, "", ARCHIVE_SUFFIX, 0o600)
        self.path = os.path.join(self.folder, self.name)
        if self.reader_uid is not None:
            os.fchown(fd, self.reader_uid, -1)  # fetched by the ssh user
        self.out = os.fdopen(fd, "wb")
        self.tar = tarfile.open(fileobj=self.out, mode="w|", format=tarfile.PAX_FORMAT)
        self.tar.copybufsize = CHUNK

    def _room_for(self, size):
        free, reserve = _free_space(self.folder_fd)
        if size + reserve > free:
            mb = 1 << 20
            raise Stop("no_space_student",
                       f"not enough free space on this computer's disk for the students' work: "
                       f"{(size + reserve + mb - 1) // mb} MB needed in {self.folder} "
                       f"(of it {reserve // mb} MB kept free), {free // mb} MB free")

    def _write(self, member, source):
        try:
            self.tar.addfile(member, source)
        except OSError as error:
            if error.errno in (errno.ENOSPC, errno.EDQUOT):
                raise Stop("no_space_student",
                           f"not enough free space on this computer's disk for the students' work "
                           f"in {self.folder}: {error.strerror}") from None
            raise

    def add(self, fd, pieces):
        """Streams the data of fd's pieces [[offset, length]] in; returns
        (member name, torn)."""
        if self.tar is None:
            self._open()
        member = tarfile.TarInfo(str(self.members))
        member.size = sum(length for _, length in pieces)
        self._room_for(member.size + MEMBER_OVERHEAD)
        self.members += 1
        window = _Window(fd, pieces, self.deadline)
        self._write(member, window)
        return member.name, window.torn

    def close(self, index):
        if self.tar is None:
            self._open()
        data = json.dumps(index).encode()
        self._room_for(len(data) + MEMBER_OVERHEAD + tarfile.RECORDSIZE)
        member = tarfile.TarInfo("index.json")
        member.size = len(data)
        self._write(member, io.BytesIO(data))
        try:
            self.tar.close()
            self.out.close()
        except OSError as error:
            if error.errno in (errno.ENOSPC, errno.EDQUOT):
                raise Stop("no_space_student", f"not enough free space on this computer's disk for the "
                                               f"students' work in {self.folder}: {error.strerror}") from None
            raise
        os.close(self.folder_fd)
        self.folder_fd = None
        return self.path

    def abandon(self):
        """The archive removed, whatever state it is in."""
        if self.out is not None:
            try:
                self.tar.close()
            except (OSError, ValueError):
                pass
            try:
                self.out.close()
            except OSError:
                pass
            self.out = None
        if self.folder_fd is not None:
            try:
                os.unlink(self.name, dir_fd=self.folder_fd)
            except FileNotFoundError:
                pass
            finally:
                os.close(self.folder_fd)
                self.folder_fd = None


def _open_checked(folder_fd, leaf, flags, listed):
    """(fd, None), or (None, why): leaf opened from its folder, without
    following a link or waiting, and found to be what the listing saw."""
    try:
        fd = os.open(leaf, flags, dir_fd=folder_fd)
    except OSError as error:
        if error.errno == errno.ENOENT:
            return None, "gone"
        if error.errno in (errno.ELOOP, errno.ENOTDIR, errno.ENXIO):
            # Something else there now (a link, a pipe, a socket): which, told by lstat alone.
            try:
                now = os.stat(leaf, dir_fd=folder_fd, follow_symlinks=False)
            except OSError:
                return None, "gone"
            return None, "link_swapped" if stat.S_ISLNK(now.st_mode) else "type_changed"
        return None, "unreadable"
    try:
        info = os.fstat(fd)
    except OSError:
        os.close(fd)
        return None, "unreadable"
    if stat.S_IFMT(info.st_mode) != stat.S_IFMT(listed.st_mode):
        os.close(fd)
        return None, "type_changed"
    if (info.st_dev, info.st_ino) != (listed.st_dev, listed.st_ino):
        os.close(fd)
        return None, "changed"
    return fd, None


def read_file(packer, folder_fd, leaf, listed, limits, clock=time.time_ns):
    """One file of DOSWORK into the archive, as it stands. limits: (bytes a
    file may send, bytes this student may still send). Returns
    ("ok", member, info, fresh, pieces), ("changing",), ("gone",) or
    (why, size) for a file not copied."""
    for _ in range(ATTEMPTS):
        fd, why = _open_checked(folder_fd, leaf, FILE_FLAGS, listed)
        if why == "changed":  # saved anew (a new file renamed over it): listed again
            try:
                again = os.stat(leaf, dir_fd=folder_fd, follow_symlinks=False)
            except OSError:
                return ("gone",)
            if not stat.S_ISREG(again.st_mode):
                return (_kind(again.st_mode), again.st_size)
            listed = again
            continue
        if fd is None:
            return ("gone",) if why == "gone" else (why, listed.st_size)
        try:
            before = os.fstat(fd)
            pieces = extents(fd, before.st_size)
            data = sum(length for _, length in pieces)
            if data > limits[0]:
                return ("too_big", data)
            if data > limits[1]:
                return ("student_limit", data)
            started = clock()
            member, torn = packer.add(fd, pieces)
            after = os.fstat(fd)
            # More data than the size read at first: it grew meanwhile.
            grew = after.st_size == before.st_size and os.pread(fd, 1, before.st_size) != b""
        except OSError:
            return ("unreadable", listed.st_size)
        finally:
            os.close(fd)
        if not torn and not grew and _same(before, after):
            return ("ok", member, after, after.st_ctime_ns >= started - FRESH_NS, pieces)
    return ("changing",)


class _Frame:
    """A folder of the walk: its descriptor (None while closed), its raw
    path inside DOSWORK, what it was when opened, and its subfolders still
    to visit."""
    __slots__ = ("fd", "parts", "ident", "pending")

    def __init__(self, fd, parts, ident, pending):
        self.fd, self.parts, self.ident, self.pending = fd, parts, ident, pending


class _Walk:
    """One student's DOSWORK, depth first, without recursion: a tree of any
    depth is walked with OPEN_FOLDERS descriptors at most."""

    def __init__(self, work_fd, on_folder_trouble):
        info = os.fstat(work_fd)
        self.stack = [_Frame(work_fd, (), (info.st_dev, info.st_ino), None)]
        self.trouble = on_folder_trouble

    def _reopen(self, index):
        """The folder at stack[index] opened again from the nearest one open
        above it, each step checked to be the folder it was."""
        start = index
        while self.stack[start].fd is None:
            start -= 1
        for depth in range(start + 1, index + 1):
            frame, above = self.stack[depth], self.stack[depth - 1]
            try:
                fd = os.open(frame.parts[-1], FOLDER_FLAGS, dir_fd=above.fd)
            except OSError:
                return False
            info = os.fstat(fd)
            if (info.st_dev, info.st_ino) != frame.ident:
                os.close(fd)
                return False
            frame.fd = fd
        return True

    def folders(self):
        """Yields (folder fd, raw path parts, is new) for DOSWORK and every
        folder in it; the caller sets the frame's subfolders (pending) from
        its listing before asking for the next."""
        yield self.stack[0]
        while len(self.stack) > 0:
            top = self.stack[-1]
            if not top.pending:
                if top.fd is not None and len(self.stack) > 1:
                    os.close(top.fd)
                self.stack.pop()
                continue
            name, listed = top.pending.pop()
            if top.fd is None and not self._reopen(len(self.stack) - 1):
                for name, _ in [(name, listed), *top.pending]:
                    self.trouble(top.parts + (name,), "changed")
                top.pending = []
                continue
            fd, why = _open_checked(top.fd, name, FOLDER_FLAGS, listed)
            if fd is None:
                if why != "gone":
                    self.trouble(top.parts + (name,), why)
                continue
            frame = _Frame(fd, top.parts + (name,), (listed.st_dev, listed.st_ino), None)
            self.stack.append(frame)
            far = len(self.stack) - OPEN_FOLDERS - 1
            if far >= 1 and self.stack[far].fd is not None:
                os.close(self.stack[far].fd)
                self.stack[far].fd = None
            yield frame

    def close(self):
        for frame in self.stack[1:]:
            if frame.fd is not None:
                os.close(frame.fd)
        self.stack = []


def _listing(fd):
    """[(raw name, lstat)] of a folder, sorted; what vanished meanwhile left out."""
    found = []
    for name in sorted(os.fsencode(name) for name in os.listdir(fd)):
        try:
            found.append((name, os.stat(name, dir_fd=fd, follow_symlinks=False)))
        except OSError:
            pass
    return found


def _open_work(home):
    """(fd of the student's DOSWORK or None, why not: "home", "work", or None
    when there is none)."""
    try:
        home_fd = os.open(home, FOLDER_FLAGS)
    except OSError:
        return None, "home"
    try:
        return os.open(b"DOSWORK", FOLDER_FLAGS, dir_fd=home_fd), None
    except FileNotFoundError:
        return None, None
    except OSError:
        return None, "work"
    finally:
        os.close(home_fd)


def pack(students, have, folder=ARCHIVES, reader_uid=None, clock=time.time_ns,
         max_file_bytes=MAX_FILE_BYTES, max_student_bytes=MAX_STUDENT_BYTES, deadline=None):
    """What the teacher's side has not got, packed. students: [{name, home}];
    have: {student: {"f": {hex: [size, mtime_ns, ctime_ns]}, "d": [hex]}};
    deadline: time.monotonic() past which the collect here stops.

    Returns {students, files, per_student, not_copied, changing, sent,
    archive} (not "skipped": Ansible takes that key of a result for its own):
    sent is how many changes the archive carries (files and folders new or
    changed, those gone since); with none, no archive is made (archive "").
    not_copied: [[student, path as read, why]]. Raises Stop when this
    computer cannot go on; no archive is left then, nor on any error."""
    packer = Packer(folder, reader_uid, deadline)
    index = {"format": FORMAT, "students": {}, "entries": []}
    result = {"students": [], "files": 0, "per_student": {}, "not_copied": [], "changing": [],
              "sent": 0, "archive": ""}
    try:
        for student in students:
            _pack_student(student, have.get(student["name"]), packer, index, result, clock,
                          max_file_bytes, max_student_bytes, deadline)
        result["files"] = sum(c["files"] for c in result["per_student"].values())
        if result["sent"]:
            result["archive"] = packer.close(index)
        else:
            packer.abandon()
    except BaseException:
        packer.abandon()
        raise
    return result


def _pack_student(student, known, packer, index, result, clock, max_file_bytes, max_student_bytes,
                  deadline):
    name = student["name"]
    work_fd, why = _open_work(os.fsencode(student["home"]))
    if why == "home":
        result["not_copied"].append([name, "", why])
        return
    result["students"].append(name)
    record = index["students"][name] = {"not_copied": [], "seen": []}
    counts = result["per_student"][name] = {"files": 0, "sent": 0}
    if known is None:
        result["sent"] += 1  # the student's folder there is made
        known = {}
    if why == "work":  # a link, a pipe, a file: never followed nor read
        result["not_copied"].append([name, "", why])
        return
    if work_fd is None:
        result["sent"] += bool(known.get("f") or known.get("d"))  # DOSWORK gone since
        return
    known_files, known_folders = known.get("f", {}), set(known.get("d", []))
    present = set()
    budget = [max_student_bytes]

    def not_copied(parts, why, size=0):
        path = b"/".join(parts)
        record["not_copied"].append({"key": path.hex(), "reason": why, "size": size})
        record["seen"].append(path.hex())
        result["not_copied"].append([name, readable(path), why])

    walk = _Walk(work_fd, not_copied)
    try:
        for frame in walk.folders():
            key = b"/".join(frame.parts).hex()
            if frame.parts:
                present.add(key)
                if key not in known_folders:
                    index["entries"].append({"student": name, "key": key, "kind": "d"})
                    result["sent"] += 1
            listing = _listing(frame.fd)
            if frame.parts and not listing:
                record["seen"].append(key)  # an empty folder, there all the same
            frame.pending = []
            for leaf, listed in listing:
                _deadline_passed(deadline)
                parts = frame.parts + (leaf,)
                kind = _kind(listed.st_mode)
                if kind == "d":
                    frame.pending.append((leaf, listed))
                    continue
                if kind != "f":
                    not_copied(parts, kind, listed.st_size)
                    continue
                key = b"/".join(parts).hex()
                if known_files.get(key) == [listed.st_size, listed.st_mtime_ns, listed.st_ctime_ns]:
                    present.add(key)
                    record["seen"].append(key)
                    counts["files"] += 1
                    continue
                outcome = read_file(packer, frame.fd, leaf, listed, (max_file_bytes, budget[0]), clock)
                if outcome[0] == "gone":
                    continue
                if outcome[0] == "changing":
                    counts["files"] += 1
                    record["not_copied"].append({"key": key, "reason": "changed", "size": listed.st_size})
                    record["seen"].append(key)
                    result["changing"].append(name + "/" + readable(b"/".join(parts)))
                    continue
                if outcome[0] != "ok":
                    not_copied(parts, *outcome)
                    continue
                _, member, got, fresh, pieces = outcome
                present.add(key)
                record["seen"].append(key)
                budget[0] -= sum(length for _, length in pieces)
                counts["files"] += 1
                counts["sent"] += 1
                result["sent"] += 1
                entry = {"student": name, "key": key, "kind": "f", "size": got.st_size,
                         "mtime": got.st_mtime_ns, "ctime": 0 if fresh else got.st_ctime_ns, "member": member}
                if pieces != ([[0, got.st_size]] if got.st_size else []):
                    entry["extents"] = pieces
                index["entries"].append(entry)
            frame.pending.reverse()  # taken from the end: in the order of their names
    finally:
        walk.close()
        os.close(work_fd)
    # What the teacher's side had that is here no more: the new picture lacks it.
    result["sent"] += len((set(known_files) | known_folders) - present -
                          {item["key"] for item in record["not_copied"]})
