"""Hand-out: a task's file into every student's DOSWORK, the student's alone.

The name is written in code page 866, the letters DOS reads. Every step is
taken from a folder held open, never through a link. The file is written
under a random name made with O_EXCL (beside DOSWORK, in the student's home,
where that is the same file system) and only then given its name, so that a
student's own file of any name is never touched unless overwrite is asked.
Pure Python, no third-party import.
"""
import os
import secrets
import stat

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


def _temporary(folder_fd, uid, gid):
    while True:
        name = ".loader-" + secrets.token_hex(8)
        try:
            fd = os.open(name, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o600,
                         dir_fd=folder_fd)
        except FileExistsError:
            continue
        os.fchown(fd, uid, gid)
        os.fchmod(fd, 0o600)
        return name, fd


def _copy(source, fd):
    with open(source, "rb") as src, os.fdopen(fd, "wb") as out:
        while chunk := src.read(1 << 20):
            out.write(chunk)


def place_one(source, name, student, overwrite):
    """Puts source into one student's DOSWORK under name (bytes). Returns
    (result, changed): result one of handed_out, replaced, kept, no_home,
    work_not_folder."""
    uid, gid = student["uid"], student["gid"]
    changed = False
    try:
        home = os.open(student["home"], os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW)
    except OSError:
        return "no_home", False
    try:
        try:
            work = os.open(b"DOSWORK", os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW, dir_fd=home)
        except FileNotFoundError:
            os.mkdir(b"DOSWORK", 0o700, dir_fd=home)
            work = os.open(b"DOSWORK", os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW, dir_fd=home)
            os.fchown(work, uid, gid)
            os.fchmod(work, 0o700)
            changed = True
        except OSError:
            return "work_not_folder", False
        try:
            try:
                os.stat(name, dir_fd=work, follow_symlinks=False)
                there = True
            except FileNotFoundError:
                there = False
            if there and not overwrite:
                return "kept", changed
            # Beside DOSWORK where a rename can reach from there, else inside it.
            outside = os.fstat(home).st_dev == os.fstat(work).st_dev
            folder = home if outside else work
            temporary, fd = _temporary(folder, uid, gid)
            try:
                _copy(source, fd)
                if overwrite:
                    os.rename(temporary, name, src_dir_fd=folder, dst_dir_fd=work)
                else:
                    # A link fails where a file of that name appeared meanwhile.
                    os.link(temporary, name, src_dir_fd=folder, dst_dir_fd=work, follow_symlinks=False)
                    os.unlink(temporary, dir_fd=folder)
            except FileExistsError:
                os.unlink(temporary, dir_fd=folder)
                return "kept", changed
            except BaseException:
                try:
                    os.unlink(temporary, dir_fd=folder)
                except OSError:
                    pass
                raise
            return ("replaced" if there else "handed_out"), True
        finally:
            os.close(work)
    finally:
        os.close(home)


def place(source, name, students, overwrite=False):
    """Every student served; returns ({student: result}, changed)."""
    if not stat.S_ISREG(os.stat(source).st_mode):
        raise ValueError(f"{source}: not a file")
    results, changed = {}, False
    for student in students:
        result, touched = place_one(source, name, student, overwrite)
        results[student["name"]] = result
        changed = changed or touched
    return results, changed
