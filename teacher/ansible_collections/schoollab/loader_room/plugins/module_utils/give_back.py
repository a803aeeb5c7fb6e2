"""Give a file back: one file into one student's DOSWORK, never over a file
of theirs. Where the name is taken (as DOS sees names: capitals and small
letters alike), the file gets the first free name of DOS's own short form,
NAME~1.EXT to NAME~9.EXT, then NAM~10.EXT to NAM~99.EXT (the stem cut so the
whole stays 8 characters). Every step is taken from a folder held open,
never through a link; the file is made with O_EXCL, so a name that appears
meanwhile is passed over too. Pure Python, no third-party import.
"""
import os
import stat


class NotPlaced(Exception):
    """Why the file was not given back: a key (no_home, work_not_folder,
    no_free_name, not_a_student)."""


def _upper(raw):
    return raw.decode("cp866").upper()  # every byte decodes in code page 866


def candidates(name):
    """The name itself, then the DOS short forms to try, in order (bytes)."""
    stem, dot, extension = name.partition(b".")
    yield name
    for number in range(1, 100):
        tail = b"~%d" % number
        yield stem[:8 - len(tail)] + tail + dot + extension


def free_name(name, taken):
    """The first name of candidates(name) not in taken (bytes names)."""
    upper = {_upper(entry) for entry in taken}
    for candidate in candidates(name):
        if _upper(candidate) not in upper:
            return candidate
    raise NotPlaced("no_free_name")


def find_student(name, students):
    """The student of that name among students (students.choose's list)."""
    for student in students:
        if student["name"] == name:
            return student
    raise NotPlaced("not_a_student")


def give_back(source, name, student):
    """Puts the file source into student's DOSWORK under name (bytes) or the
    first free short form of it; returns the name used (bytes). The file is
    the student's, 0600; a missing DOSWORK is made, the student's alone."""
    if not stat.S_ISREG(os.stat(source).st_mode):
        raise ValueError(f"{source}: not a file")
    uid, gid = student["uid"], student["gid"]
    try:
        home = os.open(student["home"], os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW)
    except OSError:
        raise NotPlaced("no_home") from None
    try:
        try:
            work = os.open(b"DOSWORK", os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW, dir_fd=home)
        except FileNotFoundError:
            os.mkdir(b"DOSWORK", 0o700, dir_fd=home)
            work = os.open(b"DOSWORK", os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW, dir_fd=home)
            os.fchown(work, uid, gid)
            os.fchmod(work, 0o700)
        except OSError:
            raise NotPlaced("work_not_folder") from None
        try:
            tried = set()
            while True:
                chosen = free_name(name, {os.fsencode(entry) for entry in os.listdir(work)} | tried)
                try:
                    fd = os.open(chosen, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o600,
                                 dir_fd=work)
                except FileExistsError:  # appeared since the listing
                    tried.add(chosen)
                    continue
                break
            try:
                os.fchown(fd, uid, gid)
                os.fchmod(fd, 0o600)
                with open(source, "rb") as src, os.fdopen(fd, "wb", closefd=False) as out:
                    while chunk := src.read(1 << 20):
                        out.write(chunk)
                    out.flush()
                    os.fsync(fd)
            except BaseException:
                os.unlink(chosen, dir_fd=work)
                raise
            finally:
                os.close(fd)
            return chosen
        finally:
            os.close(work)
    finally:
        os.close(home)


def reason_texts(t):
    """Why a file was not given back, in words through the gettext function
    t, for the module's texts: loader-room give-back and the window say them
    alike."""
    return {"not_a_student": t("{student} is not a student of this computer"),
            "no_home": t("{student} has no home folder"),
            "work_not_folder": t("{student}'s DOSWORK is not a folder"),
            "no_free_name": t("no free name for the file in {student}'s DOSWORK")}


def dos_bytes(name):
    """A readable name as the computers write it: code page 866 where it
    can be (what DOS reads), UTF-8 otherwise."""
    try:
        return name.encode("cp866")
    except UnicodeError:
        return name.encode("utf-8", "surrogateescape")
