"""Helpers both sides of the room's tools share: files made under a name
nobody else can have taken, written whole or not at all, and names as a
teacher reads them. Pure Python, no third-party import."""
import json
import os
import secrets

CREATE = os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC


def readable(raw):
    """A name as the teacher reads it: UTF-8 as it is, anything else as DOS wrote it."""
    try:
        return raw.decode("utf-8")
    except UnicodeDecodeError:
        return raw.decode("cp866")


def create_exclusive(dir_fd, prefix, suffix="", mode=0o600):
    """A new file in the folder dir_fd under a random name that nothing had:
    (fd open for writing, name). O_EXCL with O_NOFOLLOW: never a file or a
    link that was there."""
    while True:
        name = prefix + secrets.token_hex(8) + suffix
        try:
            return os.open(name, CREATE, mode, dir_fd=dir_fd), name
        except FileExistsError:
            continue


def write_json(dir_fd, name, data):
    """name in the folder dir_fd holds data as JSON, written whole or not at
    all: a run cut off leaves what was there."""
    fd, temporary = create_exclusive(dir_fd, ".", ".part")
    try:
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            json.dump(data, f, ensure_ascii=False)
            f.flush()
            os.fsync(f.fileno())
        os.replace(temporary, name, src_dir_fd=dir_fd, dst_dir_fd=dir_fd)
    except BaseException:
        try:
            os.unlink(temporary, dir_fd=dir_fd)
        except OSError:
            pass
        raise
    os.fsync(dir_fd)


def plain(value):
    """Ansible's lazy or unsafe values (a registered answer, say) as plain
    data: dicts, lists, str and numbers."""
    if isinstance(value, dict):
        return {str(key): plain(item) for key, item in value.items()}
    if isinstance(value, (list, tuple)):
        return [plain(item) for item in value]
    if isinstance(value, str):
        return str(value)
    return value
