"""The teacher's words, one owner for each: the languages gettext picks, the
catalogue (loader-room's, po/ru.po), the checks' messages made on the
teacher's computer and the summary every run ends with. loader-room imports
it from beside its playbooks, the output plugin and the modules as Ansible
imports module_utils. Pure Python, no third-party import."""
import gettext
import os
from pathlib import Path

DOMAIN = "loader-room"


def N_(message):
    """A message for the catalogue, translated where it is shown."""
    return message


# What stops a run on the teacher's computer, before any student's computer
# is reached. A check that fails with one of these as it stands (an assert
# of a playbook, the collect's first step) is shown translated by the output
# plugin; -v shows it in English.
NO_ROOM = N_("the room file names no computer under [room]")
NO_DEST = N_("give the folder to collect into: -e dest=DIR")


def languages(environ=os.environ):
    """The languages for messages as GNU gettext picks them: none in the C
    locale, whatever LANGUAGE says."""
    for name in ("LC_ALL", "LC_MESSAGES", "LANG"):
        value = environ.get(name)
        if value:
            break
    else:
        return []
    if value in ("C", "POSIX") or value.startswith("C."):
        return []
    return [part for part in environ.get("LANGUAGE", "").split(":") if part] + [value]


def translation(folder=None, environ=os.environ):
    """The catalogue in `folder`; else where loader-room says
    (LOADER_ROOM_LOCALEDIR), else where the package installs it: this file is
    <prefix>/share/loader-room/ansible_collections/schoollab/loader_room/
    plugins/module_utils/texts.py, the messages <prefix>/share/locale."""
    folder = folder or environ.get("LOADER_ROOM_LOCALEDIR") or Path(__file__).resolve().parents[6] / "locale"
    return gettext.translation(DOMAIN, folder, languages(environ), fallback=True)


def summary(_, machines, done, reasons, stopped=()):
    """The lines every run ends with, through the gettext function `_`:
    what stopped it on this computer, what was done and what was not, with
    why. `done` names the machines done; `reasons` says why of each other one
    ({machine: reason}, "not reached" where it has none)."""
    if not machines and not stopped:
        stopped = [_(NO_ROOM)]
    lines = []
    if stopped:
        lines.append(_("Stopped on this computer (the teacher's), before the students' computers:"))
        lines += ["  " + reason for reason in stopped]
    done = [machine for machine in machines if machine in done]
    not_done = [machine for machine in machines if machine not in done]
    total = len(machines)
    lines.append(_("Done: {count} of {total}.").format(count=len(done), total=total) +
                 (" " + ", ".join(done) if done else ""))
    if not_done:
        lines.append(_("Not done: {count} of {total}:").format(count=len(not_done), total=total))
        lines += ["  " + _("{machine}: {reason}").format(
            machine=machine, reason=reasons.get(machine) or _("not reached: the run stopped before it"))
            for machine in not_done]
    elif total and not stopped:
        lines.append(_("Every computer is done."))
    return lines
