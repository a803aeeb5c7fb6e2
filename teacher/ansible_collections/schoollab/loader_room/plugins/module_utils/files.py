"""Helpers both sides of the room's tools share: files made under a name
nobody else can have taken, and names as a teacher reads them. Pure Python,
no third-party import."""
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

