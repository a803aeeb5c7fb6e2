"""A run of a playbook from the window: ansible-playbook started with the
events pipe and, when asked for, the sudo password on a pipe of its own
(never on disk); both read by the main loop as they come, never waited on."""
import os
import signal
import subprocess

from gi.repository import GLib

from . import paths

STOP_GRACE = 15  # seconds after the stop before ansible-playbook is ended outright


class Run:
    def __init__(self, command, room, extra=(), limit=None, password=None, on_event=None, on_end=None):
        paths.collection()
        from ansible_collections.schoollab.loader_room.plugins.module_utils.run import (
            EVENTS_FD, PLAYBOOKS, Events, playbook_command)
        rest = ["--limit", ",".join(limit)] if limit else []
        self.argv, self.environment, _shown = playbook_command(
            paths.playbooks(), room, PLAYBOOKS[command], list(extra), rest, localedir=paths.localedir())
        self.events_fd_name = EVENTS_FD
        self.reader = Events()
        self.password = password
        self.on_event, self.on_end = on_event, on_end
        self.output = []
        self.process = None
        self.stopping = False
        self._watches = []

    def start(self):
        events_read, events_write = os.pipe()
        os.set_blocking(events_read, False)
        keep = [events_write]
        argv = list(self.argv)
        environment = dict(self.environment)
        environment[self.events_fd_name] = str(events_write)
        password_read = None
        if self.password is not None:
            # A pipe on its standard input holds the password until ansible-playbook
            # reads it: nothing on disk. (Named as "-": a /dev/fd/ path it resolves
            # to the pipe's own name, which is no file.)
            password_read, password_write = os.pipe()
            os.write(password_write, self.password.encode() + b"\n")
            os.close(password_write)
            argv += ["--become-password-file", "-"]
            self.password = None
        try:
            self.process = subprocess.Popen(argv, env=environment, pass_fds=keep,
                                            stdin=subprocess.DEVNULL if password_read is None else password_read,
                                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                            start_new_session=True)
        finally:
            for fd in keep + ([password_read] if password_read is not None else []):
                os.close(fd)
        os.set_blocking(self.process.stdout.fileno(), False)
        self._watches = [
            GLib.io_add_watch(events_read, GLib.PRIORITY_DEFAULT, GLib.IO_IN | GLib.IO_HUP | GLib.IO_ERR,
                              self._events),
            GLib.io_add_watch(self.process.stdout.fileno(), GLib.PRIORITY_DEFAULT,
                              GLib.IO_IN | GLib.IO_HUP | GLib.IO_ERR, self._lines),
        ]
        self._events_fd = events_read
        self._open = 2
        self._status = None
        GLib.child_watch_add(GLib.PRIORITY_DEFAULT, self.process.pid, self._exited)

    def _events(self, fd, condition):
        try:
            data = os.read(fd, 65536)
        except BlockingIOError:
            return True
        except OSError:
            data = b""
        if data:
            for event in self.reader.feed(data):
                if self.on_event:
                    self.on_event(event)
            return True
        os.close(fd)
        self._closed()
        return False

    def _lines(self, fd, condition):
        try:
            data = os.read(fd, 65536)
        except BlockingIOError:
            return True
        except OSError:
            data = b""
        if data:
            self.output.append(data)
            return True
        self.process.stdout.close()
        self._closed()
        return False

    def _exited(self, pid, status):
        self.process.returncode = os.waitstatus_to_exitcode(status)
        self._status = self.process.returncode
        self._closed()

    def _closed(self):
        # The end is said once the events are all read and the process is gone.
        self._open -= 1
        if self._open == -1 and self.on_end:
            self.on_end(self._status, self.stopping)

    @property
    def running(self):
        return self.process is not None and self._open > -1

    def stop(self):
        """Ctrl-C as Ansible takes it: the steps under way are ended, and a
        rerun mends what they left."""
        if not self.running:
            return
        self.stopping = True
        try:
            self.process.send_signal(signal.SIGINT)
        except ProcessLookupError:
            return
        GLib.timeout_add_seconds(STOP_GRACE, self._end_outright)

    def _end_outright(self):
        if self.running:
            try:
                os.killpg(self.process.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        return False

    def text(self):
        return b"".join(self.output).decode("utf-8", "replace")
