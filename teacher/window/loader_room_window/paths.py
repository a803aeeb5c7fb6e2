"""Where the window finds loader-room's pieces and the teacher's files, the
same places loader-room uses."""
import os
import sys
from pathlib import Path

# <prefix>/bin/loader-room-window, <prefix>/share/{loader-room,locale}; in the
# source, teacher/loader-room-window beside the collection.
LAUNCHER = Path(sys.argv[0]).resolve().parent if sys.argv and sys.argv[0] else Path.cwd()


def playbooks():
    named = os.environ.get("LOADER_ROOM_PLAYBOOKS")
    if named:
        return Path(named)
    if (LAUNCHER / "ansible_collections").is_dir():  # the source
        return LAUNCHER
    return LAUNCHER.parent / "share" / "loader-room"


def localedir():
    named = os.environ.get("LOADER_ROOM_LOCALEDIR")
    return Path(named) if named else LAUNCHER.parent / "share" / "locale"


def room_file():
    config = Path(os.environ.get("XDG_CONFIG_HOME") or Path.home() / ".config")
    return config / "loader-room" / "room.ini"


def collect_folder():
    return Path.home() / "loader-collected"


def state_file():
    state = Path(os.environ.get("XDG_STATE_HOME") or Path.home() / ".local" / "state")
    return state / "loader-room" / "window.json"


def collection():
    """The collection's module_utils, importable (run, handout)."""
    where = str(playbooks())
    if where not in sys.path:
        sys.path.insert(0, where)
