# What a run of loader-room prints: one line per machine as it finishes (what
# was done, or why not in plain words), a count as it goes, and a summary at
# the end whatever happened. Russian under a ru_* locale, English otherwise,
# from loader-room's own message catalogue. Ansible's own log: loader-room -v.
import re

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

# Why a machine was not done, by what Ansible or the machine said (a machine's
# own programs may speak Russian: ssh passes LANG on, and a school's machine
# may be set to it); the first that matches names it. Host key before
# unreachable: ssh says both.
REASONS = [
    ("host_key", re.compile(r"REMOTE HOST IDENTIFICATION HAS CHANGED|Host key verification failed", re.I)),
    ("unreachable", re.compile(r"Connection refused|No route to host|Connection timed out|timed out"
                               r"|Could not resolve hostname|Network is unreachable"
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

    # ---- words ----
    def _(self, message):
        return self.i18n.gettext(message)

    def n_(self, singular, plural, count):
        return self.i18n.ngettext(singular, plural, count)

    def say(self, line):
        self._display.display(line)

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
                "no_space": self._("no space left on its disk"),
                "failed": self._("could not be written")}.get(why, str(why))

    def reason_text(self, kind, line):
        if kind == "unreachable":
            return self._("switched off or unreachable over the network")
        if kind == "host_key":
            return self._("its ssh host key has changed (check the computer, then forget the old key: "
                          "ssh-keygen -R NAME)")
        if kind == "sudo_password":
            return self._("sudo asks for a password: run the command again with -K")
        if kind == "no_space":
            return self._("no space left on its disk")
        if kind == "dpkg_busy":
            return self._("its packages are busy with another job (an update?): try again later")
        if kind == "python_missing":
            return self._("python3 is missing there (install it: apt install python3)")
        return self._("failed: {error}").format(error=line or "?")

    # ---- events ----
    def v2_playbook_on_start(self, playbook):
        # The machines are those of every play: the first play, on this
        # computer alone, may stop the run before the computers' play starts.
        try:
            self.plays = list(playbook.get_plays())
        except Exception:
            self.plays = []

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
        kind, line = reason(_field(result, "result"), unreachable)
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
