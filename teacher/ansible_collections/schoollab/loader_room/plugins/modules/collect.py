#!/usr/bin/python
# Runs as root on a computer of the class, the one step of a collect there:
# finds the students, walks their DOSWORK, leaves out what the teacher's side
# has, and packs the rest into one archive (none when nothing is new). With
# nothing new its answer carries what the teacher reads of this computer
# (loader_outcome): nothing more is done here.

DOCUMENTATION = r"""
module: collect
short_description: Pack a computer's new student work for the teacher
description:
  - Finds the students on the computer, walks each one's C(DOSWORK) folder,
    leaves out what the teacher's computer has already and packs the rest,
    streamed, into one archive under C(/var/cache/loader-room/collect).
  - With nothing new no archive is made, and the answer carries the
    computer's outcome as the fact C(loader_outcome).
  - Archives left behind by a run that was cut off are removed first.
version_added: "1.0.0"
author:
  - The loader developers <loader@schoollab.org>
options:
  group:
    description: The students' group; without it, accounts with a UID from 1000 to 59999.
    type: str
    required: false
    default: students
  exclude:
    description: Accounts never served.
    type: list
    elements: str
    required: false
    default: []
  have:
    description:
      - What the teacher's computer has of this one, as
        C(collect_have) gives it for each computer, as JSON in base64.
      - 'For each student, the files by their name as hex, each with its size, mtime and ctime
        in nanoseconds, and the folders: C({student: {f: {hex: [size, mtime, ctime]}, d: [hex]}}).'
      - A string, so that it is kept out of the computer's journal whole (it names every student's files).
    type: str
    required: false
    default: ""
    no_log: true
  reader:
    description:
      - The ssh user who fetches the archive, made its owner.
      - Empty, the user sudo was called by, if any.
    type: str
    required: false
    default: ""
  dest:
    description: The folder collected into, on the teacher's computer, named in the outcome.
    type: str
    required: false
    default: ""
  max_file_bytes:
    description: A file with more data than this is not copied, and named.
    type: int
    required: false
    default: 52428800
  max_student_bytes:
    description: Once a student's files sent reach this much data, the rest are not copied, and named.
    type: int
    required: false
    default: 209715200
  step_timeout:
    description:
      - The step's limit in seconds (Ansible's C(timeout) on the task); the collect stops itself a little
        before it, removes its archive and says so. 0, no limit.
    type: int
    required: false
    default: 0
notes:
  - Runs as root on the computer (become).
  - Nothing on the computer is changed but for the archive.
"""

EXAMPLES = r"""
- name: What is not here yet, packed on the computer
  schoollab.loader_room.collect:
    have: "{{ here.have[inventory_hostname] | default({}) | to_json | b64encode }}"
    reader: "{{ ansible_user }}"
    dest: /home/teacher/collected
  register: packed
"""

RETURN = r"""
students:
  description: The students found.
  returned: always
  type: list
  elements: str
files:
  description: How many files the students' DOSWORK folders hold.
  returned: always
  type: int
sent:
  description: How many files and folders the archive carries; 0 when none was made.
  returned: always
  type: int
archive:
  description: The archive's path on the computer, empty when none was made.
  returned: always
  type: str
per_student:
  description: Each student's count of files.
  returned: always
  type: dict
not_copied:
  description: Entries left out, each [student, path, why].
  returned: always
  type: list
  elements: list
changing:
  description: Files that changed while read, to be taken next time.
  returned: always
  type: list
  elements: str
leftovers_removed:
  description: How many archives of an earlier, cut off, run were removed.
  returned: always
  type: int
ansible_facts:
  description: The computer's outcome, when nothing new was found.
  returned: when sent is 0
  type: dict
  contains:
    loader_outcome:
      description: What the teacher reads of this computer.
      type: dict
"""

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

ARGUMENT_SPEC = dict(
    group=dict(type="str", default="students"),
    exclude=dict(type="list", elements="str", default=[]),
    have=dict(type="str", default="", no_log=True),
    reader=dict(type="str", default=""),
    dest=dict(type="str", default=""),
    max_file_bytes=dict(type="int", default=MAX_FILE_BYTES),
    max_student_bytes=dict(type="int", default=MAX_STUDENT_BYTES),
    step_timeout=dict(type="int", default=0),
)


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
    module = AnsibleModule(argument_spec=ARGUMENT_SPEC)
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
