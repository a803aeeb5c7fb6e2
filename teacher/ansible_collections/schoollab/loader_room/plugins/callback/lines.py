# What a run of loader-room prints: one line per machine as it finishes (what
# was done, or why not in plain words), a count as it goes, and a summary at
# the end whatever happened. Russian under a ru_* locale, English otherwise,
# from loader-room's own message catalogue. Ansible's own log: loader-room -v.
import json
import os
import re
import shutil
import sys
import threading
import time

from ansible.plugins.callback import CallbackBase
from ansible_collections.schoollab.loader_room.plugins.module_utils.lesson import shown
from ansible_collections.schoollab.loader_room.plugins.module_utils.texts import summary, translation

DOCUMENTATION = """
    name: lines
    type: stdout
    short_description: The teacher's view of a loader-room run
    version_added: "1.0.0"
    author:
      - The loader developers <loader@schoollab.org>
    description:
      - 'One line per computer of the room as it finishes, what was done there or
        why not in plain words, with a count as the run goes: "(i/n) computer: ...".'
      - A summary at the end, whatever happened - the computers done, those not
        done and why, and a check on the teacher's computer that stopped the run.
      - Russian under a ru_* locale, English otherwise, from loader-room's own
        message catalogue; the environment variable LOADER_ROOM_LOCALEDIR names
        its folder when the collection is not installed by the package.
      - The computers are the hosts of the playbook's plays, within the run's
        limit; localhost, the teacher's computer, is not one of them.
    requirements:
      - The playbooks of schoollab.loader_room, whose steps on a computer set
        the fact loader_outcome.
    notes:
      - Ansible's own log instead - loader-room -v.
"""

# Why a machine was not done, by what Ansible, ssh or the machine said (a
# machine's own programs may speak Russian: ssh passes LANG on, and a school's
# machine may be set to it); the first that matches names it. Host key first:
# ssh then also says the connection failed; the refused key before "closed".
REASONS = [
    ("host_key", re.compile(r"REMOTE HOST IDENTIFICATION HAS CHANGED|Host key verification failed", re.I)),
    ("key_refused", re.compile(r"Permission denied \((publickey|password|keyboard-interactive|hostbased)"
                               r"|Permission denied, please try again|Too many authentication failures"
                               r"|No more authentication methods", re.I)),
    ("no_ssh_server", re.compile(r"Connection refused", re.I)),
    ("name_unknown", re.compile(r"Could not resolve hostname", re.I)),
    ("unreachable", re.compile(r"No route to host|Connection timed out|timed out"
                               r"|Network is unreachable|Host is unreachable"
                               r"|Data could not be sent to remote host|Connection reset|Connection closed"
                               r"|kex_exchange_identification|Broken pipe", re.I)),
    ("sudo_password", re.compile(r"Missing sudo password|a password is required|a terminal is required"
                                 r"|требуется (указать )?пароль", re.I)),
    ("no_space", re.compile(r"No space left on device|not enough free space|You don't have enough free"
                            r" space|не осталось свободного места|недостаточно свободного места", re.I)),
    ("dpkg_busy", re.compile(r"package lock is held|Could not get lock|dpkg frontend lock"
                             r"|Failed to lock (apt|directory)|is another process using it"
                             r"|Unable to acquire the dpkg|Не удалось получить доступ к файлу блокировки",
                             re.I)),
    ("python_missing", re.compile(r"python3?: (command )?not found|python3?: No such file"
                                  r"|No python interpreters? found|/python3?\W+not found"
                                  r"|python3?: команда не найдена", re.I)),
]

# Where a step writes on this computer (the teacher's): a full disk there is
# this computer's, not the student's.
TEACHERS_SIDE_ACTIONS = {"fetch", "collect_have", "collect_unpack", "newest", "handout_name"}

# What a computer is busy with, by the module its current step runs.
STEPS = {"raw": "preparing", "setup": "checking", "gather_facts": "checking", "newest": "checking",
         "in_place": "checking", "file": "preparing", "find": "checking", "copy": "copying", "apt": "installing",
         "handout": "handing out", "collect": "collecting", "fetch": "copying",
         "collect_unpack": "unpacking"}


def connection(vars):
    """(user, address, port) the room connects to a computer with, from its
    inventory variables; None where Ansible's default holds."""
    port = vars.get("ansible_port") or vars.get("ansible_ssh_port")
    try:
        port = int(port) if port not in (None, "") else None
    except (TypeError, ValueError):
        port = None
    user = vars.get("ansible_user") or vars.get("ansible_ssh_user") or None
    address = vars.get("ansible_host") or vars.get("ansible_ssh_host") or None
    return (str(user) if user else None, str(address) if address else None,
            None if port in (None, 22) else port)


def copy_id_command(name, vars):
    """The ssh-copy-id line that puts the teacher's key on that computer."""
    user, address, port = connection(vars)
    target = address or name
    if user:
        target = user + "@" + target
    return "ssh-copy-id " + ("-p {} ".format(port) if port else "") + target


def known_hosts_entry(name, vars, said=""):
    """The computer's entry as known_hosts stores it (what ssh-keygen -R
    takes): ssh's own "remove with" line where it gave one, else the address
    (ansible_host) or the name, as [address]:port for a port other than 22."""
    given = re.search(r"ssh-keygen\b[^\n]*?-R\s+['\"]?([^'\"\s]+)", said)
    if given:
        entry = given.group(1)
    else:
        _user, address, port = connection(vars)
        entry = address or name
        if port:
            entry = "[{}]:{}".format(entry, port)
    return "'{}'".format(entry) if entry.startswith("[") else entry


def texts(result):
    """What a failed result says, most telling first."""
    found = []
    for key in ("msg", "stderr", "module_stderr", "module_stdout", "stdout", "exception"):
        value = result.get(key)
        if isinstance(value, str) and value.strip():
            found.append(value)
    for item in result.get("results") or []:  # a loop: its failed items
        if isinstance(item, dict) and item.get("failed"):
            found.extend(texts(item))
    return found


def first_line(said):
    """The first line that says something: Ansible's wrapper words left out."""
    skip = re.compile(r"^(non-zero return code|MODULE FAILURE|See stdout/stderr for the exact error"
                      r"|All items completed|One or more items failed)\s*$"
                      # ssh's and sudo's words around what went wrong
                      r"|^Shared connection to \S+ closed\.|^Connection to \S+ closed\."
                      r"|unable to resolve host|не удаётся определить адрес узла", re.I)
    for text in said:
        for line in text.splitlines():
            line = line.strip()
            if line and not skip.match(line):
                return line
    return ""


def reason(result, unreachable=False):
    """(kind, first line) of a failed or unreachable result."""
    said = texts(result)
    whole = "\n".join(said)
    for kind, pattern in REASONS:
        if pattern.search(whole):
            return kind, first_line(said)
    return ("unreachable" if unreachable and not said else "other"), first_line(said)


def _field(result, name):
    # Ansible 2.19 gives callbacks .host/.task/.result; 2.14 the same under _name.
    try:
        return getattr(result, name)
    except AttributeError:
        return getattr(result, "_" + name)


def host_vars(host):
    """A computer's variables as the room file gives them: its groups' (the
    deeper group winning), then its own line's. Both 2.14 and 2.19 keep them
    on the inventory's Host and Group objects."""
    found = {}
    try:
        groups = sorted(host.get_groups(), key=lambda g: (g.depth, g.priority, g.name))
    except Exception:  # a host object without groups: its own variables only
        groups = []
    for group in groups:
        try:
            found.update(group.get_vars())
        except Exception:
            pass
    found.update(getattr(host, "vars", None) or {})
    return found


class CallbackModule(CallbackBase):
    CALLBACK_VERSION = 2.0
    CALLBACK_TYPE = "stdout"
    CALLBACK_NAME = "loader_room"

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.i18n = translation()
        self.machines = []  # the room's machines in this run, in order
        self.outcomes = {}  # machine: loader_outcome
        self.failures = {}  # machine: (kind, first line)
        self.teacher = None  # a check on this computer that stopped the run
        self.printed = set()
        # On a terminal, one status line kept under the others and redrawn
        # each second: a long run is seen working. Plain lines otherwise.
        try:
            self.terminal = sys.stdout.isatty()
        except (AttributeError, ValueError):
            self.terminal = False
        self.started = time.monotonic()
        self.steps = {}  # computer: what it is busy with now
        self.status_lock = threading.RLock()
        self.status_shown = False
        self.ticking = None

    # ---- words ----
    def _(self, message):
        return self.i18n.gettext(message)

    def n_(self, singular, plural, count):
        return self.i18n.ngettext(singular, plural, count)

    def say(self, line):
        with self.status_lock:
            self._clear_status()
            self._display.display(line)
            self._draw_status()

    # ---- the status line ----
    def step_text(self, step):
        return {"preparing": self._("preparing"), "checking": self._("checking"),
                "copying": self._("copying"), "installing": self._("installing"),
                "handing out": self._("handing out"), "collecting": self._("collecting"),
                "unpacking": self._("unpacking")}.get(step, self._("working"))

    def status_text(self):
        seconds = int(time.monotonic() - self.started)
        text = self._("Done {count} of {total}, {minutes}:{seconds:02d} so far").format(
            count=len(self.printed), total=len(self.machines), minutes=seconds // 60,
            seconds=seconds % 60)
        working = [host for host in self.machines if host in self.steps and host not in self.printed]
        if working:
            text += self._("; working: {computers}").format(computers=", ".join(
                "{} ({})".format(host, self.step_text(self.steps[host])) for host in working))
        width = shutil.get_terminal_size((80, 24)).columns - 1
        return text if len(text) <= width else text[:max(width - 1, 0)] + "…"

    def _clear_status(self):
        if self.status_shown:
            sys.stdout.write("\r\x1b[K")
            sys.stdout.flush()
            self.status_shown = False

    def _draw_status(self):
        if self.terminal and self.ticking is not None and not self.ticking.is_set():
            sys.stdout.write("\r\x1b[K" + self.status_text())
            sys.stdout.flush()
            self.status_shown = True

    def _tick(self, stop):
        while not stop.wait(1):
            with self.status_lock:
                self._draw_status()

    def _start_status(self):
        if self.terminal and self.ticking is None:
            self.ticking = threading.Event()
            threading.Thread(target=self._tick, args=(self.ticking,), daemon=True).start()

    def _stop_status(self):
        with self.status_lock:
            self._clear_status()
            if self.ticking is not None:
                self.ticking.set()

    def done_text(self, outcome):
        kind = outcome.get("kind")
        if kind == "setup":
            text = self._("installed") if outcome.get("changed", True) else \
                self._("already up to date, nothing changed")
            release, built_for = str(outcome.get("release") or ""), str(outcome.get("built_for") or "")
            if built_for and release and built_for != release:
                # It works, but keeps the older release's libraries: the teacher should know.
                text += self._("; the launcher built for Debian {built} (the packages folder has none "
                               "for Debian {release})").format(built=built_for, release=release)
            return text
        if kind == "handout":
            served, students = outcome.get("served"), outcome.get("students")
            if not isinstance(served, int) or isinstance(served, bool):
                # An answer without the count: every student found was served.
                if students is None:
                    return self._("handed out")
                served = len(students)
            text = self.n_("handed out to {count} student", "handed out to {count} students",
                           served).format(count=served)
            outcomes = outcome.get("outcomes")
            missed = [item for item in (outcomes if isinstance(outcomes, list) else [])
                      if isinstance(item, dict) and item.get("outcome") != "served"]
            if missed:
                text += self._("; did not get the task: {students}").format(students=", ".join(
                    "{} ({})".format(shown(item.get("student", "?")), self.not_served_text(item.get("reason")))
                    for item in missed))
            return text
        if kind == "collect":
            students = outcome.get("students")
            count = len(students) if isinstance(students, list) else students
            text = self._("students: {students}, files: {files}, new: {new}, changed: {changed}, "
                          "deleted: {deleted}").format(
                students="?" if count is None else count, files=outcome.get("files", "?"),
                new=outcome.get("new", "?"), changed=outcome.get("changed", "?"),
                deleted=outcome.get("deleted", "?"))
            changing = outcome.get("changing")
            if isinstance(changing, list) and changing:
                text += self._("; changed while read, to be taken next time: {files}").format(
                    files=", ".join(shown(path) for path in changing))
            not_copied = outcome.get("not_copied")
            skipped = [entry for entry in (not_copied if isinstance(not_copied, list) else [])
                       if isinstance(entry, (list, tuple)) and len(entry) == 3]
            if skipped:
                text += self._("; not copied: {entries}").format(entries=", ".join(
                    "{} ({})".format(shown("/".join(str(part) for part in (student, path) if part)),
                                     self.skipped_text(why))
                    for student, path, why in skipped))
            return text
        if kind == "give_back":
            words = self._("given back to {student} under the name {name} (that name was taken)") \
                if outcome.get("renamed") else self._("given back to {student}: {name}")
            return words.format(student=shown(outcome.get("student", "?")), name=shown(outcome.get("name", "?")))
        return self._("done")

    def skipped_text(self, why):
        """Why a student's entry was not copied (the collect module's codes)."""
        special = self._("not a regular file, not copied")
        link = self._("a link, not copied")
        changing = self._("changed while read, to be collected next time")
        return {"link": link, "link_swapped": link,
                "fifo": special, "socket": special, "device": special, "special": special,
                "changed": changing, "type_changed": changing,
                "too_big": self._("over the size limit, not collected"),
                "student_limit": self._("over the limit for one student, not collected"),
                "unreadable": self._("unreadable"),
                "missing": self._("not received, to be collected next time"),
                "home": self._("no home folder"),
                "work": self._("DOSWORK is not a folder")}.get(why, str(why))

    def not_served_text(self, why):
        """Why a student did not get a task handed out (the handout module's codes)."""
        return {"own_file": self._("a file of that name is there, kept"),
                "is_folder": self._("a folder of that name is there"),
                "no_home": self._("no home folder"),
                "work_not_folder": self._("DOSWORK is not a folder"),
                "no_space": self._("no space left on the disk of this computer"),
                "failed": self._("could not be written")}.get(why, str(why))

    def reason_text(self, kind, line):
        if kind == "unreachable":
            return self._("switched off or unreachable over the network")
        if kind == "no_ssh_server":
            return self._("switched on, but its ssh server does not answer (it needs the package "
                          "openssh-server)")
        if kind == "name_unknown":
            return self._("computer name not found (check the name or give its address: ansible_host=)")
        if kind == "key_refused":
            return self._("your key was not accepted: copy it with {command}").format(command=line)
        if kind == "host_key":
            return self._("the computer's key has changed (check the computer, then ssh-keygen -R {entry})"
                          ).format(entry=line)
        if kind == "sudo_password":
            return self._("sudo needs a password: add -K to the command")
        if kind == "no_space":
            return self._("no space left on the disk of this computer")
        if kind == "teachers_no_space":
            return self._("no space left on the disk of the teacher's computer")
        if kind == "dpkg_busy":
            return self._("busy installing other packages; try again later")
        if kind == "python_missing":
            return self._("no python3 (install it: sudo apt install python3)")
        if kind == "not_reached":
            return self._("not reached: the run stopped before it")
        return self._("failed: {error}").format(error=line or "?")

    def classify(self, result, unreachable):
        """(kind, what the line needs) of a failed or unreachable result:
        the command to type for a key, the side of a full disk."""
        kind, line = reason(_field(result, "result"), unreachable)
        host = _field(result, "host")
        if kind in ("key_refused", "host_key"):
            name = host.get_name()
            try:
                vars = host_vars(host)
            except Exception:  # the line still comes, with the name
                vars = {}
            if kind == "key_refused":
                line = copy_id_command(name, vars)
            else:
                line = known_hosts_entry(name, vars, "\n".join(texts(_field(result, "result"))))
        elif kind == "no_space":
            task = _field(result, "task")
            action = str(getattr(task, "action", "") or "").rsplit(".", 1)[-1]
            if action in TEACHERS_SIDE_ACTIONS or str(getattr(task, "delegate_to", "") or "") in (
                    "localhost", "127.0.0.1"):
                kind = "teachers_no_space"
        return kind, line

    # ---- events ----
    def v2_playbook_on_start(self, playbook):
        # The machines are those of every play: the first play, on this
        # computer alone, may stop the run before the computers' play starts.
        try:
            self.plays = list(playbook.get_plays())
        except Exception:
            self.plays = []

    def v2_playbook_on_task_start(self, task, is_conditional):
        with self.status_lock:
            self._start_status()
            self._draw_status()

    def v2_runner_on_start(self, host, task):
        name = host.get_name()
        if name == "localhost" or name in self.printed:
            return
        action = str(getattr(task, "action", "") or "").rsplit(".", 1)[-1]
        with self.status_lock:
            self.steps[name] = STEPS.get(action, "working")
            self._draw_status()

    def v2_playbook_on_play_start(self, play):
        try:
            manager = play.get_variable_manager()
            if getattr(self, "plays", None):  # every play's hosts within the run's --limit
                hosts = [host.get_name() for each in self.plays
                         for host in manager._inventory.get_hosts(each.hosts, ignore_restrictions=True)]
            else:
                hosts = [host.get_name() for host in manager._inventory.get_hosts(play.hosts)]
        except Exception:  # an Ansible whose inside differs: machines are learnt as they answer
            hosts = []
        for name in hosts:
            if name != "localhost" and name not in self.machines:
                self.machines.append(name)

    def _teachers(self, result):
        """A failure on this computer: on localhost itself, or a run_once
        check (which Ansible runs on the first machine, but is this one's)."""
        host = _field(result, "host").get_name()
        task = _field(result, "task")
        return host == "localhost" or bool(getattr(task, "run_once", False))

    def _machine_line(self, host, text):
        if host in self.printed:
            return
        self.printed.add(host)
        if host not in self.machines:
            self.machines.append(host)
        self.say("({done}/{total}) {line}".format(done=len(self.printed), total=len(self.machines),
                                                  line=text))

    def v2_runner_on_ok(self, result):
        host = _field(result, "host").get_name()
        facts = _field(result, "result").get("ansible_facts") or {}
        outcome = facts.get("loader_outcome")
        if host == "localhost" or not isinstance(outcome, dict) or host in self.failures:
            return
        self.outcomes[host] = outcome
        try:
            done = self.done_text(outcome)
        except Exception:  # an Ansible that shapes a field otherwise: the line still comes
            done = self._("done")
        self._machine_line(host, self._("{machine}: {done}").format(machine=host, done=done))

    def _not_done(self, result, unreachable):
        host = _field(result, "host").get_name()
        kind, line = self.classify(result, unreachable)
        if self._teachers(result) and not unreachable:
            if self.teacher is None:
                self.teacher = line
            return
        if host == "localhost" or host in self.failures:
            return
        self.failures[host] = (kind, line)
        self.outcomes.pop(host, None)
        self._machine_line(host, self._("{machine}: not done: {reason}").format(
            machine=host, reason=self.reason_text(kind, line)))

    def v2_runner_on_failed(self, result, ignore_errors=False):
        if not ignore_errors:
            self._not_done(result, unreachable=False)

    def v2_runner_on_unreachable(self, result):
        self._not_done(result, unreachable=True)

    def v2_playbook_on_stats(self, stats):
        self._stop_status()
        self.say("")
        reasons = {host: self.reason_text(*failure) for host, failure in self.failures.items()}
        # A check here fails with a message of the catalogue as it stands,
        # or with one already in the teacher's words.
        stopped = [self._(self.teacher) if self.teacher else "?"] if self.teacher is not None else []
        for line in summary(self._, self.machines, list(self.outcomes), reasons, stopped):
            self.say(line)
        folders = sorted({str(outcome["dest"]) for outcome in self.outcomes.values()
                          if outcome.get("dest")})
        for folder in folders:
            self.say(self._("The copies are in {folder}").format(folder=folder))


# ---- the same run as events, for the window «Класс» ----
def event_stream(environ=os.environ):
    """The pipe that LOADER_ROOM_EVENTS_FD names (inherited from whoever
    started the run), or None."""
    fd = environ.get("LOADER_ROOM_EVENTS_FD")
    if not fd:
        return None
    try:
        return os.fdopen(int(fd), "w", encoding="utf-8", buffering=1, closefd=False)
    except (ValueError, OSError):
        return None


def step_count(tasks):
    """How many steps a computer goes through, blocks opened (a rescue not
    counted: it runs only when a step fails)."""
    count = 0
    for task in tasks:
        if isinstance(task, list):
            count += step_count(task)
        elif hasattr(task, "block"):
            count += step_count(list(task.block) + list(getattr(task, "always", [])))
        else:
            count += 1
    return count


_Lines = CallbackModule


class CallbackModule(_Lines):  # noqa: F811 (the lines, with the events beside them)
    """The lines, and one JSON line per event on the events pipe when there
    is one: a computer starting a step, a computer done or not (with the
    words of its line and the reason's key), the run's summary."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.stream = event_stream()
        self.step_total = 0

    def emit(self, **event):
        if self.stream is None:
            return
        try:
            self.stream.write(json.dumps(event, ensure_ascii=False) + "\n")
        except (OSError, ValueError):  # the window has gone: the run goes on, its lines with it
            self.stream = None

    def v2_playbook_on_play_start(self, play):
        super().v2_playbook_on_play_start(play)
        try:
            self.step_total += step_count(play.get_tasks())
        except Exception:  # an Ansible whose inside differs: no count, the steps still come
            pass
        self.emit(event="computers", computers=list(self.machines), steps=self.step_total)

    def v2_runner_on_start(self, host, task):
        super().v2_runner_on_start(host, task)
        name = host.get_name()
        if self.stream is not None and name != "localhost" and name not in self.printed:
            self.emit(event="step", computer=name, step=task.get_name())

    def _machine_line(self, host, text):
        new = host not in self.printed
        super()._machine_line(host, text)
        if not new:
            return
        if host in self.failures:
            kind, line = self.failures[host]
            self.emit(event="done", computer=host, outcome="not_done", reason=kind,
                      text=self.reason_text(kind, line), line=text)
        else:
            try:
                done = self.done_text(self.outcomes.get(host, {}))
            except Exception:
                done = self._("done")
            self.emit(event="done", computer=host, outcome="done", reason=None, text=done, line=text)

    def v2_playbook_on_stats(self, stats):
        super().v2_playbook_on_stats(stats)
        not_done = {host: self.failures.get(host, ("not_reached", "")) for host in self.machines
                    if host not in self.outcomes}
        self.emit(event="finished", summary={
            "done": [host for host in self.machines if host in self.outcomes],
            "not_done": {host: {"reason": kind, "text": self.reason_text(kind, line)}
                         for host, (kind, line) in not_done.items()},
            "teacher": self.teacher,
            "total": len(self.machines)})
