"""The newest package of each name in the teacher's packages folder: the
launcher's loader_*.deb (for each release it was built for) and the
environments' loader-*_all.deb, never the teacher's own loader-teacher.
Older files left there do no harm. Pure Python, no third-party import; dpkg
does the reading.
"""
import glob
import os
import re
import subprocess

from ansible_collections.schoollab.loader_room.plugins.module_utils.releases import CODE_NAMES
from ansible_collections.schoollab.loader_room.plugins.module_utils.texts import N_

# A launcher built for one Debian release says so in its version
# (1.0.0~deb13u1): its libraries are that release's.
RELEASE_BUILD = re.compile(r"~deb(\d+)u\d+$")
# Why the packages folder cannot set a computer up, in the teacher's words.
NO_FOLDER = N_("there is no packages folder {folder}")
NO_LAUNCHER = N_("the packages folder {folder} holds no launcher package loader_*.deb")


def fields(path):
    """(Package, Version) of a .deb, or None for a file that is not one (a
    download cut short)."""
    result = subprocess.run(["dpkg-deb", "-f", path, "Package", "Version"], capture_output=True,
                            text=True, check=False)
    if result.returncode != 0:
        return None
    info = dict(line.split(": ", 1) for line in result.stdout.splitlines() if ": " in line)
    if not info.get("Package") or not info.get("Version"):
        return None
    return info["Package"], info["Version"]


def newer(one, other):
    return subprocess.run(["dpkg", "--compare-versions", one, "gt", other],
                          check=False).returncode == 0


def release_of(code_name, major_version):
    """The Debian release number a machine runs: its code name first, since
    testing reports no number of its own."""
    return CODE_NAMES.get(code_name) or (major_version if str(major_version).isdigit() else "")


def by_release(folder, read=fields, is_newer=newer):
    """{"launchers": {release: path}, "environments": [paths]}: the newest
    launcher built for each release ("" for a build that names none, which
    serves a release with no build of its own) and the newest package of each
    environment, which are the same on every release."""
    folder = os.path.expanduser(folder)
    launchers, environments = {}, {}
    for path in sorted(glob.glob(os.path.join(glob.escape(folder), "loader_*.deb")) +
                       glob.glob(os.path.join(glob.escape(folder), "loader-*_all.deb"))):
        found = read(path)
        if found is None:
            continue
        name, version = found
        if name == "loader-teacher":
            continue
        if name == "loader":
            match = RELEASE_BUILD.search(version)
            best, key = launchers, match.group(1) if match else ""
        else:
            best, key = environments, name
        if key not in best or is_newer(version, best[key][0]):
            best[key] = (version, path)
    return {"launchers": {release: found[1] for release, found in launchers.items()},
            "environments": [environments[name][1] for name in sorted(environments)]}


def folder_problem(folder, t, found=None):
    """Why the packages folder cannot set up any computer, through the
    gettext function t; "" when it can. `found` is by_release's answer for
    it, when known. loader-room asks first, the setup playbook again."""
    where = os.path.expanduser(folder)
    if not os.path.isdir(where):
        return t(NO_FOLDER).format(folder=where)
    if not (found or by_release(where))["launchers"]:
        return t(NO_LAUNCHER).format(folder=where)
    return ""


def for_machine(found, release):
    """(the packages one computer installs, the launcher first, and the
    release its launcher was built for), or (None, None) when the folder has
    none that installs there. A computer's own release's build comes first,
    then one that names no release; failing both, the newest build for an
    older release, which installs on a newer one (its line says so, as that
    computer then keeps the older release's libraries), never a newer
    release's, which would not install."""
    launchers = found["launchers"]
    if release in launchers:
        built_for = release
    elif "" in launchers:
        built_for = ""
    else:
        older = [key for key in launchers if key.isdigit() and release.isdigit() and int(key) < int(release)]
        if not older:
            return None, None
        built_for = max(older, key=int)
    return [launchers[built_for]] + found["environments"], built_for
