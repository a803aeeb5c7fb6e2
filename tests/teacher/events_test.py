"""The run's events (the output plugin's stream for the window «Класс»): a
real ansible-playbook on local computers, a table of what a step says → the
events the window reads; the teacher's lines the same with or without them.
    /usr/bin/python3 -m pytest tests/teacher/events_test.py"""
import os
import subprocess
import sys
from pathlib import Path

import pytest

TEACHER = Path(__file__).resolve().parents[2] / "teacher"
sys.path.insert(0, str(TEACHER))
from ansible_collections.schoollab.loader_room.plugins.module_utils.run import (  # noqa: E402
    Events, computers_of, playbook_command)

PLAY = """
- name: A room's run
  hosts: room
  gather_facts: false
  tasks:
    - name: First step
      ansible.builtin.command: "true"
    - name: Second step
      ansible.builtin.fail:
        msg: "{{ said[inventory_hostname] }}"
      when: inventory_hostname in said
    - name: Outcome
      ansible.builtin.set_fact:
        loader_outcome: {kind: setup, changed: true}
"""

CASES = [
    pytest.param({}, {"pc01": ("done", None), "pc02": ("done", None)}, id="every_computer_done"),
    pytest.param({"pc02": "ssh: connect to host pc02 port 22: Connection refused"},
                 {"pc01": ("done", None), "pc02": ("not_done", "no_ssh_server")}, id="one_without_its_ssh_server"),
    pytest.param({"pc01": "sudo: a password is required", "pc02": "E: Could not get lock /var/lib/dpkg/lock"},
                 {"pc01": ("not_done", "sudo_password"), "pc02": ("not_done", "dpkg_busy")},
                 id="each_its_own_reason"),
]


def run(tmp_path, said, events=True):
    room = tmp_path / "room.ini"
    room.write_text("[room]\npc01 ansible_connection=local\npc02 ansible_connection=local\n")
    play = tmp_path / "play.yml"
    play.write_text(PLAY)
    argv, environment, _shown = playbook_command(TEACHER, room, "unused.yml",
                                                 extra=["-e", __import__("json").dumps({"said": said})],
                                                 environ=dict(os.environ, LANG="C.UTF-8"))
    argv[3] = str(play)
    read, write = os.pipe()
    if events:
        environment["LOADER_ROOM_EVENTS_FD"] = str(write)
    process = subprocess.Popen(argv, env=environment, pass_fds=[write], stdout=subprocess.PIPE, text=True)
    os.close(write)
    data = b""
    while chunk := os.read(read, 65536):
        data += chunk
    os.close(read)
    lines = process.communicate(timeout=120)[0]
    return Events().feed(data), lines


@pytest.mark.parametrize("said, outcomes", CASES)
def test_each_computer_done_once_with_its_reason(tmp_path, said, outcomes):
    events, lines = run(tmp_path, said)
    assert events[0] == {"event": "computers", "computers": ["pc01", "pc02"], "steps": 3}
    done = {e["computer"]: (e["outcome"], e["reason"]) for e in events if e["event"] == "done"}
    assert done == outcomes
    assert sum(e["event"] == "done" for e in events) == 2
    for event in events:
        if event["event"] == "done":  # the same words as the teacher's line
            assert event["line"] in lines and event["text"] in event["line"]
    summary = events[-1]
    assert summary["event"] == "finished"
    assert sorted(summary["summary"]["done"]) == sorted(c for c, (o, _r) in outcomes.items() if o == "done")
    assert {c: v["reason"] for c, v in summary["summary"]["not_done"].items()} == {
        c: r for c, (o, r) in outcomes.items() if o == "not_done"}


def test_steps_come_before_the_computer_is_done(tmp_path):
    events, _lines = run(tmp_path, {})
    for computer in ("pc01", "pc02"):
        mine = [e for e in events if e.get("computer") == computer]
        assert [e["step"] for e in mine if e["event"] == "step"] == ["First step", "Second step", "Outcome"]
        assert mine[-1]["event"] == "done"


def test_lines_unchanged_without_the_stream(tmp_path):
    said = {"pc02": "ssh: connect to host pc02 port 22: Connection refused"}
    with_events = run(tmp_path, said)[1]
    without = run(tmp_path, said, events=False)
    assert without[0] == [] and sorted(without[1].splitlines()) == sorted(with_events.splitlines())


@pytest.mark.parametrize("chunks, expected", [
    pytest.param([b'{"event": "step", "computer": "pc01"}\n'], 1, id="whole_line"),
    pytest.param([b'{"event": "st', b'ep"}\n{"ev'], 1, id="torn_line_waits"),
    pytest.param([b"not json\n[1]\n{}\n"], 0, id="foreign_lines_passed_over"),
])
def test_events_split_by_line(chunks, expected):
    reader = Events()
    assert sum(len(reader.feed(chunk)) for chunk in chunks) == expected


def test_room_computers_in_order_with_children():
    listing = ('{"room": {"hosts": ["pc02", "pc01"], "children": ["back"]}, "back": {"hosts": ["pc09"]},'
               ' "_meta": {"hostvars": {"pc01": {"ansible_port": 2222}}}}')
    assert computers_of(listing) == [("pc02", {}), ("pc01", {"ansible_port": 2222}), ("pc09", {})]
