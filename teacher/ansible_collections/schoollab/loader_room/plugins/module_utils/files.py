"""Helpers that both sides of collect and hand-out share. Pure Python, no
third-party import."""


def readable(raw):
    """A name as the teacher reads it: UTF-8 as it is, anything else as DOS wrote it."""
    try:
        return raw.decode("utf-8")
    except UnicodeDecodeError:
        return raw.decode("cp866")
