"""Whether a computer already has everything setup would give it, so that a
run with nothing to do costs one step there. The teacher's computer works out
once, for every release of the table, the packages a computer of it installs
(each with its name, version, size and sha256); the computer compares them
with what dpkg and its packages folder say. Only a plain yes ends setup
there: anything unread or unknown is a "no", and the whole setup runs.
Pure Python, no third-party import (no python3-apt: the computer may not
have it yet).
"""
import fnmatch
import hashlib
import os
import stat

from ansible_collections.schoollab.loader_room.plugins.module_utils.packages import fields, for_machine, release_of
from ansible_collections.schoollab.loader_room.plugins.module_utils.releases import RELEASES

# What setup installs from the computer's own archive, beside the packages:
# dosbox, and python3-apt for its modules (the mending script's).
ARCHIVE_PACKAGES = ("dosbox", "python3-apt")
# The modes setup's file and copy steps give the folder and each package.
FOLDER_MODE, PACKAGE_MODE = 0o755, 0o644


def sha256_of(path):
    digest = hashlib.sha256()
    with open(path, "rb") as file:
        for block in iter(lambda: file.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def wanted_by_release(found, read=fields, digest=sha256_of):
    """{release: {"built_for": ..., "packages": [{file, name, version, size,
    sha256}]}} for each release of the table a computer could run, from
    by_release's answer; a release the folder has no launcher for is left
    out (its computers take the whole setup, which says why). Each package
    is read and hashed once, however many releases take it."""
    known = {}

    def described(path):
        if path not in known:
            name, version = read(path)
            known[path] = {"file": os.path.basename(path), "name": name, "version": version,
                           "size": os.path.getsize(path), "sha256": digest(path)}
        return known[path]

    wanted = {}
    for number, _code_name, _developer in RELEASES:
        paths, built_for = for_machine(found, number)
        if paths is not None:
            wanted[number] = {"built_for": built_for, "packages": [described(path) for path in paths]}
    return wanted


def os_release(text):
    """(VERSION_CODENAME, VERSION_ID) of an os-release file's text."""
    values = {}
    for line in text.splitlines():
        key, sep, value = line.strip().partition("=")
        if sep:
            values[key] = value.strip().strip("\"'")
    return values.get("VERSION_CODENAME", ""), values.get("VERSION_ID", "")


def release_read(text):
    """The release number setup would pick for the computer, from its
    os-release: the code name first, as for facts."""
    code_name, version_id = os_release(text)
    return release_of(code_name, version_id.split(".")[0])


def dpkg_states(text):
    """{package: (version, status)} from dpkg-query -W -f
    '${Package}\\t${Version}\\t${db:Status-Abbrev}\\n'."""
    states = {}
    for line in text.splitlines():
        parts = line.split("\t")
        if len(parts) == 3:
            states[parts[0]] = (parts[1], parts[2].strip())
    return states


def differences(wanted, states, audit, interrupted, folder):
    """What differs from what setup gives, one line each (none: in place).
    wanted: wanted_by_release's row for the computer's release (None when it
    has none); states: dpkg_states of the packages; audit: dpkg --audit's
    output; interrupted: whether dpkg's journal holds an install cut short;
    folder: the packages folder as entries() reads it (None when it is not a
    folder of the right mode)."""
    if wanted is None:
        return ["no packages worked out for this release"]
    found = []
    if audit.strip():
        found.append("dpkg --audit reports packages")
    if interrupted:
        found.append("an install was cut short")
    for name in ARCHIVE_PACKAGES:
        if states.get(name, ("", ""))[1] != "ii":
            found.append(name + " not installed")
    for package in wanted["packages"]:
        version, status = states.get(package["name"], ("", ""))
        if status != "ii" or version != package["version"]:
            found.append("{} not installed at {}".format(package["name"], package["version"]))
    if folder is None:
        found.append("no packages folder")
        return found
    files = {package["file"]: package for package in wanted["packages"]}
    for name, package in files.items():
        entry = folder.get(name)
        if entry is None or not entry["regular"] or entry["mode"] != PACKAGE_MODE \
                or entry["size"] != package["size"] or entry["sha256"]() != package["sha256"]:
            found.append(name + " differs in the packages folder")
    for name, entry in sorted(folder.items()):
        if name not in files and entry["regular"]:
            found.append(name + " left over in the packages folder")
    return found


def entries(path, digest=sha256_of):
    """The packages folder's *.deb entries as setup's find step sees them
    (hidden ones left out): {name: {regular, mode, size, sha256()}}, the
    hash read only when asked; None when the folder is missing, a link, or
    of another mode."""
    try:
        info = os.lstat(path)
    except FileNotFoundError:
        return None
    if not stat.S_ISDIR(info.st_mode) or stat.S_IMODE(info.st_mode) != FOLDER_MODE:
        return None
    found = {}
    for name in os.listdir(path):
        if name.startswith(".") or not fnmatch.fnmatch(name, "*.deb"):
            continue
        where = os.path.join(path, name)
        info = os.lstat(where)
        found[name] = {"regular": stat.S_ISREG(info.st_mode), "mode": stat.S_IMODE(info.st_mode),
                       "size": info.st_size, "sha256": lambda where=where: digest(where)}
    return found


def interrupted_install(updates="/var/lib/dpkg/updates"):
    """Whether dpkg's journal holds an install cut short (what makes dpkg
    ask for dpkg --configure -a)."""
    return any(name.isdigit() or name == "tmp.i" for name in os.listdir(updates))
