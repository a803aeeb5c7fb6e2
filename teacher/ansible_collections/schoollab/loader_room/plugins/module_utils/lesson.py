"""The lesson as the collect folder keeps it, read for the teacher's questions:
the work at a collect, what changed between two, a task's state per student,
and the folder's size. Reads DIR only (the pictures under DIR/Сборы, the
records under DIR/.loader-collect); removes only when forget() is told to.
Pure Python, no Ansible: loader-room and a desktop window both use it.
"""
import json
import os
import re
import stat
import subprocess
import unicodedata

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
def _walk(top, skip=()):
    """(dev, ino, nlink, bytes on disk) of every file and folder under top
    (but the folders in skip and what they hold), never following a link."""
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
                    yield info.st_dev, info.st_ino, 1, info.st_blocks * 512
                else:
                    yield info.st_dev, info.st_ino, info.st_nlink, info.st_blocks * 512


def sizes(folder):
    """(bytes the whole folder takes, counting a hard-linked file once,
    {label: bytes removing that collect alone would free}). One walk of the
    folder: a file is freed where all its links are in what is removed."""
    sizes_of, links_of, counts = {}, {}, {}
    collects_state = os.path.join(folder, STATE, "collects")
    skip = {os.path.join(folder, COLLECTS), collects_state}
    for dev, ino, nlink, size in _walk(folder, skip):
        sizes_of[(dev, ino)] = size
    all_labels = labels(folder)
    for label in all_labels:
        count = counts[label] = {}
        for place in _collect_places(folder, label):
            for dev, ino, nlink, size in _stat_self(place) + list(_walk(place)):
                key = (dev, ino)
                sizes_of[key], links_of[key] = size, nlink
                count[key] = count.get(key, 0) + 1
    for place in skip:
        for dev, ino, _n, size in _stat_self(place):
            sizes_of[(dev, ino)] = size
    total = sum(sizes_of.values())
    return total, {label: sum(sizes_of[key] for key, links in counts[label].items() if links >= links_of[key])
                   for label in all_labels}


def freed(folder, chosen):
    """What removing the collects chosen together would free: only their own
    trees are walked (a file's link count says whether others hold it)."""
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
