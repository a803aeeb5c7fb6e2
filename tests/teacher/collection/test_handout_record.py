"""The hand-out's record beside the collects: the file handed out, and
what happened on each computer to each student, from each computer's
answer (per student, or as the hand-out module said it before)."""
import json
import os
import stat

import pytest

from ansible_collections.schoollab.loader_room.plugins.module_utils.handout_record import (
    computer_record, record_handout)

NAME_HEX = "ЗАДАЧА1.PAS".encode("cp866").hex()

COMPUTERS = [
    pytest.param({"served": [{"student": "ivanova", "outcome": "served", "reason": None},
                             {"student": "petrov", "outcome": "kept_own", "reason": None},
                             {"student": "sidorova", "outcome": "not_served", "reason": "work_not_folder"}]},
                 {"reached": True, "students": {"ivanova": "served", "petrov": "kept_own",
                                                "sidorova": {"not_served": "work_not_folder"}}},
                 id="each_student_as_the_computer_says"),
    pytest.param({"served": {"ivanova": "handed_out", "petrov": "replaced", "sidorova": "kept",
                             "orlov": "no_home"}},
                 {"reached": True, "students": {"ivanova": "served", "petrov": "served", "sidorova": "kept_own",
                                                "orlov": {"not_served": "no_home"}}},
                 id="an_answer_by_student_name"),
    pytest.param({"served": [{"student": "ivanova", "outcome": "gone fishing"}]},
                 {"reached": True, "students": {"ivanova": {"not_served": "other"}}},
                 id="an_outcome_not_known_is_not_served"),
    pytest.param(None, {"reached": False, "reason": "not_reached", "message": None}, id="not_reached"),
    pytest.param({"unreachable": True, "msg": "ssh: connect to host"},
                 {"reached": False, "reason": "unreachable", "message": "ssh: connect to host"},
                 id="unreachable"),
    pytest.param({"failed": True, "msg": "boom"}, {"reached": False, "reason": "failed", "message": "boom"},
                 id="failed_there"),
]


@pytest.mark.parametrize("placed, expected", COMPUTERS)
def test_what_a_computer_did_with_the_hand_out(placed, expected):
    assert computer_record(placed) == expected


def test_the_hand_out_recorded_whole_and_never_over_an_earlier_one(tmp_path):
    task = tmp_path / "ЗАДАЧА1.PAS"
    task.write_bytes(b"program z;\r\n")
    dest = tmp_path / "collected"
    results = {"pc01": {"served": [{"student": "ivanova", "outcome": "served"}]}, "pc02": None}
    first = record_handout(str(dest), str(task), NAME_HEX, results, clock=lambda: 0)
    task.write_bytes(b"program z2;\r\n")
    second = record_handout(str(dest), str(task), NAME_HEX, results, clock=lambda: 0)
    assert os.path.basename(second) == os.path.basename(first) + "~2"
    for folder, content in ((first, b"program z;\r\n"), (second, b"program z2;\r\n")):
        copy = os.path.join(folder, "ЗАДАЧА1.PAS")
        assert open(copy, "rb").read() == content and stat.S_IMODE(os.stat(copy).st_mode) == 0o400
        record = json.load(open(os.path.join(folder, "record.json"), encoding="utf-8"))
        assert record["name"] == "ЗАДАЧА1.PAS" and record["format"] == 3
        assert record["computers"] == {"pc01": {"reached": True, "students": {"ivanova": "served"}},
                                       "pc02": {"reached": False, "reason": "not_reached", "message": None}}
    assert stat.S_IMODE(os.stat(dest / ".loader-collect" / "handouts").st_mode) == 0o700
