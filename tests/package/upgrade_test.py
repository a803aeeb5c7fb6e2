#!/usr/bin/python3
"""A Debian 12 machine with the launcher (its Debian 12 build) and an
environment's package, installed with --no-install-recommends, upgraded to
Debian 13 as Debian's release notes say: its sources switched to trixie,
with the room's folder of packages as a local repository beside them,
apt-get full-upgrade, then apt-get autoremove. Nothing that the launcher,
the environment or their dependencies brought may be left obsolete (`apt
list '?obsolete'`), the Debian 13 build must be the one installed and
`dpkg --audit` must find nothing. With only the Debian 12 build offered, the
same check must find the Debian 12 GTK 2 library left behind.

Usage: upgrade_test.py <Debian 12 packages dir> <Debian 13 packages dir> <base root>
The base root is a fresh minimal Debian 12 root (the package_base_root test
makes it on Debian 12); each case is an overlay over it, thrown away after.
Exits with 77, which ctest counts as skipped, when it cannot run here: not
root, inside a chroot (the Debian 13 build is made from the host), not on
Debian 12, no mount namespace, a build missing. Needs Debian's archive.
"""
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

try:
    import pytest
except ImportError:
    print("skipped: no pytest here (scripts/install-deps --test installs python3-pytest)")
    sys.exit(77)

HERE = Path(__file__).resolve()
SOURCE = HERE.parents[2]
DEADLINE = 2400  # seconds for one command in a machine, on a loaded machine


def skip(reason):
    print(f"skipped: {reason}")
    sys.exit(77)


def main():
    if len(sys.argv) != 4:
        print(__doc__.split("\n\n")[1], file=sys.stderr)
        sys.exit(2)
    twelve, thirteen, base = (Path(argument).resolve() for argument in sys.argv[1:])
    if os.geteuid() != 0:
        skip("needs root (the machines are overlays entered with chroot)")
    if subprocess.run(["ischroot"]).returncode == 0:
        skip("runs inside a chroot; the Debian 13 build it needs is made from the host")
    release = subprocess.run(["sh", "-c", ". /etc/os-release && echo $VERSION_ID"],
                             capture_output=True, text=True).stdout.strip()
    if release != "12":
        skip("the machine upgraded is made from this machine's Debian 12 base root and build")
    if subprocess.run(["unshare", "--mount", "true"], capture_output=True).returncode != 0:
        skip("no mount namespace here")
    for folder, pattern in ((twelve, "loader_*~deb12u1_*.deb"), (thirteen, "loader_*~deb13u1_*.deb")):
        if not list(folder.glob(pattern)):
            skip(f"no {pattern} in {folder} (the debian_packages tests build them)")
    if not (base / "var/lib/dpkg/status").exists():
        print(f"FAILED: no base root in {base} (the package_base_root test makes it)")
        sys.exit(1)
    # The overlays are mounted in a mount namespace of the test's own: nothing
    # stays mounted when it ends, however it ends.
    os.execvpe("unshare", ["unshare", "--mount", "--propagation", "private", "--",
                           sys.executable, "-B", "-m", "pytest", "-q", "-s", "-p", "no:cacheprovider",
                           "-o", "console_output_style=classic", str(HERE)],
               dict(os.environ, LOADER_UPGRADE_ARGS="\n".join(map(str, (twelve, thirteen, base)))))


def run(*command, **options):
    result = subprocess.run(command, capture_output=True, text=True, timeout=DEADLINE, **options)
    if result.returncode != 0:
        raise AssertionError(f"{' '.join(map(str, command))} ended with {result.returncode}:\n"
                             f"{result.stdout[-6000:]}{result.stderr[-3000:]}")
    return result.stdout


class Machine:
    """An overlay over layers (the top first) with a writable layer of its own."""

    def __init__(self, folder, layers):
        self.upper, self.root = folder / "upper", folder / "root"
        for part in ("upper", "work", "root"):
            (folder / part).mkdir(parents=True)
        run("mount", "-t", "overlay", "overlay", "-o",
            f"lowerdir={':'.join(map(str, layers))},upperdir={self.upper},workdir={folder / 'work'}",
            str(self.root))
        self.mounts = [self.root]

    def bind(self, folder, inside):
        target = self.root / inside
        target.mkdir(parents=True, exist_ok=True)
        run("mount", "--bind", str(folder), str(target))
        self.mounts.append(target)

    def sh(self, script):
        return run(str(SOURCE / "scripts/in-root"), str(self.root), "env", "DEBIAN_FRONTEND=noninteractive",
                   "LC_ALL=C.UTF-8", "sh", "-euc", script)

    def apt(self, script):
        """apt's commands without the disk syncs, which a throwaway machine
        does not need (the base root has eatmydata)."""
        return self.sh(f"exec eatmydata sh -euc {shlex.quote(script)}")

    def installed(self):
        """{package: version} of every installed package."""
        out = self.sh("dpkg-query -W -f '${db:Status-Status} ${Package} ${Version}\\n'")
        return {name: version for status, name, version in
                (line.split() for line in out.splitlines()) if status == "installed"}

    def remove(self):
        for target in reversed(self.mounts):
            subprocess.run(["umount", "-l", str(target)])


@pytest.fixture(scope="session")
def setting():
    twelve, thirteen, base = map(Path, os.environ["LOADER_UPGRADE_ARGS"].split("\n"))
    work = Path(tempfile.mkdtemp(prefix="loader-upgrade.", dir="/var/tmp"))
    try:
        yield prepared(work, twelve, thirteen, base)
    finally:
        # Nothing is mounted there any more (each machine unmounts its own).
        subprocess.run(["rm", "-rf", "--one-file-system", str(work)])


def prepared(work, twelve, thirteen, base):
    work.chmod(0o755)  # apt reads the local repository as its own user
    loader12 = next(twelve.glob("loader_*~deb12u1_*.deb"))
    loader13 = next(thirteen.glob("loader_*~deb13u1_*.deb"))
    # A tiny environment's package, as a teacher makes one.
    copy = work / "pascal"
    (copy / "BIN").mkdir(parents=True)
    (copy / "BIN/TURBO.EXE").write_bytes(b"MZ")
    environment = Path(run(str(SOURCE / "teacher/loader-package-environment"), "pascal", str(copy), str(work)).strip())
    # The Debian 12 machine, made once for both cases: the launcher and the
    # environment as the room sets them up, without recommends.
    (work / "debs").mkdir()
    machine = Machine(work / "debian12", [base])
    try:
        for deb in (loader12, environment):
            shutil.copy(deb, machine.root / "tmp")
        before = machine.installed()
        machine.apt("apt-get -q update && apt-get -q -y --no-install-recommends install "
                   f"/tmp/{loader12.name} /tmp/{environment.name} && rm /tmp/*.deb && apt-get clean")
        after = machine.installed()
    finally:
        machine.remove()
    theirs = sorted(set(after) - set(before))
    assert {"loader", "loader-pascal", "dosbox"} <= set(theirs), theirs
    # apt's downloads, shared by the cases: the second fetches nothing again.
    (work / "archives/partial").mkdir(parents=True)
    return dict(work=work, base=base, debian12=work / "debian12/upper", theirs=theirs,
                builds={"12": loader12, "13": loader13}, environment=environment,
                archive=(base / "etc/apt/sources.list").read_text())


def upgrade(setting, offered, name):
    """The Debian 12 machine upgraded to 13, the room's folder holding the
    launcher's builds for these releases and the environment; returns it,
    still mounted."""
    work = setting["work"]
    repo = work / f"repo-{name}"
    repo.mkdir()
    for deb in [setting["builds"][release] for release in offered] + [setting["environment"]]:
        shutil.copy(deb, repo)
    (repo / "Packages").write_text(run("dpkg-scanpackages", "-m", ".", cwd=repo))
    machine = Machine(work / name, [setting["debian12"], setting["base"]])
    machine.bind(work / "archives", "var/cache/apt/archives")
    machine.bind(repo, "srv/loader-packages")
    # Every line of Debian 12's archive switched to trixie (the security
    # suite's name is trixie-security too), and the room's folder.
    sources = re.sub(r"\bbookworm\b", "trixie", setting["archive"])
    (machine.root / "etc/apt/sources.list").write_text(
        sources + "deb [trusted=yes] file:/srv/loader-packages ./\n")
    keep = "-o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold"
    machine.apt(f"apt-get -q update && apt-get -q -y {keep} --no-install-recommends full-upgrade "
               "&& apt-get -q -y autoremove")
    return machine


CASES = {
    # The room's folder has the Debian 13 build: it replaces the 12 one and
    # brings the release's own libraries.
    "debian_13_build_offered": dict(offered=("12", "13"), installed="13", obsolete=None),
    # Only the Debian 12 build: it stays, and keeps Debian 12's GTK 2
    # library, which trixie no longer has.
    "only_debian_12_build_offered": dict(offered=("12",), installed="12", obsolete=r"^libgtk2\.0-0$"),
}


@pytest.mark.parametrize("case", CASES, ids=list(CASES))
def test_upgrade_to_debian_13(setting, case):
    expected = CASES[case]
    machine = upgrade(setting, expected["offered"], case)
    try:
        listed = machine.sh("apt list '?obsolete' 2>/dev/null")
        obsolete = sorted(line.split("/")[0] for line in listed.splitlines() if "/" in line)
        theirs_obsolete = [name for name in obsolete if name in setting["theirs"]]
        installed = machine.installed()
        audit = subprocess.run([str(SOURCE / "scripts/in-root"), str(machine.root), "dpkg", "--audit"],
                               capture_output=True, text=True)
    finally:
        machine.remove()
    print(f"\n{case}: loader {installed.get('loader')}; obsolete: {', '.join(obsolete) or 'none'}; "
          f"of those, brought by loader or the environment: {', '.join(theirs_obsolete) or 'none'}")
    build = setting["builds"][expected["installed"]]
    version = run("dpkg-deb", "-f", str(build), "Version").strip()
    assert installed.get("loader") == version, f"loader {installed.get('loader')} installed, not {version}"
    assert "loader-pascal" in installed
    assert audit.returncode == 0 and not audit.stdout.strip(), audit.stdout + audit.stderr
    if expected["obsolete"] is None:
        assert theirs_obsolete == [], f"left obsolete: {theirs_obsolete} (all obsolete: {obsolete})"
    else:
        assert any(re.search(expected["obsolete"], name) for name in theirs_obsolete), \
            f"{expected['obsolete']} not among the obsolete: {obsolete}"


if __name__ == "__main__":
    main()
