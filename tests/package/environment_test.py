#!/usr/bin/python3
"""An environment's package as dpkg takes it: every file name listed so that
dpkg --verify reads it, the same copy packed to the same .deb byte for byte,
and Installed-Size as dpkg-gencontrol counts it.

    python3 -m pytest tests/package/environment_test.py
A case that cannot have what it needs here (root, to install into a
throwaway root; a tool) skips.
"""
import hashlib
import os
import shutil
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

DEADLINE = 60  # seconds for one command
SOURCE = Path(__file__).resolve().parents[2]

# {name in the teacher's copy (bytes: not every name is UTF-8)}, by case name.
ODD_NAMES = {
    "backslash": b"A\\B.TXT",
    "blank": b"TWO WORDS.PAS",
    "latin1_byte": b"ODD\xe9.PAS",
    "cyrillic": "ПРОГРАММА.PAS".encode(),
    "backslash_in_a_folder": b"SUB\\DIR/FILE.TXT",
    "leading_blank": b" LEAD.TXT",
    "two_blanks_inside": b"A  B.TXT",
}


def run(*command, cwd=None, env=None):
    result = subprocess.run(command, capture_output=True, cwd=cwd, env=env, timeout=DEADLINE)
    if result.returncode != 0:
        raise AssertionError(f"{command} ended with {result.returncode}:\n"
                             f"{result.stdout.decode(errors='replace')}"
                             f"{result.stderr.decode(errors='replace')}")
    return result.stdout.decode(errors="replace")


class Case:
    def __init__(self, tmp, source):
        self.tmp = tmp
        self.command = source / "teacher" / "loader-package-environment"

    def copy(self, files):
        """A teacher's copy with these {bytes name: bytes content}, a day old."""
        folder = Path(tempfile.mkdtemp(dir=self.tmp, prefix="copy-"))
        for name, content in files.items():
            path = os.path.join(bytes(folder), name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as file:
                file.write(content)
        yesterday = time.time() - 86400
        for top, folders, names in os.walk(bytes(folder)):
            for name in folders + names:
                os.utime(os.path.join(top, name), (yesterday, yesterday))
        os.utime(folder, (yesterday, yesterday))
        return folder

    def pack(self, folder):
        out = Path(tempfile.mkdtemp(dir=self.tmp, prefix="out-"))
        return Path(run(str(self.command), "pascal", str(folder), str(out)).strip())

    def installed(self, deb):
        """A throwaway root with only this package installed in it."""
        if os.geteuid() != 0:
            pytest.skip("installing into a throwaway root needs root")
        root = Path(tempfile.mkdtemp(dir=self.tmp, prefix="root-"))
        for folder in ("var/lib/dpkg/info", "var/lib/dpkg/updates"):
            (root / folder).mkdir(parents=True)
        (root / "var/lib/dpkg/status").touch()
        # The launcher it depends on is not what is checked here.
        run("dpkg", f"--root={root}", "--force-depends", "--install", str(deb))
        return root


def verify(root):
    """dpkg --verify's complaints: its own error status, or a line per file
    that differs from its md5sums."""
    result = subprocess.run(["dpkg", f"--root={root}", "--verify", "loader-pascal"],
                            capture_output=True, timeout=DEADLINE)
    return result.returncode, (result.stdout + result.stderr).decode(errors="replace")


def odd_name(name):
    def check(case):
        deb = case.pack(case.copy({name: b"content\r\n", b"PLAIN.TXT": b"plain\r\n"}))
        root = case.installed(deb)
        status, said = verify(root)
        problems = []
        if status != 0 or said:
            problems.append(f"dpkg --verify on an untouched install: status {status}:\n{said}")
        # And it does read the file: a change to it is found.
        with open(os.path.join(bytes(root / "usr/lib/loader/res/pascal"), name), "ab") as file:
            file.write(b"changed")
        status, said = verify(root)
        if "5" not in said.split("\n")[0][:9]:
            problems.append(f"dpkg --verify did not find the changed file: status {status}:\n{said}")
        return problems
    return check


def packs_byte_for_byte(case):
    folder = case.copy({b"TURBO.EXE": b"MZ" + bytes(range(256)), "ПРИМЕР.PAS".encode(): b"begin end.\r\n",
                        b"BGI/EGAVGA.BGI": b"driver"})
    first = case.pack(folder)
    # The second build in a later second, with another umask: nothing of the
    # build's own may end up in the package.
    start = int(time.time())
    deadline = time.monotonic() + 5
    while int(time.time()) == start and time.monotonic() < deadline:
        time.sleep(0.05)
    old = os.umask(0o077)
    try:
        second = case.pack(folder)
    finally:
        os.umask(old)
    digests = [hashlib.sha256(deb.read_bytes()).hexdigest() for deb in (first, second)]
    problems = []
    if first.name != second.name:
        problems.append(f"two versions for one copy: {first.name}, {second.name}")
    if digests[0] != digests[1]:
        problems.append(f"two different packages for one copy: {digests}")
    listing = run("dpkg-deb", "--contents", str(first))
    if any(not line.startswith(("drwxr-xr-x root/root", "-rw-r--r-- root/root"))
           for line in listing.splitlines()):
        problems.append(f"an entry not root's, or not read-only for the students:\n{listing}")
    return problems


def installed_size_as_dpkg_gencontrol(case):
    deb = case.pack(case.copy({b"TURBO.EXE": b"x" * 5000, b"TURBO.TP": b"x" * 1024,
                               b"EMPTY.TXT": b"", b"BGI/ONE.BGI": b"x" * 1025}))
    work = case.tmp / "gencontrol"
    tree = work / "debian" / "loader-pascal"
    tree.mkdir(parents=True)
    run("dpkg-deb", "--extract", str(deb), str(tree))
    (tree / "DEBIAN").mkdir()  # there when dh_gencontrol counts
    version = run("dpkg-deb", "--field", str(deb), "Version").strip()
    (work / "debian" / "control").write_text(
        "Source: loader-pascal\nMaintainer: A <a@example.org>\n\n"
        "Package: loader-pascal\nArchitecture: all\nDescription: x\n x\n")
    (work / "debian" / "changelog").write_text(
        f"loader-pascal ({version}) unstable; urgency=medium\n\n  * x\n\n"
        " -- A <a@example.org>  Thu, 01 Jan 2026 00:00:00 +0000\n")
    counted = run("dpkg-gencontrol", "-ploader-pascal", "-Pdebian/loader-pascal", "-O", cwd=work)
    expected = next(line.split(":")[1].strip() for line in counted.splitlines()
                    if line.startswith("Installed-Size:"))
    declared = run("dpkg-deb", "--field", str(deb), "Installed-Size").strip()
    return [] if declared == expected else [f"Installed-Size {declared}, dpkg-gencontrol counts {expected}"]


def refuses_a_line_break(case):
    folder = case.copy({b"TWO\nLINES.TXT": b"x"})
    result = subprocess.run([str(case.command), "pascal", str(folder), str(case.tmp)],
                            capture_output=True, text=True, timeout=DEADLINE)
    problems = []
    if result.returncode == 0:
        problems.append(f"packed a name with a line break: {result.stdout}")
    if "line break" not in result.stderr:
        problems.append(f"no word of the line break: {result.stderr}")
    return problems


CASES = {
    **{f"dpkg_verifies_a_name_with_{key}": odd_name(name) for key, name in ODD_NAMES.items()},
    "the_same_copy_packs_to_the_same_deb_byte_for_byte": packs_byte_for_byte,
    "installed_size_is_what_dpkg_gencontrol_counts": installed_size_as_dpkg_gencontrol,
    "a_name_with_a_line_break_is_refused": refuses_a_line_break,
}


@pytest.fixture
def case(tmp_path):
    for tool in ("dpkg", "dpkg-deb", "dpkg-gencontrol"):
        if not shutil.which(tool):
            pytest.skip(f"no {tool} here (scripts/install-deps --test installs it)")
    return Case(tmp_path, SOURCE)


@pytest.mark.parametrize("check", CASES.values(), ids=CASES.keys())
def test_environment_package(case, check):
    problems = check(case)
    assert not problems, "\n".join(problems)
