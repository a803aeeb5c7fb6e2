"""Trees deeper than Python's recursion goes (a hostile student's DOSWORK, a
picture of it), removed by the tests that make them, pass or fail: pytest's
own removal of old runs (shutil.rmtree) recurses, and fails on them at exit."""
import os
import stat

FOLDER = os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC


def chain(top, depth, name="FOLDER12"):
    """depth folders in a row under top, made from each open folder (the
    whole path is too long for a system call); the fd of the last."""
    fd = os.open(top, os.O_RDONLY | os.O_DIRECTORY)
    for _ in range(depth):
        os.mkdir(name, dir_fd=fd)
        inner = os.open(name, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
        os.close(fd)
        fd = inner
    return fd


def _is_folder(name, dir_fd):
    return stat.S_ISDIR(os.stat(name, dir_fd=dir_fd, follow_symlinks=False).st_mode)


def _free_name(dir_fd, taken):
    """A name not in dir_fd, from a counter that only grows."""
    while True:
        taken += 1
        try:
            os.stat(f".up-{taken}", dir_fd=dir_fd, follow_symlinks=False)
        except FileNotFoundError:
            return f".up-{taken}", taken


def _empty(top):
    """Everything in the open folder top removed, bottom-up, without
    recursion and with two folders open at a time: a folder in top has its
    files removed and its folders moved up into top (renamed: no long path
    is ever formed), then goes itself. Links are removed, never followed; a
    folder left read-only is made its owner's first."""
    taken = 0
    while True:
        names = os.listdir(top)
        if not names:
            return
        for name in names:
            if not _is_folder(name, top):
                os.unlink(name, dir_fd=top)
                continue
            # (a folder, checked just above: chmod follows no link here)
            os.chmod(name, 0o700, dir_fd=top)
            inner = os.open(name, FOLDER, dir_fd=top)
            try:
                for child in os.listdir(inner):
                    if _is_folder(child, inner):
                        free, taken = _free_name(top, taken)
                        os.rename(child, free, src_dir_fd=inner, dst_dir_fd=top)
                    else:
                        os.unlink(child, dir_fd=inner)
            finally:
                os.close(inner)
            os.rmdir(name, dir_fd=top)


def empty_folder(path):
    """Everything in the folder path removed, however deep; path stays."""
    top = os.open(path, FOLDER)
    try:
        os.fchmod(top, 0o700)
        _empty(top)
    finally:
        os.close(top)


def remove_tree(path):
    """The folder path and everything in it removed, however deep."""
    if not os.path.lexists(path):
        return
    if not os.path.isdir(path) or os.path.islink(path):
        os.unlink(path)
        return
    empty_folder(path)
    os.rmdir(path)
