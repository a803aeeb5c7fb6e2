"""The teacher's questions read from a collect folder (module_utils/lesson.py):
a table of student histories, each a sequence of trees between collects,
with the answers expected written out as data; a folder written by
lesson_folder as collect and hand-out leave it."""
import os
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))
from lesson_folder import Folder, walked_freed, walked_total  # noqa: E402
from ansible_collections.schoollab.loader_room.plugins.module_utils import lesson  # noqa: E402

try:
    from hypothesis import given, strategies
except ImportError:  # scripts/install-deps --test installs python3-hypothesis
    given = None

LABELS = ["2026-09-01 10-00-00", "2026-09-08 10-00-00", "2026-09-15 10-00-00"]
TASK = "program Z;\r\nbegin\r\nend.\r\n".encode()
OFF = None  # the computer was not reached at that collect

# Each history: one student's DOSWORK at each collect, and what changes()
# says between each collect and the next that reached the computer.
HISTORIES = [
    pytest.param([{"A.PAS": b"1"}, {"A.PAS": b"1", "B.PAS": b"2"}],
                 [[("new", "B.PAS", None)]], id="add"),
    pytest.param([{"A.PAS": b"1"}, {"A.PAS": b"12"}],
                 [[("changed", "A.PAS", None)]], id="edit"),
    pytest.param([{"A.PAS": b"1"}, {"A.PAS": b"2"}],
                 [[("changed", "A.PAS", None)]], id="edit_same_size"),
    pytest.param([{"A.PAS": b"1", "B.PAS": b"2"}, {"A.PAS": b"1"}],
                 [[("deleted", "B.PAS", None)]], id="delete"),
    pytest.param([{"A.PAS": b"x"}, {"B.PAS": b"x"}],
                 [[("renamed", "B.PAS", "A.PAS")]], id="rename"),
    pytest.param([{"A.PAS": b"x"}, {"SUB/A.PAS": b"x"}],
                 [[("renamed", "SUB/A.PAS", "A.PAS")]], id="moved_into_a_folder"),
    pytest.param([{"A.PAS": b"x"}, {"B.PAS": b"xy"}],
                 [[("new", "B.PAS", None), ("deleted", "A.PAS", None)]], id="rename_and_edit_is_new_and_deleted"),
    pytest.param([{"X": b"1"}, {"X/Y.PAS": b"2"}],
                 [[("new", "X/Y.PAS", None), ("deleted", "X", None)]], id="file_became_folder"),
    pytest.param([{"X/Y.PAS": b"2"}, {"X": b"1"}],
                 [[("new", "X", None), ("deleted", "X/Y.PAS", None)]], id="folder_became_file"),
    pytest.param([{"ЗАДАЧА.PAS": b"1"}, {"ЗАДАЧА.PAS": b"1", "ЗAДAЧA.PAS": b"2"}],
                 [[("new", "ЗAДAЧA.PAS", None)]], id="cyrillic_twin_with_latin_a_is_another_file"),
    pytest.param([{"ЗАДАЧА.PAS": b"1"}, {"ЗAДAЧA.PAS": b"1"}],
                 [[("renamed", "ЗAДAЧA.PAS", "ЗАДАЧА.PAS")]], id="cyrillic_twin_renamed"),
    pytest.param([{"A.PAS": b"s", "B.PAS": b"s"}, {"C.PAS": b"s", "B.PAS": b"s"}],
                 [[("renamed", "C.PAS", "A.PAS")]], id="rename_among_equal_contents"),
    pytest.param([{"A.PAS": b"1"}, {}], [[("deleted", "A.PAS", None)]], id="everything_deleted"),
    pytest.param([{}, {}], [[]], id="empty_twice"),
    pytest.param([{"A.PAS": b"1"}, OFF, {"A.PAS": b"2", "B.PAS": b"3"}],
                 [[("new", "B.PAS", None), ("changed", "A.PAS", None)]], id="computer_missing_from_one_collect"),
]


def write(root, history, computer="pc01", student="ivanova"):
    folder = Folder(root)
    for label, tree in zip(LABELS, history):
        # pc02 is reached at every collect, so that every collect has a record.
        folder.collect(label, {computer: None if tree is None else {student: tree},
                               "pc02": {"petrov": {"P.PAS": b"p"}}})
    return folder


@pytest.mark.parametrize("history, expected", HISTORIES)
def test_changes_between_collects_that_reached_the_computer(tmp_path, history, expected):
    write(tmp_path, history)
    reached = [label for label, tree in zip(LABELS, history) if tree is not None]
    said = []
    for first, second in zip(reached, reached[1:]):
        rows = [row for row in lesson.compare(str(tmp_path), first, second) if row[0] == "pc01"]
        assert [(c, s, status) for c, s, status, _ in rows] == [("pc01", "ivanova", "both")]
        said.append(rows[0][3])
    assert said == expected


@pytest.mark.parametrize("history, expected", HISTORIES)
def test_work_at_each_collect_is_the_tree_as_it_was(tmp_path, history, expected):
    write(tmp_path, history)
    for label, tree in zip(LABELS, history):
        rows = lesson.work(str(tmp_path), label, "pc01")
        if tree is None:
            assert [(c, s) for c, s, _, _ in rows] == [("pc01", None)]
            assert rows[0][3]["reason"] == "unreachable"
        else:
            (_c, _s, _l, files), = rows
            assert {path: info["size"] for path, info in files.items()} == \
                {path: len(data) for path, data in tree.items()}
            picture = tmp_path / lesson.COLLECTS / label / "pc01" / "ivanova"
            assert {str(p.relative_to(picture)): p.read_bytes() for p in picture.rglob("*") if p.is_file()} == tree


@pytest.mark.parametrize("history, expected", HISTORIES)
def test_newest_work_is_the_last_collect_that_reached_the_computer(tmp_path, history, expected):
    write(tmp_path, history)
    newest = max(i for i, tree in enumerate(history) if tree is not None)
    (_c, _s, label, files), = lesson.work(str(tmp_path), None, "pc01", "ivanova")
    assert label == LABELS[newest]
    assert sorted(files) == sorted(history[newest])


def test_a_collect_that_missed_the_computer_says_so_either_way(tmp_path):
    write(tmp_path, [{"A.PAS": b"1"}, OFF, {"A.PAS": b"1"}])
    assert [row[:3] for row in lesson.compare(str(tmp_path), LABELS[0], LABELS[1], "pc01")] == \
        [("pc01", None, "not_reached_second")]
    assert [row[:3] for row in lesson.compare(str(tmp_path), LABELS[1], LABELS[2], "pc01")] == \
        [("pc01", None, "not_reached_first")]


def test_a_student_new_on_the_computer_is_only_in_the_second(tmp_path):
    folder = Folder(tmp_path)
    folder.collect(LABELS[0], {"pc01": {"anna": {"A.PAS": b"1"}}})
    folder.collect(LABELS[1], {"pc01": {"anna": {"A.PAS": b"1"}, "boris": {"B.PAS": b"2"}}})
    assert lesson.compare(str(tmp_path), LABELS[0], LABELS[1]) == [
        ("pc01", "anna", "both", []), ("pc01", "boris", "only_second", [("new", "B.PAS", None)])]


# A task handed out, then one collect: the state of each student.
TASKS = [
    pytest.param({"ЗАДАЧА1.PAS": TASK}, "served", ("as_handed_out", "served"), id="unchanged"),
    pytest.param({"ЗАДАЧА1.PAS": TASK + b"x := 1;"}, "served", ("changed", "served"), id="changed"),
    pytest.param({"ЗАДАЧА1.PAS": b"X" * len(TASK)}, "served", ("changed", "served"),
                 id="changed_same_size"),
    pytest.param({"OTHER.PAS": TASK}, "served", ("no_file", "served"), id="renamed_is_no_file"),
    pytest.param({}, "served", ("no_file", "served"), id="deleted"),
    pytest.param({"задача1.pas": TASK}, "served", ("as_handed_out", "served"), id="small_letters_as_dos_sees"),
    pytest.param({"ЗАДАЧА1.PAS": b"mine"}, "kept_own", ("changed", "kept_own"), id="kept_own_file"),
    pytest.param({}, {"not_served": "work_not_folder"}, ("no_file", {"not_served": "work_not_folder"}),
                 id="not_served"),
    pytest.param(OFF, "served", ("not_reached", "served"), id="computer_not_reached_at_the_collect"),
]


@pytest.mark.parametrize("tree, served, expected", TASKS)
def test_task_state(tmp_path, tree, served, expected):
    folder = Folder(tmp_path)
    folder.handout("2026-09-01 09-00-00", "ЗАДАЧА1.PAS", TASK,
                   {"pc01": {"ivanova": served}, "pc03": None})
    folder.collect(LABELS[0], {"pc01": None if tree is None else {"ivanova": tree}})
    handout, handed = lesson.find_handout(str(tmp_path), "задача1.pas")
    assert Path(handed).read_bytes() == TASK
    rows = lesson.task_states(str(tmp_path), handout, handed, LABELS[0])
    assert rows == [("pc01", "ivanova", *expected), ("pc03", None, "not_reached", None)]


def test_the_newest_hand_out_of_a_name_counts(tmp_path):
    folder = Folder(tmp_path)
    folder.handout("2026-09-01 09-00-00", "Z.PAS", b"old", {"pc01": {"anna": "served"}})
    folder.handout("2026-09-08 09-00-00", "Z.PAS", b"new", {"pc01": {"anna": "served"}})
    folder.handout("2026-09-09 09-00-00", "Y.PAS", b"other", {"pc01": {"anna": "served"}})
    handout, handed = lesson.find_handout(str(tmp_path), "Z.PAS")
    assert (handout["label"], Path(handed).read_bytes()) == ("2026-09-08 09-00-00", b"new")
    assert lesson.find_handout(str(tmp_path), "NONE.PAS") is None


@pytest.mark.parametrize("text, expected", [
    pytest.param("2026-09-08 10-00-00", LABELS[1], id="label_itself"),
    pytest.param("08.09.2026 10:00", LABELS[1], id="russian_day_and_time"),
    pytest.param("2026-09-08 10:00", LABELS[1], id="iso_day_and_time"),
    pytest.param("2026-09-08", "2026-09-08 16-00-00", id="day_alone_is_its_last_collect"),
    pytest.param("15.09.2026", LABELS[2], id="russian_day_alone"),
    pytest.param("2026-10-01", None, id="no_collect_that_day"),
    pytest.param("junk", None, id="not_a_date"),
])
def test_find_label(text, expected):
    assert lesson.find_label(sorted(LABELS + ["2026-09-08 16-00-00"]), text) == expected


def room(size=4, students=3):
    return {f"pc{c:02}": {f"s{s}": {"WORK.PAS": bytes([c, s]) * 2048, "Z.PAS": b"z" * 5000}
                          for s in range(students)} for c in range(size)}


def test_an_unchanged_room_takes_about_once_its_size_whatever_the_collects(tmp_path):
    one, ten = tmp_path / "one", tmp_path / "ten"
    Folder(one).collect(LABELS[0], room())
    folder = Folder(ten)
    for day in range(10):
        folder.collect(f"2026-09-{day + 1:02} 10-00-00", room())
    once, _ = lesson.sizes(str(one))
    tenfold, freed = lesson.sizes(str(ten))
    files = sum(len(data) for students in room().values() for tree in students.values() for data in tree.values())
    assert once >= files
    # Each further collect adds its folders and records, never the files.
    assert tenfold < once + 9 * (once - files) + 1
    # Removing one collect frees its folders and records, no file: the
    # others hold them too.
    for label, free in freed.items():
        own = [tmp_path / "ten" / lesson.COLLECTS / label, tmp_path / "ten" / lesson.STATE / "collects" / label]
        parts = [p for place in own for p in [place, *place.rglob("*")]
                 if p.is_dir() or p.suffix in (".json", lesson.FIGURES)]
        assert free == sum(p.lstat().st_blocks * 512 for p in parts)
    # All ten together free the files too: no other collect holds them.
    assert lesson.freed(str(ten), lesson.labels(str(ten))) >= files + sum(freed.values())


def test_removing_a_collect_frees_what_only_it_holds(tmp_path):
    folder = Folder(tmp_path)
    folder.collect(LABELS[0], {"pc01": {"anna": {"A.PAS": b"a" * 40000}}})
    folder.collect(LABELS[1], {"pc01": {"anna": {"B.PAS": b"b" * 40000}}})
    _total, freed = lesson.sizes(str(tmp_path))
    assert freed[LABELS[0]] >= 40000 and freed[LABELS[1]] >= 40000
    assert lesson.freed(str(tmp_path), [LABELS[0]]) == freed[LABELS[0]]
    # Together, the file both hold is freed too.
    assert lesson.freed(str(tmp_path), LABELS[:2]) >= freed[LABELS[0]] + freed[LABELS[1]]


def test_forget_before_removes_old_collects_but_never_a_students_newest(tmp_path):
    folder = Folder(tmp_path)
    # boris's computer was last reached at the first collect.
    folder.collect(LABELS[0], {"pc01": {"anna": {"A.PAS": b"1"}}, "pc02": {"boris": {"B.PAS": b"2"}}})
    folder.collect(LABELS[1], {"pc01": {"anna": {"A.PAS": b"1", "N.PAS": b"3"}}, "pc02": None})
    folder.collect(LABELS[2], {"pc01": {"anna": {"A.PAS": b"4"}}, "pc02": None})
    assert lesson.before(str(tmp_path), "15.09.2026") == ([LABELS[1]], [LABELS[0]])
    lesson.forget(str(tmp_path), [LABELS[0], LABELS[1]])
    assert lesson.labels(str(tmp_path)) == [LABELS[0], LABELS[2]]
    assert not (tmp_path / lesson.COLLECTS / LABELS[1]).exists()
    assert not (tmp_path / lesson.STATE / "collects" / LABELS[1]).exists()
    assert (tmp_path / "pc02" / "boris" / "B.PAS").read_bytes() == b"2"
    assert (tmp_path / "pc01" / "anna" / "A.PAS").read_bytes() == b"4"


# What removing collects frees, from the figures each collect wrote: one
# student's files at each collect (OLD: a collect made before the figures
# were; OFF: the computer not reached), what the teacher did by hand after,
# the collects removed, and the bytes of file content that frees (its
# folders and records apart, which go with it). Contents are whole 4 KiB
# blocks: X8 is 8 KiB of x.
X8, Y4, Z12 = b"x" * 8192, b"y" * 4096, b"z" * 12288
OLD = "old"
LABELS4 = LABELS + ["2026-09-22 10-00-00"]


def _hand_remove_picture(root):
    """The teacher removed anna's whole picture of the second collect."""
    import shutil
    shutil.rmtree(root / lesson.COLLECTS / LABELS4[1] / "pc01" / "anna")


def _hand_remove_file(root):
    """The teacher removed one file from anna's picture of the second collect."""
    (root / lesson.COLLECTS / LABELS4[1] / "pc01" / "anna" / "A.PAS").unlink()


def _forget_second(root):
    """The second collect forgotten before: the collects either side of it
    are followed from one to the other."""
    lesson.forget(str(root), [LABELS4[1]])


ACCOUNTS = [
    pytest.param([{"A.PAS": X8}, {"A.PAS": X8}], None, [0], 0, id="linked_from_a_kept_and_a_removed_collect_frees_nothing"),
    pytest.param([{"A.PAS": X8}, {"B.PAS": Y4}], None, [0], 8192, id="only_in_the_removed_collect_frees_its_size"),
    pytest.param([{"A.PAS": X8}, {"A.PAS": X8}, {"B.PAS": Y4}], None, [0, 1], 8192,
                 id="only_in_removed_collects_together"),
    pytest.param([{"A.PAS": X8}, {"A.PAS": X8, "B.PAS": Y4}, {"B.PAS": Y4}], None, [1], 0,
                 id="a_collect_in_the_middle_frees_what_neither_side_holds"),
    pytest.param([{"A.PAS": X8}, {"B.PAS": X8}], None, [0], 0, id="renamed_is_the_same_copy"),
    pytest.param([{"A.PAS": X8}, {"A.PAS": X8, "B.PAS": X8}, {"C.PAS": Y4}], None, [0, 1], 8192,
                 id="one_copy_under_two_names_counted_once"),
    pytest.param([{"A.PAS": X8}, {"A.PAS": Z12}, {"A.PAS": Z12}], None, [0, 1], 8192,
                 id="an_edit_frees_the_old_content_only"),
    pytest.param([{"A.PAS": X8}, OFF, {"A.PAS": X8}], None, [0, 1], 0, id="a_computer_missed_in_between"),
    pytest.param([(OLD, {"A.PAS": X8}), {"A.PAS": X8, "B.PAS": Y4}, {"B.PAS": Y4}], None, [0, 1], 8192,
                 id="an_old_collect_without_figures"),
    pytest.param([(OLD, {"A.PAS": X8}), (OLD, {"A.PAS": X8}), {"A.PAS": X8}], None, [0, 1], 0,
                 id="old_collects_then_new_ones"),
    pytest.param([{"A.PAS": X8}, {"A.PAS": X8, "B.PAS": Y4}, {"B.PAS": Z12}, {"B.PAS": Z12}], _forget_second,
                 [0, 2], 8192, id="a_collect_forgotten_in_between"),
    pytest.param([{"A.PAS": X8}, {"A.PAS": X8}, {"A.PAS": X8}], _hand_remove_picture, [0], 0,
                 id="a_students_picture_removed_by_hand_is_seen"),
    pytest.param([{"A.PAS": X8}, {"A.PAS": X8}], _hand_remove_picture, [0], 8192,
                 id="a_students_picture_removed_by_hand_leaves_the_first_the_only_copy"),
]


def write_accounts(root, history):
    folder = Folder(root)
    for label, tree in zip(LABELS4, history):
        figures = not (isinstance(tree, tuple) and tree[0] == OLD)
        tree = tree[1] if not figures else tree
        folder.collect(label, {"pc01": None if tree is None else {"anna": tree},
                               "pc02": {"petrov": {"P.PAS": Y4}}}, figures=figures)
    return folder


def own_part(root, chosen):
    """The bytes of the chosen collects' folders, records and figures."""
    places = [root / where / LABELS4[i] for i in chosen for where in (lesson.COLLECTS, lesson.STATE + "/collects")]
    return sum(p.lstat().st_blocks * 512 for place in places if place.exists()
               for p in [place, *place.rglob("*")] if p.is_dir() or p.suffix in (".json", lesson.FIGURES))


@pytest.mark.parametrize("history, by_hand, removed, content", ACCOUNTS)
def test_what_removing_collects_frees(tmp_path, history, by_hand, removed, content):
    write_accounts(tmp_path, history)
    if by_hand is not None:
        by_hand(tmp_path)
    chosen = [LABELS4[i] for i in removed]
    # Twice: the first asking writes the figures an old collect lacked.
    for _ in range(2):
        assert lesson.freed(str(tmp_path), chosen) == own_part(tmp_path, removed) + content
        assert lesson.freed(str(tmp_path), chosen) == walked_freed(tmp_path, chosen)
        total, alone = lesson.sizes(str(tmp_path))
        assert total == walked_total(tmp_path)
        assert alone == {label: walked_freed(tmp_path, [label]) for label in lesson.labels(str(tmp_path))}
    figures = sorted(p.name for p in (tmp_path / lesson.STATE / "collects").rglob("*" + lesson.FIGURES))
    assert figures == sorted(f"{c}{lesson.FIGURES}" for label in lesson.labels(str(tmp_path))
                             for c in os.listdir(tmp_path / lesson.COLLECTS / label))


if given is not None:
    from hypothesis import settings

    TREES = strategies.one_of(strategies.none(), strategies.dictionaries(
        strategies.sampled_from(["A.PAS", "B.PAS", "SUB/C.PAS"]), strategies.sampled_from([X8, Y4, Z12]),
        max_size=3))

    @settings(max_examples=40, deadline=None)
    @given(strategies.lists(strategies.tuples(strategies.booleans(), TREES), min_size=1, max_size=4),
           strategies.sets(strategies.integers(0, 3)))
    def test_the_figures_answer_as_a_walk_of_every_file(history, removed):
        import tempfile
        with tempfile.TemporaryDirectory() as tmp:
            root = Path(tmp)
            write_accounts(root, [tree if figures else (OLD, tree) for figures, tree in history])
            chosen = [LABELS4[i] for i in sorted(removed) if i < len(history)]
            assert lesson.freed(tmp, chosen) == walked_freed(root, chosen)
            total, alone = lesson.sizes(tmp)
            assert total == walked_total(root)
            assert alone == {label: walked_freed(root, [label]) for label in lesson.labels(tmp)}


def test_a_file_removed_by_hand_from_inside_a_picture_counts_as_recorded_until_removing(tmp_path):
    # The figures stand for the picture as the collect left it: a file the
    # teacher removed inside a student's folder is not looked for (every
    # folder of a year would be read for it). Removing stats every file.
    write_accounts(tmp_path, [{"A.PAS": X8}, {"A.PAS": X8}])
    _hand_remove_file(tmp_path)
    first = [LABELS4[0]]
    assert lesson.freed(str(tmp_path), first) == own_part(tmp_path, [0])
    assert lesson.freed_by_walk(str(tmp_path), first) == own_part(tmp_path, [0]) + 8192 == \
        walked_freed(tmp_path, first)


def test_a_collect_writes_its_figure_as_a_change_from_the_picture_before(tmp_path):
    write_accounts(tmp_path, [{"A.PAS": X8}, {"A.PAS": X8, "B.PAS": Y4}])
    import json
    first, second = (json.loads((tmp_path / lesson.STATE / "collects" / label / ("pc01" + lesson.FIGURES))
                                .read_text()) for label in LABELS4[:2])
    assert first["previous"] is None
    picture = (tmp_path / lesson.COLLECTS / LABELS4[0] / "pc01").lstat()
    assert second["previous"] == [LABELS4[0], picture.st_ino, picture.st_ctime_ns]
    new = (tmp_path / lesson.COLLECTS / LABELS4[1] / "pc01" / "anna" / "B.PAS").lstat()
    assert list(lesson._unpacked(second["born"])) == [new.st_ino]
    assert list(lesson._unpacked(second["dropped"])) == []


@pytest.mark.parametrize("date", ["yesterday", "2026-9-1", "32.13", ""])
def test_forget_before_takes_only_a_date(tmp_path, date):
    Folder(tmp_path).collect(LABELS[0], {"pc01": {"anna": {}}})
    with pytest.raises(ValueError):
        lesson.before(str(tmp_path), date)


@pytest.mark.parametrize("name, expected", [
    pytest.param("ЗАДАЧА1.PAS", "ЗАДАЧА1.PAS", id="cyrillic_kept"),
    pytest.param("x\x1b[31my", "x\\e[31my", id="escape_code"),
    pytest.param("a\nb", "a\\nb", id="newline"),
    pytest.param("a\rb\tc", "a\\rb\\tc", id="return_and_tab"),
    pytest.param("a\\nb", "a\\\\nb", id="backslash_doubled_so_no_escape_is_faked"),
    pytest.param("abc\u202egpj.exe", "abc\\u202egpj.exe", id="right_to_left_override"),
    pytest.param(os.fsdecode(b"\xff\xfe.PAS"), "\\xff\\xfe.PAS", id="bytes_not_text"),
    pytest.param("\x7f\x9b", "\\x7f\\x9b", id="delete_and_c1_control"),
])
def test_shown(name, expected):
    assert lesson.shown(name) == expected


if given is not None:
    @given(strategies.text())
    def test_shown_leaves_no_control_character_and_keeps_names_apart(name):
        import unicodedata
        seen = lesson.shown(name)
        assert not any(unicodedata.category(c) in ("Cc", "Cf", "Cs", "Zl", "Zp") for c in seen)
        assert lesson.shown(name + "\n") != seen
        # Shown names of different names differ: the backslash is escaped.
        assert seen.replace("\\\\", "") .count("\\") == sum(
            1 for c in name if c != "\\" and (unicodedata.category(c) in ("Cc", "Cf", "Cs", "Zl", "Zp")
                                              or c in "\n\r\t\x1b"))

    @given(strategies.text(), strategies.text())
    def test_shown_is_one_to_one(first, second):
        if first != second:
            assert lesson.shown(first) != lesson.shown(second)


@pytest.mark.usefixtures("deep_trees_removed")
def test_forget_removes_a_tree_deeper_than_recursion_goes_and_keeps_shared_copies_read_only(tmp_path):
    folder = Folder(tmp_path)
    # A collect made before the figures: its pictures are walked.
    folder.collect(LABELS[0], {"pc01": {"anna": {"A.PAS": b"a"}}}, figures=False)
    folder.collect(LABELS[1], {"pc01": {"anna": {"A.PAS": b"a"}}})
    # 1200 folders deep, made a step at a time (os.makedirs recurses too).
    fd = os.open(tmp_path / lesson.COLLECTS / LABELS[0] / "pc01" / "anna", os.O_RDONLY)
    for _ in range(1200):
        os.mkdir("d", dir_fd=fd)
        deeper = os.open("d", os.O_RDONLY, dir_fd=fd)
        os.close(fd)
        fd = deeper
    os.close(os.open("X.PAS", os.O_WRONLY | os.O_CREAT, 0o400, dir_fd=fd))
    os.fchmod(fd, 0o500)
    os.close(fd)
    # Every folder of the deep tree.
    assert lesson.freed(str(tmp_path), [LABELS[0]]) >= 1200 * 512
    assert lesson.freed_by_walk(str(tmp_path), [LABELS[0]]) == lesson.freed(str(tmp_path), [LABELS[0]])
    lesson.forget(str(tmp_path), [LABELS[0]])
    assert lesson.labels(str(tmp_path)) == [LABELS[1]]
    kept = tmp_path / "pc01" / "anna" / "A.PAS"
    assert kept.read_bytes() == b"a" and (kept.stat().st_mode & 0o777) == 0o400
