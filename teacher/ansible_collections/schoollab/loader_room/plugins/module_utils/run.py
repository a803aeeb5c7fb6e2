# A run of one of the collection's playbooks, as loader-room and the window
# «Класс» both start it: the command line, its environment, the room's
# computers as Ansible reads the room file, and the events the output plugin
# (plugins/callback/lines.py) writes when LOADER_ROOM_EVENTS_FD names a pipe.
# What a computer's line, reason or count is stays worked out there alone.
import json
import os
import re
import shlex
import subprocess
from pathlib import Path

COLLECTION = Path("ansible_collections/schoollab/loader_room")
CALLBACK = "schoollab.loader_room.lines"
# The output plugin writes one JSON line per event to this inherited fd.
EVENTS_FD = "LOADER_ROOM_EVENTS_FD"
PLAYBOOKS = {"setup": "setup.yml", "handout": "handout.yml", "collect": "collect.yml", "give_back": "give_back.yml"}


def with_this_computer(rest):
    """The options with a --limit (-l) widened to this computer: the
    playbooks' steps on the teacher's side are a play of localhost, which a
    limit naming computers alone would leave out. A limit from a file
    (@FILE) is left as it is."""
    widened, limit_follows = [], False
    for argument in rest:
        option, value = "", argument
        if not limit_follows:
            found = re.fullmatch(r"(--limit=|-l)(.+)", argument)
            limit_follows = argument in ("--limit", "-l")
            if not found:
                widened.append(argument)
                continue
            option, value = found.groups()
        limit_follows = False
        names = re.split(r"[,:]", value)
        if not value.startswith("@") and "localhost" not in names:
            # Only exclusions (!pc03) stand for the whole room less them.
            value = ("all," if all(name.startswith("!") for name in names) else "") + value + ",localhost"
        widened.append(option + value)
    return widened



def playbook_command(playbooks, room, playbook, extra=(), rest=(), environ=None, localedir=None,
                     ansible_log=False):
    """(argv, environment, the command as shown to the teacher) of
    ansible-playbook running `playbook` of the collection beside `playbooks`
    on the room file `room`."""
    playbooks = Path(playbooks)
    argv = ["ansible-playbook", "-i", str(room), str(playbooks / COLLECTION / "playbooks" / playbook),
            *extra, *with_this_computer(rest)]
    environment = dict(os.environ if environ is None else environ)
    shown = shlex.join(argv)
    # The playbooks' own settings (how many machines at once, say), unless the
    # teacher has chosen a configuration.
    if "ANSIBLE_CONFIG" not in environment:
        environment["ANSIBLE_CONFIG"] = str(playbooks / "ansible.cfg")
        shown = "ANSIBLE_CONFIG=" + shlex.quote(environment["ANSIBLE_CONFIG"]) + " " + shown
    # The collection is found whatever the configuration.
    environment["ANSIBLE_COLLECTIONS_PATH"] = os.pathsep.join(
        [str(playbooks)] + [p for p in environment.get("ANSIBLE_COLLECTIONS_PATH", "").split(os.pathsep) if p])
    if ansible_log:
        environment["ANSIBLE_STDOUT_CALLBACK"] = "default"
    else:
        environment["ANSIBLE_STDOUT_CALLBACK"] = CALLBACK
        if localedir is not None:
            environment["LOADER_ROOM_LOCALEDIR"] = str(localedir)
    return argv, environment, shown


def room_inventory(room, environment=None):
    """The room file as ansible-inventory reads it: [(computer, its
    variables)] of the group room and its children, in the file's order; None
    where ansible-inventory cannot say."""
    try:
        listed = subprocess.run(["ansible-inventory", "-i", str(room), "--list"], capture_output=True,
                                text=True, env=environment)
    except OSError:
        return None
    if listed.returncode != 0:
        return None
    return computers_of(listed.stdout)


def computers_of(listing):
    """[(computer, variables)] from ansible-inventory --list's output."""
    try:
        inventory = json.loads(listing)
    except ValueError:
        return None
    machines = list(inventory.get("room", {}).get("hosts", []))
    pending = list(inventory.get("room", {}).get("children", []))
    while pending:
        group = inventory.get(pending.pop(), {})
        machines += [host for host in group.get("hosts", []) if host not in machines]
        pending += group.get("children", [])
    hostvars = inventory.get("_meta", {}).get("hostvars", {})
    return [(host, dict(hostvars.get(host, {}))) for host in machines]


class Events:
    """Splits what arrives on the events pipe into events (dicts), a line at
    a time; a torn or foreign line is passed over."""

    def __init__(self):
        self.pending = b""

    def feed(self, data):
        self.pending += data
        *lines, self.pending = self.pending.split(b"\n")
        events = []
        for line in lines:
            try:
                event = json.loads(line)
            except ValueError:
                continue
            if isinstance(event, dict) and "event" in event:
                events.append(event)
        return events
