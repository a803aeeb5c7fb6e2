"""A collect folder the earlier version made (real folders
DIR/<computer>/<student>/, DIR/Прежние версии/, the state in format 2),
taken over on the first run, nothing lost. The folder is written here as
data, as that version left it after two collects: A.PAS edited between
them, OLD.PAS deleted (that version kept its copy)."""
import json
import os
import stat
import time

import pytest

from ansible_collections.schoollab.loader_room.plugins.module_utils import collect_receive as receive
from lesson_kit import FOLDER, Lesson, everything_under, inode_of, no_disk_syncs, tidy, tree_of  # noqa: F401 (fixtures)

HOST, FIRST, SECOND = "pc01", "2026-12-16 09-00-00", "2026-12-16 10-00-00"
NS = 1797550671404123532
EARLIER = {"format": 2, "collected": SECOND, "students": {"anna": {
    "names": {"f:412e504153": "A.PAS", "d:4c4553534f4e": "LESSON", "f:4f4c442e504153": "OLD.PAS",
              "f:4c4553534f4e2f422e504153": "LESSON/B.PAS"},
    "files": {"412e504153": [3, NS, NS], "4f4c442e504153": [3, NS, NS], "4c4553534f4e2f422e504153": [1, NS, NS]}}}}
COPIES = {"A.PAS": b"two", "LESSON": FOLDER, "LESSON/B.PAS": b"b", "OLD.PAS": b"old"}
FOLDER_TIME = 1797412500  # the student's folder's time: 2026-12-16 09:15 UTC
VERSIONS = {"A.PAS": b"one", "LESSON": FOLDER, "LESSON/B.PAS": b"b", "OLD.PAS": b"old"}


def earlier_folder(dest, collected=SECOND):
    """DIR as the earlier version left it; copies 0600, folders 0700, the
    unchanged copies hard-linked among the earlier versions."""
    state = dict(EARLIER, collected=collected)
    (dest / ".loader-collect" / "incoming").mkdir(parents=True)
    (dest / ".loader-collect" / f"{HOST}.json").write_text(json.dumps(state))
    copies, versions = dest / HOST / "anna", dest / "Прежние версии" / FIRST / HOST / "anna"
    for root, tree in ((copies, COPIES), (versions, VERSIONS)):
        for path, content in tree.items():
            if content == FOLDER:
                (root / path).mkdir(parents=True, exist_ok=True)
            elif root == versions and path != "A.PAS":
                (root / path).parent.mkdir(parents=True, exist_ok=True)
                os.link(copies / path, root / path)
            else:
                (root / path).parent.mkdir(parents=True, exist_ok=True)
                (root / path).write_bytes(content)
                os.chmod(root / path, 0o600)
    for folder in [dest, *dest.rglob("*")]:
        if folder.is_dir():
            os.chmod(folder, 0o700)
    os.utime(copies, (FOLDER_TIME, FOLDER_TIME))
    return copies, versions


@pytest.mark.parametrize("collected, label", [
    (SECOND, SECOND),
    ("", time.strftime("%Y-%m-%d %H-%M-%S", time.localtime(FOLDER_TIME)))],  # local time, as a collect's
    ids=["labelled_by_the_last_collect", "no_collect_named_labelled_by_the_folders_time"])
def test_an_earlier_versions_folder_taken_over_nothing_lost(tmp_path, collected, label):
    lesson = Lesson(tmp_path)
    _, versions = earlier_folder(lesson.dest, collected)
    inodes = {path: inode_of(lesson.dest / HOST / "anna", path) for path in COPIES if COPIES[path] != FOLDER}
    kept = everything_under(lesson.dest / "Прежние версии")
    started = receive.start(str(lesson.dest), [HOST])
    assert os.readlink(lesson.dest / HOST / "anna") == f"../Сборы/{label}/{HOST}/anna"
    picture = lesson.dest / "Сборы" / label / HOST / "anna"
    assert tree_of(picture) == COPIES
    assert {path: inode_of(picture, path) for path in inodes} == inodes  # the same copies, not copied again
    assert everything_under(lesson.dest / "Прежние версии") == kept
    for path in picture.rglob("*"):
        assert stat.S_IMODE(path.stat().st_mode) == (0o700 if path.is_dir() else 0o400), path
    record = lesson.record(label, HOST)
    assert record["taken_over"] and sorted(record["students"]["anna"]["files"]) == ["A.PAS", "LESSON/B.PAS", "OLD.PAS"]
    assert sorted(started["have"][HOST]["anna"]["f"]) == sorted(EARLIER["students"]["anna"]["files"])
    # The next collect: OLD.PAS gone on the computer, the rest as it was.
    after = lesson.collect({HOST: {"anna": {b"A.PAS": b"two", b"LESSON/B.PAS": b"b"}}}, "2026-12-17 10-00-00")
    newest = lesson.dest / "Сборы" / "2026-12-17 10-00-00" / HOST / "anna"
    assert tree_of(newest) == {"A.PAS": b"two", "LESSON": FOLDER, "LESSON/B.PAS": b"b"}
    assert inode_of(newest, "A.PAS") == inodes["A.PAS"] and inode_of(newest, "LESSON/B.PAS") == inodes["LESSON/B.PAS"]
    counts = after[HOST]["students"]["anna"]
    assert (counts["new"], counts["changed"], counts["deleted"]) == (0, 0, 1)
    assert tree_of(picture) == COPIES and tree_of(versions) == VERSIONS


def test_a_take_over_cut_off_midway_is_finished_by_the_next_run(tmp_path, monkeypatch):
    lesson = Lesson(tmp_path)
    earlier_folder(lesson.dest)
    real_rename, calls = os.rename, []

    def cut(*args, **kwargs):
        calls.append(args)
        raise KeyboardInterrupt
    monkeypatch.setattr(os, "rename", cut)
    with pytest.raises(KeyboardInterrupt):
        receive.start(str(lesson.dest), [HOST])
    monkeypatch.setattr(os, "rename", real_rename)
    receive.start(str(lesson.dest), [HOST])
    assert tree_of(lesson.dest / HOST / "anna") == COPIES
    assert os.path.islink(lesson.dest / HOST / "anna")
    state = json.loads((lesson.dest / ".loader-collect" / f"{HOST}.json").read_text())
    assert state["format"] == 3 and "taking_over" not in state
