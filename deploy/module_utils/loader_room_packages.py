"""The newest package of each name in the teacher's packages folder: the
launcher's loader_*.deb and the environments' loader-*_all.deb, never the
teacher's own loader-teacher; the launcher first. Older files left there do
no harm. Pure Python, no third-party import; dpkg does the reading.
"""
import glob
import os
import subprocess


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


def newest(folder, read=fields, is_newer=newer):
    """The paths of the newest package of each name, the launcher first."""
    folder = os.path.expanduser(folder)
    best = {}
    for path in sorted(glob.glob(os.path.join(glob.escape(folder), "loader_*.deb")) +
                       glob.glob(os.path.join(glob.escape(folder), "loader-*_all.deb"))):
        found = read(path)
        if found is None:
            continue
        name, version = found
        if name == "loader-teacher":
            continue
        if name not in best or is_newer(version, best[name][0]):
            best[name] = (version, path)
    return [best[name][1] for name in sorted(best, key=lambda name: (name != "loader", name))]
