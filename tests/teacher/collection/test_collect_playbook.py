"""collect.yml stopped on the teacher's side, through the real ansible-playbook
and the teacher's output plugin: what the teacher reads when the room names
no computer, no folder is given, or the folder cannot be made. No computer
is contacted (an address of the documentation range), so no ssh, no root."""
import json
import os
import shutil
import stat
import subprocess
from pathlib import Path

import pytest

TEACHER = Path(__file__).resolve().parents[3] / "teacher"
PLAYBOOKS = TEACHER / "ansible_collections" / "schoollab" / "loader_room" / "playbooks"
STOPPED = "Stopped on this computer (the teacher's), before the students' computers:"
NOT_REACHED = "  pc01: not reached: the run stopped before it"
ONE_COMPUTER = "[room]\npc01 ansible_host=192.0.2.1\n"

pytestmark = pytest.mark.skipif(shutil.which("ansible-playbook") is None,
                                reason="no ansible-playbook here")


def collect(tmp_path, room, *extra):
    inventory = tmp_path / "room.ini"
    inventory.write_text(room)
    environment = {name: value for name, value in os.environ.items()
                   if not name.startswith(("ANSIBLE_", "LC_", "LANG"))}
    environment.update(ANSIBLE_CONFIG=str(TEACHER / "ansible.cfg"),
                       ANSIBLE_HOME=str(tmp_path / "ansible"), ANSIBLE_NOCOLOR="1", LANG="C.UTF-8")
    return subprocess.run(["ansible-playbook", "-i", str(inventory), str(PLAYBOOKS / "collect.yml"), *extra],
                          capture_output=True, text=True, env=environment, cwd=tmp_path, timeout=300)


# (room file, -e dest or None, what the teacher reads after the blank line)
CASES = [
    pytest.param("# nothing yet\n", "collected",
                 [STOPPED, "  the room file names no computer under [room]", "Done: 0 of 0."],
                 id="room_names_no_computer"),
    pytest.param(ONE_COMPUTER, None,
                 [STOPPED, "  give the folder to collect into: -e dest=DIR",
                  "Done: 0 of 1.", "Not done: 1 of 1:", NOT_REACHED],
                 id="no_folder_given"),
    pytest.param(ONE_COMPUTER, "a-file/collected",
                 [STOPPED, "  [Errno 20] Not a directory: '{tmp}/a-file/collected'",
                  "Done: 0 of 1.", "Not done: 1 of 1:", NOT_REACHED],
                 id="folder_cannot_be_made"),
]


@pytest.mark.parametrize("room, dest, lines", CASES)
def test_a_collect_stopped_on_the_teachers_side_says_why(tmp_path, room, dest, lines):
    (tmp_path / "a-file").write_bytes(b"")
    extra = ["-e", '{"dest": "%s"}' % (tmp_path / dest)] if dest else []
    result = collect(tmp_path, room, *extra)
    assert result.returncode != 0
    assert result.stdout.splitlines() == [""] + [line.format(tmp=tmp_path) for line in lines], \
        result.stdout + result.stderr


# A computer that refuses the connection at once (nothing listens on port 1).
REFUSING = "[room]\npc01 ansible_host=127.0.0.1 ansible_port=1\n"


def test_a_computer_not_reached_gets_its_record_of_the_collect(tmp_path):
    result = collect(tmp_path, REFUSING, "-e", '{"dest": "%s"}' % (tmp_path / "collected"))
    assert result.returncode != 0
    records = list((tmp_path / "collected" / ".loader-collect" / "collects").glob("*/pc01.json"))
    assert len(records) == 1, result.stdout + result.stderr
    record = json.loads(records[0].read_text())
    # Every computer failed, so the run ended before its last step: the
    # record made at its start stands.
    assert (record["reached"], record["reason"], record["students"]) == (False, "not_reached", {})


def test_a_hand_out_is_recorded_with_the_file_and_each_computer(tmp_path):
    (tmp_path / "room.ini").write_text(REFUSING)
    (tmp_path / "ЗАДАЧА1.PAS").write_bytes(b"program task;\r\n")
    environment = {name: value for name, value in os.environ.items()
                   if not name.startswith(("ANSIBLE_", "LC_", "LANG"))}
    environment.update(ANSIBLE_CONFIG=str(TEACHER / "ansible.cfg"),
                       ANSIBLE_HOME=str(tmp_path / "ansible"), ANSIBLE_NOCOLOR="1", LANG="C.UTF-8")
    extra = json.dumps({"task": str(tmp_path / "ЗАДАЧА1.PAS"), "dest": str(tmp_path / "collected")})
    result = subprocess.run(["ansible-playbook", "-i", str(tmp_path / "room.ini"), str(PLAYBOOKS / "handout.yml"),
                             "-e", extra], capture_output=True, text=True, env=environment, cwd=tmp_path, timeout=300)
    folders = list((tmp_path / "collected" / ".loader-collect" / "handouts").glob("* ЗАДАЧА1.PAS"))
    assert len(folders) == 1, result.stdout + result.stderr
    assert (folders[0] / "ЗАДАЧА1.PAS").read_bytes() == b"program task;\r\n"
    assert stat.S_IMODE((folders[0] / "ЗАДАЧА1.PAS").stat().st_mode) == 0o400
    record = json.loads((folders[0] / "record.json").read_text())
    assert (record["name"], record["computers"]["pc01"]["reached"]) == ("ЗАДАЧА1.PAS", False)
