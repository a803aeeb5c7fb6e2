"""What the tests of the teacher's side of collect share: a computer's
answer and archive made as the computer makes them (format-3 index, built
here, not by pack), a collect run as the playbook runs it (start, unpack
for each archive, finish for every computer at once), and the pictures
read back as data."""
import io
import json
import os
import stat
import tarfile
import zlib

import pytest

from deep_trees import empty_folder
from ansible_collections.schoollab.loader_room.plugins.module_utils import collect_receive as receive

DIR = object()  # a folder, in a tree given as {raw path: bytes or DIR}
FOLDER = "/"  # a folder, in a tree read back


def times_of(content):
    """(size, mtime, ctime) a computer would report for content: equal for
    equal content, so that an unchanged file is not sent again."""
    stamp = float(zlib.crc32(content))
    return [len(content), stamp, stamp]


def with_folders(tree):
    """tree with every folder its paths imply."""
    whole = dict(tree)
    for raw in tree:
        parts = raw.split(b"/")
        for depth in range(1, len(parts)):
            whole.setdefault(b"/".join(parts[:depth]), DIR)
    return whole


def index_for(trees, have):
    """(index, [member data]) of a computer whose students hold trees
    {student: tree}, sending what have (the teacher's side) has not."""
    index, blobs = {"format": 3, "students": {}, "entries": []}, []
    for student, tree in trees.items():
        known = have.get(student, {})
        files, folders, seen = known.get("f", {}), set(known.get("d", [])), []
        for raw, content in sorted(with_folders(tree).items()):
            key = raw.hex()
            seen.append(key)
            if content is DIR:
                if key not in folders:
                    index["entries"].append({"student": student, "key": key, "kind": "d"})
            elif files.get(key) != times_of(content):
                size, mtime, ctime = times_of(content)
                index["entries"].append({"student": student, "key": key, "kind": "f", "size": size,
                                         "mtime": mtime, "ctime": ctime, "member": str(len(blobs))})
                blobs.append(content)
        index["students"][student] = {"seen": seen, "not_copied": []}
    return index, blobs


def write_archive(path, index, blobs):
    """The archive as a computer sends it: index.json, then the members by number."""
    with tarfile.open(path, "w", format=tarfile.PAX_FORMAT) as tar:
        for name, data in [("index.json", json.dumps(index).encode())] + \
                [(str(number), blob) for number, blob in enumerate(blobs)]:
            member = tarfile.TarInfo(name)
            member.size = len(data)
            tar.addfile(member, io.BytesIO(data))


class Lesson:
    """The teacher's DIR, collected into as collect.yml does."""

    def __init__(self, tmp):
        self.tmp = tmp
        self.dest = tmp / "collected"

    def collect(self, computers, label):
        """One collect: computers {host: {student: tree}, or None for one not
        reached}. Returns {host: its record}."""
        started = receive.start(str(self.dest), list(computers))
        results = {}
        for host, trees in computers.items():
            if trees is None:
                results[host] = {"packed": None}
                continue
            index, blobs = index_for(trees, started["have"][host])
            if index["entries"]:
                archive = self.dest / ".loader-collect" / "incoming" / f"{host}.tar"
                write_archive(archive, index, blobs)
                record = receive.unpack(started["dest"], host, str(archive), label)
                results[host] = {"packed": {"sent": len(index["entries"])}, "unpacked": {"record": record}}
            else:
                results[host] = {"packed": {"sent": 0, "students": list(trees), "index": index}}
        return receive.finish(started["dest"], label, results)

    def picture(self, label, host, student):
        return tree_of(self.dest / "Сборы" / label / host / student)

    def newest(self, host, student):
        return tree_of(self.dest / host / student)

    def record(self, label, host):
        return json.loads((self.dest / ".loader-collect" / "collects" / label / f"{host}.json").read_text())


def _entries(root):
    """(path, lstat, its folder's fd) of all under root, root followed if a
    link; folder by folder from an open fd, so that any depth is read."""
    try:
        fd = os.open(root, os.O_RDONLY | os.O_DIRECTORY)
    except FileNotFoundError:
        return
    pending = [("", fd)]
    while pending:
        where, fd = pending.pop()
        try:
            for name in sorted(os.listdir(fd)):
                info = os.stat(name, dir_fd=fd, follow_symlinks=False)
                path = f"{where}/{name}" if where else name
                yield path, info, fd
                if stat.S_ISDIR(info.st_mode):
                    pending.append((path, os.open(name, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW, dir_fd=fd)))
        finally:
            os.close(fd)


def _read(fd):
    with os.fdopen(os.dup(fd), "rb") as f:
        return f.read()


def tree_of(root, content=_read):
    """{path: bytes (or content(fd)), or "/" for a folder} under root,
    followed through the link root may be; {} where there is nothing."""
    tree = {}
    for path, info, folder in _entries(root):
        if stat.S_ISDIR(info.st_mode):
            tree[path] = FOLDER
        else:
            fd = os.open(path.rpartition("/")[2], os.O_RDONLY | os.O_NOFOLLOW, dir_fd=folder)
            try:
                tree[path] = content(fd)
            finally:
                os.close(fd)
    return tree


def everything_under(root):
    """{path: (kind, inode, bytes or link target)} of all under root, links
    not followed: what must stay as it was."""
    found = {}
    for path, info, folder in _entries(root):
        leaf = path.rpartition("/")[2]
        if stat.S_ISDIR(info.st_mode):
            found[path] = ("d", info.st_ino, None)
        elif stat.S_ISLNK(info.st_mode):
            found[path] = ("l", info.st_ino, os.readlink(leaf, dir_fd=folder))
        else:
            fd = os.open(leaf, os.O_RDONLY | os.O_NOFOLLOW, dir_fd=folder)
            try:
                found[path] = ("f", info.st_ino, _read(fd))
            finally:
                os.close(fd)
    return found


def inode_of(root, path):
    """The inode of root/path, reached folder by folder."""
    for found, info, _ in _entries(root):
        if found == path:
            return info.st_ino
    raise FileNotFoundError(path)


@pytest.fixture(autouse=True)
def tidy(tmp_path):
    """tmp_path emptied without recursion, pass or fail, and not by the code
    under test: pytest's own removal cannot remove a tree 1,100 folders deep."""
    yield
    empty_folder(tmp_path)


@pytest.fixture(autouse=True, scope="module")
def no_disk_syncs():
    """fsync left out: what is written whole is still written whole, and a
    loaded machine's disk does not set the tests' pace."""
    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(os, "fsync", lambda fd: None)
        yield
