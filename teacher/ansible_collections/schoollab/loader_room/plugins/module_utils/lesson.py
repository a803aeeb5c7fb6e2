"""The lesson as the collect folder keeps it, read for the teacher's questions:
the work at a collect, what changed between two, a task's state per student,
and the folder's size. Reads DIR (the pictures under DIR/Сборы, the
records under DIR/.loader-collect); writes there only the figure of what a
collect's pictures take, where that collect has none yet, and never a copy;
removes only when forget() is told to.
Pure Python, no Ansible: loader-room and a desktop window both use it.
"""
import array
import base64
import json
import os
import re
import secrets
import stat
import subprocess
import sys
import unicodedata
from collections import Counter

COLLECTS = "Сборы"
STATE = ".loader-collect"
LABEL = re.compile(r"^\d{4}-\d\d-\d\d \d\d-\d\d-\d\d$")


# ---- names, shown safely ----
_NAMED = {"\n": "\\n", "\r": "\\r", "\t": "\\t", "\x1b": "\\e", "\\": "\\\\"}


def shown(name):
    """A name as a terminal may print it: control characters (an escape code,
    a newline), invisible format marks (a right-to-left override) and bytes
    that were not text become escapes; a backslash is doubled, so that an
    escape cannot be faked by a name."""
    name = str(name)
    if name.isprintable() and "\\" not in name:
        return name  # the common case, at once
    out = []
    for c in name:
        code = ord(c)
        if c in _NAMED:
            out.append(_NAMED[c])
        elif 0xDC80 <= code <= 0xDCFF:  # a byte os.fsdecode could not decode
            out.append("\\x%02x" % (code - 0xDC00))
        elif unicodedata.category(c) in ("Cc", "Cf", "Cs", "Zl", "Zp"):
            out.append("\\x%02x" % code if code < 0x100 else "\\u%04x" % code)
        else:
            out.append(c)
    return "".join(out)


# ---- collects and their records ----
def labels(folder):
    """Every collect's label, oldest first."""
    found = set()
    for place in (os.path.join(folder, STATE, "collects"), os.path.join(folder, COLLECTS)):
        try:
            found.update(name for name in os.listdir(place) if LABEL.match(name))
        except OSError:
            pass
    return sorted(found)


def find_label(all_labels, text):
    """The label a teacher means: the label itself, its day and time as
    "17.12.2026 10:45" or "2026-12-17 10:45", or a day alone (that day's last
    collect). None when no collect fits."""
    text = " ".join(text.split())
    day = re.match(r"^(\d\d)\.(\d\d)\.(\d{4})(.*)$", text)
    if day:
        text = f"{day.group(3)}-{day.group(2)}-{day.group(1)}{day.group(4)}"
    text = text.replace(":", "-")
    fitting = [label for label in all_labels if label.startswith(text)]
    return fitting[-1] if fitting else None


def record(folder, label, computer):
    try:
        with open(os.path.join(folder, STATE, "collects", label, computer + ".json"), encoding="utf-8") as f:
            found = json.load(f)
    except (OSError, ValueError):
        return None
    return found if isinstance(found, dict) else None


def records(folder, label):
    """{computer: record} of one collect, reached or not."""
    place = os.path.join(folder, STATE, "collects", label)
    found = {}
    try:
        names = sorted(os.listdir(place))
    except OSError:
        return found
    for name in names:
        if name.endswith(".json"):
            one = record(folder, label, name[:-5])
            if one is not None:
                found[name[:-5]] = one
    return found


def files_of(one, student):
    """{path: {size, sha256, mtime}} of a student in a computer's record."""
    entry = (one.get("students") or {}).get(student) or {}
    files = entry.get("files") or {}
    return files if isinstance(files, dict) else {}


def newest_labels(folder):
    """{(computer, student): label of the student's newest picture}: where each
    per-student link DIR/<computer>/<student> points, and for a computer whose
    links are missing, its newest record that reached it."""
    found = {}
    all_labels = labels(folder)
    for computer in _entries(folder):
        if computer in (COLLECTS, STATE):
            continue
        for student in _entries(os.path.join(folder, computer)):
            target = _link_label(os.path.join(folder, computer, student))
            if target is not None:
                found[(computer, student)] = target
    # Only a computer without links needs its records read.
    seen = {computer for computer, _student in found}
    for label in reversed(all_labels):
        for name in _entries(os.path.join(folder, STATE, "collects", label)):
            computer = name[:-5]
            if not name.endswith(".json") or computer in seen:
                continue
            one = record(folder, label, computer)
            if one is None or not one.get("reached"):
                continue
            seen.add(computer)
            for student in one.get("students") or {}:
                found.setdefault((computer, student), label)
    return found


def protected(folder):
    """The labels some per-student link points at: never forgotten."""
    found = set()
    for computer in _entries(folder):
        if computer in (COLLECTS, STATE):
            continue
        for student in _entries(os.path.join(folder, computer)):
            target = _link_label(os.path.join(folder, computer, student))
            if target is not None:
                found.add(target)
    return found


def _entries(place):
    try:
        return sorted(os.listdir(place))
    except OSError:
        return []


def _link_label(path):
    try:
        target = os.readlink(path)
    except OSError:
        return None
    parts = target.split("/")
    # "../Сборы/<label>/<computer>/<student>"
    if len(parts) >= 3 and parts[-4:-3] == [COLLECTS] and LABEL.match(parts[-3]):
        return parts[-3]
    return None


# ---- the questions ----
def work(folder, at=None, computer=None, student=None):
    """The work at a collect: [(computer, student, label, {path: info})],
    sorted. at None: each student's newest picture. A computer the collect did
    not reach gives (computer, None, label, None) with its record's reason."""
    rows = []
    if at is None:
        by_label = {}
        for (c, s), label in newest_labels(folder).items():
            if (computer is None or c == computer) and (student is None or s == student):
                by_label.setdefault(label, []).append((c, s))
        for label, pairs in by_label.items():
            cache = {}
            for c, s in pairs:
                if c not in cache:
                    cache[c] = record(folder, label, c) or {}
                rows.append((c, s, label, files_of(cache[c], s)))
    else:
        for c, one in records(folder, at).items():
            if computer is not None and c != computer:
                continue
            if not one.get("reached"):
                if student is None:
                    rows.append((c, None, at, one))
                continue
            for s in one.get("students") or {}:
                if student is None or s == student:
                    rows.append((c, s, at, files_of(one, s)))
    return sorted(rows, key=lambda row: (row[0], row[1] or ""))


def changes(before, after):
    """What changed in one student's files between two pictures ({path:
    info} each, None where there was no picture): [(kind, path, old path)],
    kind one of new, changed, deleted, renamed. A renamed file is a deleted
    one whose size and SHA-256 a new one has."""
    before, after = before or {}, after or {}
    gone = {path: info for path, info in before.items() if path not in after}
    came = {path: info for path, info in after.items() if path not in before}
    result = []
    by_content = {}
    for path, info in sorted(gone.items()):
        by_content.setdefault(_content(info), []).append(path)
    for path, info in sorted(came.items()):
        old = by_content.get(_content(info))
        if old:
            result.append(("renamed", path, old.pop(0)))
            del gone[result[-1][2]]
        else:
            result.append(("new", path, None))
    for path in sorted(set(before) & set(after)):
        if _content(before[path]) != _content(after[path]):
            result.append(("changed", path, None))
    result += [("deleted", path, None) for path in sorted(gone)]
    order = {"new": 0, "changed": 1, "renamed": 2, "deleted": 3}
    return sorted(result, key=lambda entry: (order[entry[0]], entry[1]))


def _content(info):
    return (info.get("size"), info.get("sha256"))


def compare(folder, first, second, computer=None, student=None):
    """Between two collects, per student: [(computer, student, status,
    changes)], status "both", "only_first", "only_second", or
    "not_reached_first"/"not_reached_second" (the computer was not reached at
    that collect: nothing is said about its students' files)."""
    one, two = records(folder, first), records(folder, second)
    rows = []
    for c in sorted(set(one) | set(two)):
        if computer is not None and c != computer:
            continue
        a, b = one.get(c), two.get(c)
        reached_a, reached_b = bool(a and a.get("reached")), bool(b and b.get("reached"))
        students = set((a or {}).get("students") or {}) | set((b or {}).get("students") or {})
        if not reached_a or not reached_b:
            status = "not_reached_first" if not reached_a else "not_reached_second"
            if student is None or student in students:
                rows.append((c, student, status, []))
            continue
        for s in sorted(students):
            if student is not None and s != student:
                continue
            in_a, in_b = s in (a.get("students") or {}), s in (b.get("students") or {})
            status = "both" if in_a and in_b else "only_first" if in_a else "only_second"
            rows.append((c, s, status, changes(files_of(a, s) if in_a else None,
                                               files_of(b, s) if in_b else None)))
    return rows


# ---- hand-outs ----
def handouts(folder):
    """[(label, name, folder of that hand-out)], oldest first."""
    place = os.path.join(folder, STATE, "handouts")
    found = []
    for entry in _entries(place):
        label, _, name = entry.partition(" ")
        label2, _, name = name.partition(" ")
        label = f"{label} {label2}"
        if LABEL.match(label) and name:
            found.append((label, name, os.path.join(place, entry)))
    return sorted(found)


def find_handout(folder, name):
    """The newest hand-out of a task by its name (DOS names: case does not
    count): (record, the handed-out file's path) or None."""
    fitting = [h for h in handouts(folder) if h[1].upper() == name.upper()]
    for label, handed, place in reversed(fitting):
        try:
            with open(os.path.join(place, "record.json"), encoding="utf-8") as f:
                one = json.load(f)
        except (OSError, ValueError):
            continue
        if isinstance(one, dict):
            one.setdefault("label", label)
            one.setdefault("name", handed)
            return one, os.path.join(place, handed)
    return None


def sha256_of(path):
    import hashlib
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        while chunk := f.read(1 << 20):
            digest.update(chunk)
    return digest.hexdigest()


def task_states(folder, handout, handed_file, at):
    """A task per student at a collect: [(computer, student, state, served)].
    state: "changed", "as_handed_out", "no_file", or "not_reached" (the
    collect did not reach the computer); served: what the hand-out did for
    that student ("served", "kept_own", {"not_served": reason}, or None where
    the hand-out did not name them)."""
    digest = sha256_of(handed_file)
    name = handout.get("name", "")
    collected = records(folder, at) if at else {}
    handed = handout.get("computers") or {}
    rows = []
    for c in sorted(set(handed) | set(collected)):
        one = collected.get(c)
        served = (handed.get(c) or {}).get("students") or {}
        if not one or not one.get("reached"):
            for s in sorted(served) or [None]:
                rows.append((c, s, "not_reached", served.get(s)))
            continue
        for s in sorted(set(served) | set(one.get("students") or {})):
            files = files_of(one, s)
            info = files.get(name)
            if info is None:  # DOS shows names in capitals whatever the case kept
                info = next((v for k, v in files.items() if k.upper() == name.upper()), None)
            state = "no_file" if info is None else \
                "as_handed_out" if info.get("sha256") == digest else "changed"
            rows.append((c, s, state, served.get(s)))
    return rows


# ---- the folder's size ----
def _walk(top, skip=(), folder_links=1):
    """(dev, ino, nlink, bytes on disk) of every file and folder under top
    (but the folders in skip and what they hold), never following a link;
    a folder's nlink given as folder_links."""
    stack = [top]
    while stack:
        place = stack.pop()
        try:
            entries = os.scandir(place)
        except OSError:
            continue
        with entries:
            for entry in entries:
                try:
                    info = entry.stat(follow_symlinks=False)
                except OSError:
                    continue
                if stat.S_ISDIR(info.st_mode):
                    if entry.path in skip:
                        continue
                    stack.append(entry.path)
                    # A folder's links are its own entries: it goes with its tree.
                    yield info.st_dev, info.st_ino, folder_links, info.st_blocks * 512
                else:
                    yield info.st_dev, info.st_ino, info.st_nlink, info.st_blocks * 512


FIGURES = ".sizes"  # DIR/.loader-collect/collects/<label>/<computer><this>: what its pictures take
FIGURES_FORMAT = 1


def _packed(numbers):
    """Whole numbers as 8-byte little-endian words in base64: a figure of
    thousands of files read back at C speed."""
    words = array.array("q", numbers)
    if sys.byteorder != "little":
        words.byteswap()
    return base64.b64encode(words.tobytes()).decode("ascii")


def _unpacked(text):
    words = array.array("q")
    words.frombytes(base64.b64decode(text, validate=True))
    if sys.byteorder != "little":
        words.byteswap()
    return words


class _Picture:
    """What one computer's pictures at one collect take: the bytes of their
    folders (a folder is in one picture only), and each file's inode and
    bytes on disk (an unchanged file is a link to the same inode as in the
    picture before). identity: [label, the picture folder's inode, its
    ctime]."""

    def __init__(self, identity, folders, files):
        self.label, self.identity = identity[0], identity
        self.folders, self.files = folders, files  # bytes; {inode: bytes}

    @classmethod
    def walked(cls, label, place, info):
        folders, files = info.st_blocks * 512, {}
        for _dev, ino, nlink, size in _walk(place, folder_links=0):
            if nlink == 0:
                folders += size
            else:
                files[ino] = size
        return cls([label, info.st_ino, info.st_ctime_ns], folders, files)


def _write_figures(folder, computer, picture, previous):
    """<computer>.sizes beside the collect's record: the picture's folders'
    bytes, its files by inode and bytes on disk, and what differs from the
    computer's picture before (previous, a _Picture or None): the inodes
    new here and those no longer here, so that a question on a year of
    collects reads a few changes, not every file again. The picture
    folder's inode and ctime say whether the figure is still its own (any
    entry added to it or taken from it moves its ctime). Written whole or
    not at all; no fsync: a figure lost is only walked again."""
    files = picture.files
    figures = {"format": FIGURES_FORMAT, "folder": picture.identity[1:], "folders": picture.folders,
               "inodes": _packed(files), "bytes": _packed(files.values()), "previous": None}
    if previous is not None:
        born = files.keys() - previous.files.keys()
        figures.update(previous=previous.identity, born=_packed(born),
                       born_bytes=_packed(files[ino] for ino in born),
                       dropped=_packed(previous.files.keys() - files.keys()))
    place = os.open(os.path.join(folder, STATE, "collects", picture.label),
                    os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW)
    try:
        while True:
            temporary = "." + secrets.token_hex(8) + ".part"
            try:
                fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o600, dir_fd=place)
                break
            except FileExistsError:
                continue
        try:
            with os.fdopen(fd, "w", encoding="utf-8") as f:
                json.dump(figures, f)
            os.replace(temporary, computer + FIGURES, src_dir_fd=place, dst_dir_fd=place)
        except BaseException:
            try:
                os.unlink(temporary, dir_fd=place)
            except OSError:
                pass
            raise
    finally:
        os.close(place)


def _read_figures(folder, label, computer, info):
    """The figure of a computer's pictures at a collect as a dict, its
    numbers still packed; None where there is none, or the picture folder
    is no longer the one it was written for."""
    try:
        with open(os.path.join(folder, STATE, "collects", label, computer + FIGURES), "rb") as f:
            figures = json.loads(f.read())
        if figures["format"] != FIGURES_FORMAT or figures["folder"] != [info.st_ino, info.st_ctime_ns] \
                or not isinstance(figures["folders"], int):
            return None
    except (OSError, ValueError, TypeError, KeyError):
        return None
    return figures


def _files_of(figures):
    inodes, sizes_on_disk = _unpacked(figures["inodes"]), _unpacked(figures["bytes"])
    if len(inodes) != len(sizes_on_disk):
        raise ValueError("a figure's lists differ in length")
    return dict(zip(inodes, sizes_on_disk))


def note_sizes(folder, label, computer):
    """What a computer's pictures at a collect take, written once beside its
    record, so that the questions on the folder's size read figures and walk
    no picture. The collect calls it when the pictures are in place."""
    place = os.path.join(folder, COLLECTS, label, computer)
    info = os.lstat(place)
    if not stat.S_ISDIR(info.st_mode):
        return
    previous = None
    for earlier in reversed([one for one in labels(folder) if one < label]):
        try:
            earlier_info = os.lstat(os.path.join(folder, COLLECTS, earlier, computer))
        except OSError:
            continue
        figures = _read_figures(folder, earlier, computer, earlier_info)
        if figures is not None:
            try:
                previous = _Picture([earlier, earlier_info.st_ino, earlier_info.st_ctime_ns],
                                    figures["folders"], _files_of(figures))
            except (ValueError, TypeError, KeyError):
                pass
        break
    _write_figures(folder, computer, _Picture.walked(label, place, info), previous)


class _Account:
    """What the folder takes, link by link, without walking a picture that
    has its figure: the rest of DIR walked (it is small); each collect's own
    folders and records stat-ed; each computer's pictures followed from
    collect to collect, a file held from the collect its inode came into a
    picture of that computer to the last that still has it (a picture
    without a figure, made before the figures were, or changed by hand
    since, walked, and its figure written once the collect is finished). A
    file is freed where every collect that holds it is removed and nothing
    else in DIR links it."""

    def __init__(self, folder, write=True):
        self.folder = folder
        self.labels = labels(folder)
        try:
            self.write = write and os.lstat(folder).st_uid == os.geteuid()  # never a file of another's
        except OSError:
            self.write = False
        self.own = dict.fromkeys(self.labels, 0)  # label: bytes only it holds, files apart
        self.bytes = {}  # a picture's file (inode): bytes on disk
        self.held = []  # (inode, computer, first, end): held by that computer's collects[first:end]
        self.collects = {}  # computer: [label of each of its pictures]
        state = os.path.join(folder, STATE, "collects")
        skip = {os.path.join(folder, COLLECTS), state}
        try:
            dev = os.lstat(os.path.join(folder, COLLECTS)).st_dev
        except OSError:
            dev = None
        rest = {}  # (dev, inode): bytes, a file linked twice counted once
        for place in skip:
            rest.update(((d, ino), size) for d, ino, _n, size in _stat_self(place))
        rest.update(((d, ino), size) for d, ino, _n, size in _walk(folder, skip))
        self.rest_bytes = sum(rest.values())
        self.rest = {ino for d, ino in rest if d == dev}  # linked from elsewhere in DIR: never freed
        running, last, since = {}, {}, {}  # computer: {inode: bytes}, its _Picture, {inode: first}
        for label in self.labels:
            self._collect(label, running, last, since)
        for computer, starts in since.items():
            end = len(self.collects[computer])
            self.held += [(ino, computer, first, end) for ino, first in starts.items()]

    def _collect(self, label, running, last, since):
        top = os.path.join(self.folder, COLLECTS, label)
        self.own[label] += sum(entry[3] for entry in _stat_self(top))
        try:
            entries = sorted(os.scandir(top), key=lambda entry: entry.name)
        except OSError:
            entries = []
        for entry in entries:
            try:
                info = entry.stat(follow_symlinks=False)
            except OSError:
                continue
            if not stat.S_ISDIR(info.st_mode):  # not a computer's pictures: only itself
                self.own[label] += info.st_blocks * 512
                continue
            self._picture(label, entry, info, running, last, since)
        # The records and figures last: a figure written above is in them.
        place = os.path.join(self.folder, STATE, "collects", label)
        self.own[label] += sum(entry[3] for entry in _stat_self(place) + list(_walk(place)))

    def _picture(self, label, entry, info, running, last, since):
        computer = entry.name
        held = running.setdefault(computer, {})
        starts = since.setdefault(computer, {})
        collects = self.collects.setdefault(computer, [])
        before = last.get(computer)
        identity = [label, info.st_ino, info.st_ctime_ns]
        figures = _read_figures(self.folder, label, computer, info)
        born = dropped = None
        if figures is not None:
            try:
                if before is not None and figures.get("previous") == before.identity:
                    # The changes since the picture before: a few inodes, not all.
                    born = dict(zip(_unpacked(figures["born"]), _unpacked(figures["born_bytes"])))
                    dropped = _unpacked(figures["dropped"])
                    picture = _Picture(identity, figures["folders"], None)
                else:
                    picture = _Picture(identity, figures["folders"], _files_of(figures))
            except (ValueError, TypeError, KeyError):
                figures = None
        if figures is None:
            picture = _Picture.walked(label, entry.path, info)
            done = record(self.folder, label, computer)
            if self.write and done is not None and done.get("reached"):  # its pictures are whole
                try:
                    _write_figures(self.folder, computer, picture,
                                   before and _Picture(before.identity, before.folders, dict(held)))
                except OSError:
                    pass
        if born is None:
            files = picture.files
            born = {ino: files[ino] for ino in files.keys() - held.keys()}
            dropped = held.keys() - files.keys()
        position = len(collects)
        for ino in dropped:
            if ino in held:
                del held[ino]
                self.held.append((ino, computer, starts.pop(ino), position))
        for ino, size in born.items():
            if ino not in held:
                held[ino] = size
                starts[ino] = position
        self.bytes.update(born)
        self.own[label] += picture.folders
        collects.append(label)
        last[computer] = _Picture(identity, picture.folders, None)

    def total(self):
        return self.rest_bytes + sum(self.own.values()) + \
            sum(size for ino, size in self.bytes.items() if ino not in self.rest)

    def _freed_files(self, chosen):
        """{inode: bytes} of the files every holder of which is in chosen."""
        kept = {}
        for computer, collects in self.collects.items():
            # next_kept[i]: the first of this computer's collects from i on that is kept.
            following, next_kept = len(collects), [0] * (len(collects) + 1)
            next_kept[-1] = following
            for i in range(len(collects) - 1, -1, -1):
                if collects[i] not in chosen:
                    following = i
                next_kept[i] = following
            kept[computer] = next_kept
        freed, blocked = {}, set(self.rest)
        for ino, computer, first, end in self.held:
            if kept[computer][first] < end:
                blocked.add(ino)
            else:
                freed[ino] = self.bytes[ino]
        return {ino: size for ino, size in freed.items() if ino not in blocked}

    def freed(self, chosen):
        chosen = set(chosen)
        return sum(self.own.get(label, 0) for label in chosen) + sum(self._freed_files(chosen).values())

    def freed_alone(self):
        """{label: what removing that collect alone would free}."""
        intervals = Counter(ino for ino, _c, _f, _e in self.held)
        found = dict(self.own)
        for ino, computer, first, end in self.held:
            if end == first + 1 and intervals[ino] == 1 and ino not in self.rest:
                label = self.collects[computer][first]
                found[label] += self.bytes[ino]
        return found


def sizes(folder):
    """(bytes the whole folder takes, counting a hard-linked file once,
    {label: bytes removing that collect alone would free})."""
    account = _Account(folder)
    return account.total(), account.freed_alone()


def freed(folder, chosen):
    """What removing the collects chosen together would free, from the
    figures each collect wrote."""
    return _Account(folder).freed(chosen)


def freed_by_walk(folder, chosen):
    """The same, every file of the chosen collects stat-ed now (a file's link
    count says whether others hold it): what removing them frees even where
    a file was removed from a picture by hand since its figure was written."""
    sizes_of, links_of, count = {}, {}, {}
    for label in chosen:
        for place in _collect_places(folder, label):
            for dev, ino, nlink, size in _stat_self(place) + list(_walk(place)):
                key = (dev, ino)
                sizes_of[key], links_of[key] = size, nlink
                count[key] = count.get(key, 0) + 1
    return sum(sizes_of[key] for key, links in count.items() if links >= links_of[key])


def _collect_places(folder, label):
    return [os.path.join(folder, COLLECTS, label), os.path.join(folder, STATE, "collects", label)]


def _stat_self(place):
    try:
        info = os.lstat(place)
    except OSError:
        return []
    return [(info.st_dev, info.st_ino, 1, info.st_blocks * 512)]  # a folder: with its tree


def before(folder, date):
    """(the collects older than date, which forget() would remove; those
    kept since a student's newest picture is there). date: "2026-12-17" or
    "17.12.2026"."""
    day = re.match(r"^(\d\d)\.(\d\d)\.(\d{4})$", date.strip())
    date = f"{day.group(3)}-{day.group(2)}-{day.group(1)}" if day else date.strip()
    if not re.match(r"^\d{4}-\d\d-\d\d$", date):
        raise ValueError(date)
    older = [label for label in labels(folder) if label < date]
    keep = protected(folder)
    return [label for label in older if label not in keep], [label for label in older if label in keep]


def forget(folder, chosen):
    """Removes the collects chosen (their pictures and records), never one a
    student's link points at. GNU rm: a student's tree may be deeper than
    Python's recursion goes, and rm follows no link."""
    keep = protected(folder)
    for label in chosen:
        if label in keep or not LABEL.match(label):
            continue
        places = [place for place in _collect_places(folder, label) if os.path.lexists(place)]
        if places:
            # A folder left read-only (0500) is made the owner's to empty; never a
            # file: its inode stands in the collects kept too.
            subprocess.run(["find", "-P", *places, "-type", "d", "!", "-perm", "-u=rwx",
                            "-exec", "chmod", "u+rwx", "{}", "+"], stderr=subprocess.DEVNULL, check=False)
            subprocess.run(["rm", "-rf", "--one-file-system", "--", *places], check=True)
