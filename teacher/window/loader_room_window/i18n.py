"""Messages: the window's own (domain loader-room-window) and loader-room's
(the hand-out's name rules), Russian under a ru_* locale, English otherwise."""
import gettext
import locale
import os

from . import paths

DOMAIN = "loader-room-window"


def languages():
    """As GNU gettext picks them: none in the C locale, whatever LANGUAGE says."""
    for name in ("LC_ALL", "LC_MESSAGES", "LANG"):
        value = os.environ.get(name)
        if value:
            break
    else:
        return []
    if value in ("C", "POSIX") or value.startswith("C."):
        return []
    return [part for part in os.environ.get("LANGUAGE", "").split(":") if part] + [value]


try:
    locale.setlocale(locale.LC_ALL, "")
except locale.Error:
    pass
_window = gettext.translation(DOMAIN, paths.localedir(), languages(), fallback=True)
_room = gettext.translation("loader-room", paths.localedir(), languages(), fallback=True)
_ = _window.gettext
ngettext = _window.ngettext
room_gettext = _room.gettext
