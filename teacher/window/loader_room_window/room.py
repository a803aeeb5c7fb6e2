"""The room file: its computers as Ansible reads it (as loader-room does),
written on the first start, and each computer's ssh connection checked."""
import ipaddress
import json
import os
import re
import shlex
import subprocess
from dataclasses import dataclass
from pathlib import Path

from . import paths


@dataclass
class Computer:
    name: str
    host: str
    port: int
    user: str
    become: bool


def computers_from_listing(listing):
    paths.collection()
    from ansible_collections.schoollab.loader_room.plugins.module_utils.run import computers_of
    found = computers_of(listing) or []
    return [Computer(name, str(values.get("ansible_host") or name), int(values.get("ansible_port") or 22),
                     str(values.get("ansible_user") or ""),
                     str(values.get("ansible_become", "")).lower() in ("true", "yes", "1"))
            for name, values in found]


def inventory_command(room):
    return ["ansible-inventory", "-i", str(room), "--list"]


# ---- the first start: the room file written ----
@dataclass
class Entry:
    address: str  # a name or an address
    port: str = ""


NAME = re.compile(r"[A-Za-z0-9_][A-Za-z0-9_.:\-]*")  # never an option, a section or a comment


def entry_problem(entry):
    """Why a computer's line cannot go into the room file (a message key), or None."""
    address = entry.address.strip()
    if not address:
        return "empty"
    if not NAME.fullmatch(address):
        return "bad_name"
    port = entry.port.strip()
    if port:
        # ASCII digits only: str.isdigit() takes "²" and "١" too.
        if not re.fullmatch(r"[0-9]{1,5}", port) or not 1 <= int(port) <= 65535:
            return "bad_port"
    return None


def host_line(entry):
    address = entry.address.strip()
    line = address
    try:  # an address: named by itself in the reports, as ssh reaches it
        ipaddress.ip_address(address)
    except ValueError:
        pass
    port = entry.port.strip()
    if port and port != "22":
        line += " ansible_port=" + port
    return line


def room_text(example, entries, user, become):
    """The example room file with its computers, account and sudo set: the
    explanations kept, so the file reads as the guides show it."""
    out, section = [], None
    wrote_hosts = False
    for line in example.splitlines():
        stripped = line.strip()
        if stripped.startswith("[") and stripped.endswith("]"):
            section = stripped[1:-1]
            out.append(line)
            if section == "room":
                out += [host_line(entry) for entry in entries]
                wrote_hosts = True
            continue
        if section == "room" and stripped and not stripped.startswith("#"):
            continue  # the example's computers
        if section == "room" and re.match(r"#\s*\S+\s+ansible_host=", stripped):
            continue  # the example's commented computer lines
        if section == "room:vars":
            if re.match(r"#?\s*ansible_user\s*=", stripped):
                line = f"ansible_user={user}" if user else "# ansible_user=root"
            elif re.match(r"#?\s*ansible_become\s*=", stripped):
                line = "ansible_become=true" if become else "# ansible_become=true"
        out.append(line)
    if not wrote_hosts:
        out += ["[room]", *[host_line(entry) for entry in entries]]
    return "\n".join(out) + "\n"


def write_room(room, text):
    room = Path(room)
    room.parent.mkdir(parents=True, exist_ok=True)
    temporary = room.with_name(room.name + ".new")
    with open(temporary, "w", encoding="utf-8") as file:
        file.write(text)
    os.replace(temporary, room)


# ---- the connection check ----
def ssh_command(address, port, user):
    target = f"{user}@{address}" if user else address
    command = ["ssh", "-o", "BatchMode=yes", "-o", "ConnectTimeout=8", "-o", "StrictHostKeyChecking=accept-new"]
    if port and str(port) != "22":
        command += ["-p", str(port)]
    return command + [target, "true"]


def copy_id_command(address, port, user):
    """The command that puts the teacher's key on the computer."""
    target = f"{user}@{address}" if user else address
    command = ["ssh-copy-id"]
    if port and str(port) != "22":
        command += ["-p", str(port)]
    return shlex.join(command + [target])


def forget_key_command(address, port):
    where = f"[{address}]:{port}" if port and str(port) != "22" else address
    return shlex.join(["ssh-keygen", "-R", where])


def has_key():
    ssh = Path.home() / ".ssh"
    return any((ssh / name).exists() for name in ("id_ed25519.pub", "id_rsa.pub", "id_ecdsa.pub"))


CHECKS = [
    ("host_key", re.compile(r"REMOTE HOST IDENTIFICATION HAS CHANGED|Host key verification failed", re.I)),
    ("unknown_name", re.compile(r"Could not resolve hostname|Name or service not known", re.I)),
    ("refused", re.compile(r"Connection refused", re.I)),
    ("key_refused", re.compile(r"Permission denied", re.I)),
    ("unreachable", re.compile(r"timed out|No route to host|Network is unreachable|Connection reset"
                               r"|Connection closed|kex_exchange_identification", re.I)),
]


def check_outcome(returncode, said):
    """The reason's key of an ssh check: ok, or what went wrong."""
    if returncode == 0:
        return "ok"
    for key, pattern in CHECKS:
        if pattern.search(said):
            return key
    return "unreachable" if returncode == 255 else "other"


def read_whole(process, on_end):
    """on_end(exit status, its output, its errors) once the process is gone
    and each of its pipes is read to its end and closed. The pipe's watch
    closes it: a watch outliving its pipe would read whatever pipe opens
    next under that number (a room file's listing, say)."""
    from gi.repository import GLib
    streams = [stream for stream in (process.stdout, process.stderr) if stream is not None]
    read = {stream: [] for stream in streams}
    left = {"pipes": len(streams), "status": None}

    def end_if_all():
        if left["pipes"] == 0 and left["status"] is not None:
            out, err = (b"".join(read[stream]) if stream is not None else b""
                        for stream in (process.stdout, process.stderr))
            on_end(left["status"], out, err)

    def data(fd, _condition, stream):
        try:
            chunk = os.read(fd, 1 << 16)
        except BlockingIOError:
            return True
        except OSError:
            chunk = b""
        if chunk:
            read[stream].append(chunk)
            return True
        stream.close()
        left["pipes"] -= 1
        end_if_all()
        return False

    def exited(_pid, status):
        left["status"] = os.waitstatus_to_exitcode(status)
        end_if_all()

    for stream in streams:
        os.set_blocking(stream.fileno(), False)
        GLib.io_add_watch(stream.fileno(), GLib.PRIORITY_DEFAULT, GLib.IO_IN | GLib.IO_HUP | GLib.IO_ERR,
                          lambda fd, condition, stream=stream: data(fd, condition, stream))
    GLib.child_watch_add(GLib.PRIORITY_DEFAULT, process.pid, exited)


def start_check(address, port, user):
    """The check as a process of its own (its output read when it ends)."""
    return subprocess.Popen(ssh_command(address, port, user), stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, start_new_session=True)


# ---- when each computer was last reached, kept by the window ----
def load_reached():
    try:
        with open(paths.state_file(), encoding="utf-8") as file:
            value = json.load(file)
    except (OSError, ValueError):
        return {}
    return {str(k): float(v) for k, v in (value.get("reached") or {}).items()
            if isinstance(v, (int, float))} if isinstance(value, dict) else {}


def save_reached(reached):
    where = paths.state_file()
    try:
        where.parent.mkdir(parents=True, exist_ok=True)
        temporary = where.with_name(where.name + ".new")
        with open(temporary, "w", encoding="utf-8") as file:
            json.dump({"reached": reached}, file)
        os.replace(temporary, where)
    except OSError:
        pass  # only a convenience: the next run says it again
