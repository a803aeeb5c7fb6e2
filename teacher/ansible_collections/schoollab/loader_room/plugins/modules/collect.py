#!/usr/bin/python3
# Runs as root on a computer of the class, the one step of a collect there:
# finds the students, walks their DOSWORK, leaves out what the teacher's side
# has, and packs the rest into one archive (none when nothing is new). With
# nothing new its answer carries what the teacher reads of this computer
# (loader_outcome): nothing more is done here.
import base64
import json
import os
import pwd
import time

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.schoollab.loader_room.plugins.module_utils.collect import outcome
from ansible_collections.schoollab.loader_room.plugins.module_utils.collect_send import (
    ARCHIVES, MAX_FILE_BYTES, MAX_STUDENT_BYTES, Stop, archive_folder, pack)
from ansible_collections.schoollab.loader_room.plugins.module_utils.students import students_here

DOCUMENTATION = r"""
module: loader_collect
short_description: pack a computer's new student work for the teacher
options:
  group: {description: the students' group, type: str, default: students}
  exclude: {description: accounts never served, type: list, elements: str, default: []}
  have: {description: "what the teacher has: {student: {f: {hex: [size, mtime, ctime]}, d: [hex]}}",
         type: dict, default: {}}
  reader: {description: the ssh user who fetches the archive, type: str, default: ""}
  dest: {description: "the folder collected into, on the teacher's computer (named in the outcome)",
         type: str, default: ""}
"""


def have_argument(text):
    """The have argument: JSON in base64 (a string, so that no_log hides it
    whole from this computer's journal and leaves the answer alone)."""
    return json.loads(base64.b64decode(text)) if text else {}


def own_deadline(step_timeout, now):
    """When the collect here stops of itself: a little before Ansible's
    limit on the step, so that it can say so and leave no archive."""
    if step_timeout <= 0:
        return None
    return now + step_timeout - min(30, step_timeout / 5)


def main():
    module = AnsibleModule(argument_spec={
        "group": {"type": "str", "default": "students"},
        "exclude": {"type": "list", "elements": "str", "default": []},
        "have": {"type": "str", "default": "", "no_log": True},
        "reader": {"type": "str", "default": ""},
        "dest": {"type": "str", "default": ""},
        "max_file_bytes": {"type": "int", "default": MAX_FILE_BYTES},
        "max_student_bytes": {"type": "int", "default": MAX_STUDENT_BYTES},
        "step_timeout": {"type": "int", "default": 0},
    })
    p = module.params
    deadline = own_deadline(p["step_timeout"], time.monotonic())
    reader = p["reader"]
    if reader:
        uid = pwd.getpwnam(reader).pw_uid
    else:
        uid = int(os.environ["SUDO_UID"]) if os.environ.get("SUDO_UID", "").isdigit() else None
    try:
        removed = archive_folder(ARCHIVES)
        students = students_here(p["group"], p["exclude"])
        result = pack(students, have_argument(p["have"]), ARCHIVES, uid,
                      max_file_bytes=p["max_file_bytes"], max_student_bytes=p["max_student_bytes"],
                      deadline=deadline)
    except Stop as stop:
        module.fail_json(msg=str(stop), reason=stop.reason)
    except (OSError, ValueError) as error:
        module.fail_json(msg=str(error))
    if not result["sent"]:
        # Nothing to fetch: this answer is the computer's outcome.
        result["ansible_facts"] = {"loader_outcome": outcome(result, p["dest"])}
    module.exit_json(changed=False, leftovers_removed=removed, **result)


if __name__ == "__main__":
    main()
