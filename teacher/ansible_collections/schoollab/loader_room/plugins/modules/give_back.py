#!/usr/bin/python
# Runs as root on one computer of the class: one file given back to one
# student, into their DOSWORK, under a free name when theirs is taken.
from ansible.module_utils.basic import AnsibleModule
from ansible_collections.schoollab.loader_room.plugins.module_utils.give_back import (
    NotPlaced, find_student, give_back)
from ansible_collections.schoollab.loader_room.plugins.module_utils.students import students_here

DOCUMENTATION = r"""
---
module: give_back
short_description: Give one file back into one student's DOSWORK
description:
  - Puts the file I(src) into the DOSWORK folder of the student I(student),
    owned by the student and only theirs to read (0600).
  - Never over a file of the student's. Where the name is taken, the file gets
    the first free DOS short name, NAME~1.EXT to NAME~9.EXT, then NAM~10.EXT
    to NAM~99.EXT.
  - The student must be a student of this computer, by the room's rules
    (the group I(group), never an administrator, never one of I(exclude)).
  - Every step is taken from a folder held open, never through a link.
options:
  src:
    description: The file to give back, on this computer.
    type: path
    required: true
  name_hex:
    description: The name to give it in DOSWORK, as the bytes written (code page 866), in hex.
    type: str
    required: true
  student:
    description: The student's account name.
    type: str
    required: true
  group:
    description: The students' group.
    type: str
    default: students
  exclude:
    description: Accounts that are never students.
    type: list
    elements: str
    default: []
  texts:
    description:
      - The failure messages by reason, in the teacher's language (loader-room gives them);
        English where a reason has none.
    type: dict
    default: {}
version_added: "1.0.0"
author:
  - The loader developers <loader@schoollab.org>
notes:
  - Runs as root on the computer (become); writes nothing but the one file.
"""

EXAMPLES = r"""
- name: ZAD1.PAS back to ivanova
  schoollab.loader_room.give_back:
    src: /var/cache/loader-room/give-back
    name_hex: "5a4144312e504153"
    student: ivanova
"""

RETURN = r"""
name_hex:
  description: The name the file was given, as bytes in hex.
  returned: success
  type: str
  sample: "5a4144317e312e504153"
name:
  description: The same name as DOS shows it (code page 866 read).
  returned: success
  type: str
  sample: "ZAD1~1.PAS"
reason:
  description: >-
    Why the file was not given back, on failure: not_a_student, no_home,
    work_not_folder, no_free_name.
  returned: failure
  type: str
  sample: not_a_student
"""

ARGUMENT_SPEC = {
    "src": {"type": "path", "required": True},
    "name_hex": {"type": "str", "required": True},
    "student": {"type": "str", "required": True},
    "group": {"type": "str", "default": "students"},
    "exclude": {"type": "list", "elements": "str", "default": []},
    "texts": {"type": "dict", "default": {}},
}

ENGLISH = {
    "not_a_student": "{student} is not a student of this computer",
    "no_home": "{student} has no home folder",
    "work_not_folder": "{student}'s DOSWORK is not a folder",
    "no_free_name": "no free name for the file in {student}'s DOSWORK",
}


def main():
    module = AnsibleModule(argument_spec=ARGUMENT_SPEC)
    p = module.params
    try:
        student = find_student(p["student"], students_here(p["group"], p["exclude"]))
        name = give_back(p["src"], bytes.fromhex(p["name_hex"]), student)
    except NotPlaced as why:
        reason = str(why)
        text = p["texts"].get(reason) or ENGLISH[reason]
        module.fail_json(msg=text.format(student=p["student"]), reason=reason)
    except (OSError, ValueError) as error:
        module.fail_json(msg=str(error))
    module.exit_json(changed=True, name_hex=name.hex(), name=name.decode("cp866"))


if __name__ == "__main__":
    main()
