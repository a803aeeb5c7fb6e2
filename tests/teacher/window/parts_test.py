"""The window's parts that need no display: the lesson record read into a
task's rows, a student's file decoded, the room file written on the first
start, an ssh check's reason, and the Russian catalogue.
    /usr/bin/python3 -m pytest tests/teacher/window/parts_test.py"""
import shutil
import subprocess
import sys
from pathlib import Path

import pytest
from hypothesis import given, settings, strategies as st

HERE = Path(__file__).resolve().parent
SOURCE = HERE.parents[2]
sys.path[:0] = [str(HERE), str(SOURCE / "teacher" / "window")]
import lesson  # noqa: E402
from loader_room_window import record, room  # noqa: E402


def test_each_student_gets_the_state_of_the_task(tmp_path):
    expected = lesson.lesson(tmp_path)
    lessons = record.Record(tmp_path)
    task, = lessons.tasks()
    label, = lessons.collects_after(task)
    rows = lessons.rows(task, label)
    assert {(row.computer, row.student): row.state for row in rows} == expected


@pytest.mark.parametrize("files, state", [
    pytest.param({lesson.TASK: lesson.HANDED}, record.AS_HANDED_OUT, id="same_bytes_as_handed_out"),
    pytest.param({lesson.TASK: lesson.HANDED + b" "}, record.CHANGED, id="one_byte_more_is_changed"),
    pytest.param({"ЗАДАЧА1.pas": b"x"}, record.CHANGED, id="name_in_another_case_is_the_task"),
    pytest.param({"ДРУГОЕ.PAS": lesson.HANDED}, record.NO_FILE, id="the_same_bytes_under_another_name"),
    pytest.param({}, record.NO_FILE, id="no_files_at_all"),
    pytest.param(None, record.NOT_REACHED, id="computer_not_reached"),
])
def test_state_by_what_the_picture_holds(tmp_path, files, state):
    lesson.handout(tmp_path, lesson.label_of(1), lesson.TASK, lesson.HANDED,
                   {"pc01": {"reached": True, "students": {"ivanova": "served"}}})
    lesson.collect(tmp_path, lesson.label_of(2), {"pc01": None if files is None else {"ivanova": files}})
    lessons = record.Record(tmp_path)
    task, = lessons.tasks()
    row, = lessons.rows(task, lesson.label_of(2))
    assert (row.computer, row.student, row.state) == ("pc01", "ivanova", state)


def test_a_collect_before_the_task_is_not_offered(tmp_path):
    lesson.collect(tmp_path, lesson.label_of(1), {"pc01": {"a": {}}})
    lesson.handout(tmp_path, lesson.label_of(2), lesson.TASK, lesson.HANDED, {})
    lesson.collect(tmp_path, lesson.label_of(3), {"pc01": {"a": {}}})
    lessons = record.Record(tmp_path)
    assert lessons.collects_after(lessons.tasks()[0]) == [lesson.label_of(3)]


def test_a_room_computer_missing_from_the_collect_is_not_reached(tmp_path):
    lesson.handout(tmp_path, lesson.label_of(1), lesson.TASK, lesson.HANDED, {})
    lesson.collect(tmp_path, lesson.label_of(2), {"pc01": {"a": {}}})
    lessons = record.Record(tmp_path)
    rows = lessons.rows(lessons.tasks()[0], lesson.label_of(2), room=["pc01", "pc02"])
    assert [(row.computer, row.state) for row in rows] == [("pc01", record.NO_FILE), ("pc02", record.NOT_REACHED)]


@pytest.mark.parametrize("data, text", [
    pytest.param("ПРИВЕТ\r\n".encode("cp866"), "ПРИВЕТ\n", id="dos_cp866_with_crlf"),
    pytest.param("привет\n".encode("utf-8"), "привет\n", id="utf8_kept"),
    pytest.param(b"end.\r\n\x1a", "end.\n", id="dos_end_of_file_mark_left_out"),
])
def test_a_students_file_as_text(tmp_path, data, text):
    (tmp_path / "F").write_bytes(data)
    assert record.read_text(tmp_path / "F") == text


@settings(max_examples=200, deadline=None)
@given(st.binary(max_size=200))
def test_any_bytes_read_as_text(data):
    path = Path("/tmp") / f"window-parts-{id(data)}"
    try:
        path.write_bytes(data)
        assert isinstance(record.read_text(path), str)
    finally:
        path.unlink()


def picture_with(tmp_path, entries):
    """A student's picture: {path: bytes, or ("link", target), or None (a folder)}."""
    picture = tmp_path / "picture"
    picture.mkdir()
    (tmp_path / "OUTSIDE.PAS").write_bytes(b"not the student's")
    for path, what in entries.items():
        where = picture / path
        where.parent.mkdir(parents=True, exist_ok=True)
        if what is None:
            where.mkdir()
        elif isinstance(what, tuple):
            where.symlink_to(what[1])
        else:
            where.write_bytes(what)
    return picture


@pytest.mark.parametrize("entries, path, found", [
    pytest.param({"TASK1.PAS": b"x"}, "TASK1.PAS", True, id="a_file"),
    pytest.param({"SUB/TASK1.PAS": b"x"}, "SUB/TASK1.PAS", True, id="a_file_in_a_folder"),
    pytest.param({}, "TASK1.PAS", False, id="missing"),
    pytest.param({"SUB": None}, "SUB", False, id="a_folder"),
    pytest.param({"SUB/TASK1.PAS": b"x"}, "SUB/../../OUTSIDE.PAS", False, id="climbs_out"),
    pytest.param({}, "/etc/passwd", False, id="from_the_root"),
    pytest.param({"TASK1.PAS": ("link", "../OUTSIDE.PAS")}, "TASK1.PAS", False, id="a_link_to_a_file"),
    pytest.param({"SUB": ("link", "..")}, "SUB/OUTSIDE.PAS", False, id="a_link_on_the_way"),
    pytest.param({"TASK1.PAS": b"x"}, "./TASK1.PAS", False, id="a_dot_part"),
])
def test_only_a_plain_file_of_the_picture_is_given_back(tmp_path, entries, path, found):
    picture = picture_with(tmp_path, entries)
    assert record.picture_file(picture, path) == (picture / path if found else None)


EXAMPLE = (SOURCE / "teacher" / "inventory.example").read_text()


@pytest.mark.parametrize("entries, user, become, hosts, lines", [
    pytest.param([room.Entry("pc01"), room.Entry("pc02", "22")], "root", False, ["pc01", "pc02"],
                 ["ansible_user=root", "# ansible_become=true"], id="names_root"),
    pytest.param([room.Entry("192.168.10.13", "2222")], "teacher", True, ["192.168.10.13 ansible_port=2222"],
                 ["ansible_user=teacher", "ansible_become=true"], id="address_port_sudo"),
])
def test_room_file_written_from_the_example(entries, user, become, hosts, lines):
    text = room.room_text(EXAMPLE, entries, user, become)
    section = text.split("[room]\n", 1)[1].split("[room:vars]")[0]
    written = [line for line in section.splitlines() if line and not line.startswith("#")]
    assert written == hosts
    for line in lines:
        assert f"\n{line}\n" in text
    assert text.count("# Файл класса") == 1  # the explanations kept


@pytest.mark.parametrize("entry, problem", [
    pytest.param(room.Entry("pc01"), None, id="a_name"),
    pytest.param(room.Entry("pc01", "70000"), "bad_port", id="port_out_of_range"),
    pytest.param(room.Entry("pc01", "²2"), "bad_port", id="port_with_a_superscript_digit"),
    pytest.param(room.Entry("pc01", "٢٢"), "bad_port", id="port_in_arabic_digits"),
    pytest.param(room.Entry("pc01", "22\x1f"), None, id="port_with_a_control_character_python_strips"),
    pytest.param(room.Entry("pc01", " 2222 "), None, id="port_with_spaces_around"),
    pytest.param(room.Entry("pc 01"), "bad_name", id="a_space"),
    pytest.param(room.Entry("pc01 ansible_user=x"), "bad_name", id="variables_smuggled_in"),
    pytest.param(room.Entry("  "), "empty", id="empty"),
    pytest.param(room.Entry("-oProxyCommand=x"), "bad_name", id="an_option_to_ssh"),
    pytest.param(room.Entry("[room:vars]"), "bad_name", id="a_section"),
])
def test_computer_lines_checked(entry, problem):
    assert room.entry_problem(entry) == problem


@given(st.text(max_size=40), st.text(max_size=8))
def test_a_checked_line_is_one_host_in_the_room_file(address, port):
    entry = room.Entry(address, port)
    if room.entry_problem(entry) is None:
        line = room.host_line(entry)
        # One host line, never a section, a comment or an option to ssh.
        assert "\n" not in line and line.split()[0] == address.strip() and line[0] not in "[#-;"


@pytest.mark.parametrize("code, said, outcome", [
    pytest.param(0, "", "ok", id="connected"),
    pytest.param(255, "ssh: connect to host 10.0.0.9 port 22: Connection refused", "refused", id="refused"),
    pytest.param(255, "ssh: Could not resolve hostname pc09: Name or service not known", "unknown_name",
                 id="unknown_name"),
    pytest.param(255, "root@pc01: Permission denied (publickey,password).", "key_refused", id="key_refused"),
    pytest.param(255, "@@@ WARNING: REMOTE HOST IDENTIFICATION HAS CHANGED! @@@", "host_key", id="host_key"),
    pytest.param(255, "ssh: connect to host 10.0.0.9 port 22: Connection timed out", "unreachable",
                 id="timed_out"),
])
def test_connection_check_reason(code, said, outcome):
    assert room.check_outcome(code, said) == outcome


def test_copy_id_command_names_the_computer_whole():
    assert room.copy_id_command("10.0.0.9", "2222", "root") == "ssh-copy-id -p 2222 root@10.0.0.9"
    assert room.forget_key_command("10.0.0.9", "2222") == "ssh-keygen -R '[10.0.0.9]:2222'"


def test_russian_catalogue_covers_every_message(tmp_path):
    if shutil.which("xgettext") is None or shutil.which("msgcmp") is None:
        pytest.skip("no gettext here (scripts/install-deps installs it)")
    template = tmp_path / "window.pot"
    subprocess.run(["xgettext", "-L", "Python", "--from-code=UTF-8", "-kngettext:1,2", "-k_", "-o", str(template),
                    *map(str, sorted((SOURCE / "teacher" / "window" / "loader_room_window").glob("*.py")))],
                   check=True)
    result = subprocess.run(["msgcmp", str(SOURCE / "po" / "window" / "ru.po"), str(template)],
                            capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
