"""Machines of a test room, shared by the room test and the collect
benchmark: each an overlay over a base root of its Debian release, switched
on as its own sshd on a loopback port (127.0.0.1 only). Needs root and a
mount namespace of the caller's own (the overlays are mounted in it)."""
import os
import signal
import socket
import subprocess
import time
from pathlib import Path

BASE_PACKAGES = ("python3", "passwd", "openssh-server", "sudo")


def run(*command, **options):
    result = subprocess.run(command, capture_output=True, text=True, **options)
    if result.returncode != 0:
        raise RuntimeError(f"{' '.join(map(str, command))} failed:\n{result.stdout}{result.stderr}")
    return result.stdout


def wait_for(condition, seconds, what):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            raise RuntimeError(f"gave up waiting for {what} after {seconds} s")
        time.sleep(0.02)  # polling the condition, with a deadline


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def make_base(scripts, release, folder):
    """Starts making a fresh base root of a release; returns its process."""
    return subprocess.Popen([scripts / "debian-root", release, folder, *BASE_PACKAGES],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)


class Machine:
    """One machine, made in folder/name over the base root."""

    def __init__(self, scripts, folder, name, base, **traits):
        self.scripts, self.name, self.base, self.traits = scripts, name, base, traits
        self.port = free_port()
        self.folder = folder / name
        self.root = self.folder / "root"
        for part in ("upper", "work", "root"):
            (self.folder / part).mkdir(parents=True)
        run("mount", "-t", "overlay", "overlay", "-o",
            f"lowerdir={base},upperdir={self.folder / 'upper'},workdir={self.folder / 'work'}",
            str(self.root))

    def run(self, *command, **options):
        return run(str(self.scripts / "in-root"), str(self.root), *command, **options)

    def set_up(self, public_key, password, commands=()):
        """Host keys of its own; the teacher (UID 1000, in sudo, with the
        password for sudo) and root reached with the key; then commands."""
        self.run("sh", "-euc", " && ".join([
            "ssh-keygen -A", "mkdir -p /run/sshd",
            # No audit rights in a test's namespace: the login's uid is not recorded.
            "sed -i 's/^session\\s*required\\s*pam_loginuid.so/session optional pam_loginuid.so/' "
            "/etc/pam.d/sshd",
            "useradd --create-home --uid 1000 --groups sudo --shell /bin/bash teacher",
            f"echo 'teacher:{password}' | chpasswd",
            "for home in /root /home/teacher; do mkdir -p $home/.ssh; "
            f"echo '{public_key}' > $home/.ssh/authorized_keys; done",
            "chown -R teacher:teacher /home/teacher/.ssh", *commands]))

    def processes(self):
        """The processes of the machine as it runs: its sshd and all it started,
        which share the sshd's mount namespace."""
        found = []
        for entry in os.listdir("/proc"):
            try:
                if entry.isdigit() and os.readlink(f"/proc/{entry}/ns/mnt") == self.namespace:
                    found.append((int(entry), Path(f"/proc/{entry}/cmdline").read_bytes().split(b"\0")))
            except OSError:
                pass  # gone meanwhile
        return found

    def switch_on(self):
        log = open(self.folder / "sshd.log", "ab")
        # in-root ends by running sshd in the process it started as.
        sshd = subprocess.Popen([self.scripts / "in-root", self.root, "/usr/sbin/sshd", "-D", "-e",
                                 "-p", str(self.port), "-o", "ListenAddress=127.0.0.1"],
                                stdout=log, stderr=log, start_new_session=True)
        log.close()

        def answers():
            with socket.socket() as probe:
                return probe.connect_ex(("127.0.0.1", self.port)) == 0
        wait_for(answers, 30, f"{self.name}'s sshd")
        self.namespace = os.readlink(f"/proc/{sshd.pid}/ns/mnt")
        self.sshd = sshd

    def switch_off(self):
        """Every process of the machine killed at once, as a power cut does."""
        if not hasattr(self, "sshd"):
            return
        for pid, _ in self.processes():
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self.sshd.wait()
        wait_for(lambda: not self.processes(), 30, f"{self.name} to stop")

    def remove(self):
        self.switch_off()
        subprocess.run(["umount", "-l", str(self.root)])
