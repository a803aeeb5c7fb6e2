"""For any archive and index a computer could send, the teacher's side
writes only beneath DIR, never changes a copy an earlier collect stored,
and either lands each file it was sent (its bytes in the student's
picture) or refuses the archive as a whole, saying why."""
import os
import tempfile
from pathlib import Path

from hypothesis import HealthCheck, event, given, settings
from hypothesis import strategies as st

from ansible_collections.schoollab.loader_room.plugins.module_utils import collect_receive as receive
from lesson_kit import Lesson, everything_under, no_disk_syncs, tree_of, write_archive  # noqa: F401 (a fixture)

HOST = "pc01"
HOSTILE_PARTS = [b"..", b".", b"", b"\0", b"A\0B", b"X" * 256, "Я".encode("cp866") * 200, "Я".encode() * 127,
                 b"\x1b[2J", b"\n", b"ETC", b"A.PAS", b"a.pas", b"~", b".loader-collect", "Сборы".encode()]
plain = st.builds(lambda name, dos: name.encode("cp866" if dos else "utf-8"),
                  st.text(alphabet="AB.~ Яё1", min_size=1, max_size=6).filter(lambda n: n not in (".", "..")),
                  st.booleans())


def mostly(good, bad):
    """good nine times in ten: an archive a computer sends is mostly whole."""
    return st.one_of(*[good] * 9, bad)


parts = mostly(plain, st.sampled_from(HOSTILE_PARTS))
paths = mostly(st.lists(parts, min_size=1, max_size=4).map(b"/".join),
               st.sampled_from([b"/etc/passwd", b"../../x", b"A//B", b""]))
students = mostly(st.sampled_from(["anna", "boris"]),
                  st.sampled_from(["..", ".", "", "a/b", "../../x", "x\0", "Я" * 130, "Сборы"]))


@st.composite
def files(draw):
    data = draw(st.binary(max_size=64))
    item = {"key": draw(paths).hex(), "kind": draw(mostly(st.just("f"), st.sampled_from(["d", "l"]))),
            "student": draw(st.sampled_from(["anna", "boris"])), "data": data}
    if draw(st.integers(0, 9)) == 0:
        item["size"] = draw(st.integers(-2, 200))
    if draw(st.integers(0, 9)) == 0:
        item["extents"] = draw(st.lists(st.lists(st.integers(-1, 120), min_size=2, max_size=2), max_size=3))
    if draw(st.integers(0, 6)) == 0:
        item["member"] = draw(st.sampled_from(["0", "99", "index.json"]))
    return item


def expected_bytes(item):
    """What a file of the index must hold once landed: its data at its extents."""
    size = item.get("size", len(item["data"]))
    content, at = bytearray(size), 0
    for offset, length in item.get("extents", [[0, size]] if size else []):
        content[offset:offset + length] = item["data"][at:at + length]
        at += length
    return bytes(content)


@settings(max_examples=100, deadline=None, database=None, suppress_health_check=[HealthCheck.too_slow])
@given(items=st.lists(files(), min_size=1, max_size=6), listed=st.lists(students, max_size=3),
       seen=st.lists(paths, max_size=3))
def test_any_archive_lands_beneath_dir_or_is_refused_and_never_changes_a_stored_copy(items, listed, seen):
    with tempfile.TemporaryDirectory() as tmp:
        tmp = Path(tmp)
        (tmp / "outside").mkdir()
        (tmp / "outside" / "KEEP").write_bytes(b"keep")
        lesson = Lesson(tmp)
        lesson.collect({HOST: {"anna": {b"A.PAS": b"first", b"L/B.PAS": b"b"}}}, "1")
        stored = everything_under(lesson.dest / "Сборы")
        outside = everything_under(tmp / "outside")
        index, blobs = {"format": 3, "students": {}, "entries": []}, []
        for student in ["anna", "boris"] + listed:
            index["students"][student] = {"seen": [raw.hex() for raw in seen], "not_copied": []}
        for item in items:
            entry = {key: value for key, value in item.items() if key != "data"}
            if item["kind"] == "f":
                entry.setdefault("size", len(item["data"]))
                entry.update(mtime=1.0, ctime=1.0)
                entry.setdefault("member", str(len(blobs)))
                blobs.append(item["data"])
            index["entries"].append(entry)
        started = receive.start(str(lesson.dest), [HOST])
        archive = lesson.dest / ".loader-collect" / "incoming" / f"{HOST}.tar"
        write_archive(archive, index, blobs)
        try:
            record = receive.unpack(started["dest"], HOST, str(archive), "2")
        except receive.Refused as refused:
            event("refused")
            assert refused.reason == "bad_archive"
            assert not (lesson.dest / "Сборы" / "2").exists()
        else:
            event(f"landed {sum(item['kind'] == 'f' for item in items)} files")
            for item in items:
                if item["kind"] == "f":
                    landed = tree_of(lesson.dest / "Сборы" / "2" / HOST / item["student"])
                    assert expected_bytes(item) in landed.values()
            assert set(record["students"]) == set(index["students"])
        assert sorted(os.listdir(tmp)) == ["collected", "outside"]
        assert everything_under(tmp / "outside") == outside
        now = everything_under(lesson.dest / "Сборы")
        assert {path: now.get(path) for path in stored} == stored
        assert not archive.exists() and os.listdir(lesson.dest / ".loader-collect" / "incoming") == []
        for path, (kind, _inode, target) in everything_under(lesson.dest).items():
            if kind == "l":  # the links to the newest pictures alone, each to a picture
                assert path.count("/") == 1 and target == f"../Сборы/2/{path}" or target == f"../Сборы/1/{path}"
