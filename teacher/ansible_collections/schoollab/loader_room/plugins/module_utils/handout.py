"""Hand-out: a task's file into every student's DOSWORK, the student's alone.

The name is written in code page 866, the letters DOS reads. Every step is
taken from a folder held open, never through a link. The file is written
under a random name made with O_EXCL (beside DOSWORK, in the student's home,
where that is the same file system) and only then given its name, so that a
student's own file of any name is never touched unless overwrite is asked.
One student's trouble (DOSWORK not a folder, a folder named like the task,
a full disk) is that student's, named; the others are served. Pure Python,
no third-party import.
"""
import errno
import os
import stat

from ansible_collections.schoollab.loader_room.plugins.module_utils.files import create_exclusive

BAD = ' "*+,/:;<=>?[\\]|'


def dos_name(name, is_file=True):
    """(the name's code page 866 bytes or None, [reasons as (code, detail)])."""
    reasons = []
    if not is_file:
        reasons.append(("not_a_file", ""))
    try:
        dos = name.encode("cp866")
    except UnicodeError:
        dos = None
        odd = "".join(sorted({c for c in name if not c.encode("cp866", "ignore")}))
        reasons.append(("not_cp866", odd.encode("utf-8", "backslashreplace").decode("utf-8")))
    stem, _, extension = name.partition(".")
    if "." in extension:
        reasons.append(("two_dots", ""))
    # A second dot is its own reason: "a.b.pas" is not "too long".
    if not 1 <= len(stem) <= 8 or len(extension.partition(".")[0]) > 3:
        reasons.append(("not_8_3", name))
    # A space is named in words: between quotes it cannot be seen.
    if " " in name:
        reasons.append(("space", ""))
    bad = "".join(sorted({c for c in name if c in BAD and c != " " or ord(c) < 32 or ord(c) == 127}))
    if bad:
        reasons.append(("bad_signs", bad))
    return (dos if not reasons else None), reasons


def reason_texts(reasons, t):
    """The reasons of dos_name in words, through the gettext function t; the
    teacher's command and the hand-out's module say them alike."""
    messages = {
        "not_a_file": lambda d: t("\"{path}\" is not a file").format(path=d),
        "not_cp866": lambda d: t("the name has characters DOS cannot show (not in code page 866): "
                                 "\"{characters}\"").format(characters=d),
        "two_dots": lambda d: t("a DOS name has one dot at most"),
        "not_8_3": lambda d: t("a DOS name is up to 8 characters, a dot and up to 3 (8.3); "
                               "\"{name}\" is not").format(name=d),
        "space": lambda d: t("a DOS name has no spaces"),
        "bad_signs": lambda d: t("DOS takes no \"{characters}\" in names").format(characters=d),
    }
    return [messages[code](detail) for code, detail in reasons]


FOLDER_FLAGS = os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC


class NotServed(Exception):
    """A student who cannot be served: reason is the key the teacher's line names."""

    def __init__(self, reason):
        super().__init__(reason)
        self.reason = reason


def _copy(source, fd):
    with os.fdopen(fd, "wb") as out, open(source, "rb") as src:  # fd closed whatever happens
        while chunk := src.read(1 << 20):
            out.write(chunk)


def _open_work(home, uid, gid):
    """(the student's DOSWORK open, whether it was made here). A DOSWORK
    that is a link, a pipe or a file, or becomes one while it is made, is
    never followed nor opened for reading."""
    try:
        return os.open(b"DOSWORK", FOLDER_FLAGS, dir_fd=home), False
    except FileNotFoundError:
        pass
    except OSError:
        raise NotServed("work_not_folder") from None
    try:
        os.mkdir(b"DOSWORK", 0o700, dir_fd=home)
        made = True
    except FileExistsError:  # the student made something of that name meanwhile
        made = False
    try:
        work = os.open(b"DOSWORK", FOLDER_FLAGS, dir_fd=home)
    except OSError:
        raise NotServed("work_not_folder") from None
    if made:
        os.fchown(work, uid, gid)
        os.fchmod(work, 0o700)
    return work, made


def place_one(source, name, student, overwrite):
    """Puts source into one student's DOSWORK under name (bytes). Returns
    (outcome, reason, changed): outcome served, kept_own or not_served;
    reason None when served, "own_file" when kept, else why not served:
    no_home, work_not_folder, is_folder, no_space, failed."""
    uid, gid = student["uid"], student["gid"]
    try:
        home = os.open(student["home"], FOLDER_FLAGS)
    except OSError:
        return "not_served", "no_home", False
    changed = False
    try:
        work, changed = _open_work(home, uid, gid)
        try:
            try:
                mode = os.stat(name, dir_fd=work, follow_symlinks=False).st_mode
            except FileNotFoundError:
                mode = None
            if mode is not None and stat.S_ISDIR(mode):
                return "not_served", "is_folder", changed
            if mode is not None and not overwrite:
                return "kept_own", "own_file", changed
            # Beside DOSWORK where a rename can reach from there, else inside it.
            outside = os.fstat(home).st_dev == os.fstat(work).st_dev
            folder = home if outside else work
            fd, temporary = create_exclusive(folder, ".loader-", "", 0o600)
            try:
                os.fchown(fd, uid, gid)
                os.fchmod(fd, 0o600)
                _copy(source, fd)
                if overwrite:
                    os.rename(temporary, name, src_dir_fd=folder, dst_dir_fd=work)
                else:
                    # A link fails where a file of that name appeared meanwhile.
                    os.link(temporary, name, src_dir_fd=folder, dst_dir_fd=work, follow_symlinks=False)
                    os.unlink(temporary, dir_fd=folder)
            except FileExistsError:
                os.unlink(temporary, dir_fd=folder)
                return "kept_own", "own_file", changed
            except IsADirectoryError:  # a folder of that name made meanwhile
                os.unlink(temporary, dir_fd=folder)
                return "not_served", "is_folder", changed
            except BaseException:
                try:
                    os.unlink(temporary, dir_fd=folder)
                except OSError:
                    pass
                raise
            return "served", None, True
        finally:
            os.close(work)
    except NotServed as why:
        return "not_served", why.reason, changed
    except OSError as error:
        # This student's trouble (a full disk, a quota) is theirs alone.
        return "not_served", "no_space" if error.errno in (errno.ENOSPC, errno.EDQUOT) else "failed", changed
    finally:
        os.close(home)


def place(source, name, students, overwrite=False):
    """Every student served that can be; returns ([{student, outcome,
    reason}], changed), in the order of students."""
    if not stat.S_ISREG(os.stat(source).st_mode):
        raise ValueError(f"{source}: not a file")
    outcomes, changed = [], False
    for student in students:
        outcome, reason, touched = place_one(source, name, student, overwrite)
        outcomes.append({"student": student["name"], "outcome": outcome, "reason": reason})
        changed = changed or touched
    return outcomes, changed
