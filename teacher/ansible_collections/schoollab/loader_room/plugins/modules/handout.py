#!/usr/bin/python
# Runs as root on a computer of the class, the one step of a hand-out there:
# finds the students and puts the task into each one's DOSWORK.

DOCUMENTATION = r"""
module: handout
short_description: Put a task into every student's DOSWORK
description:
  - Finds the students on the computer and copies the task into each one's
    C(DOSWORK) folder under its code page 866 name, owned by the student and
    only theirs to read.
  - C(DOSWORK) is made, only its owner may open it, where it is missing; a
    C(DOSWORK) that is not a folder is left alone, and that student named.
version_added: "1.0.0"
author:
  - The loader developers <loader@schoollab.org>
options:
  src:
    description: The task's file on this computer.
    type: path
    required: true
  name_hex:
    description: The task's name in code page 866, as hex, as M(schoollab.loader_room.handout_name) gives it.
    type: str
    required: true
  overwrite:
    description: Replace a student's file of that name; otherwise the student keeps it.
    type: bool
    required: false
    default: false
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
notes:
  - Runs as root on the computer (become).
"""

EXAMPLES = r"""
- name: The task in each student's DOSWORK
  schoollab.loader_room.handout:
    src: /var/cache/loader-room/handout
    name_hex: "{{ hostvars['localhost'].dos_name.hex }}"
    exclude: [guest, exam]
  register: placed
"""

RETURN = r"""
students:
  description: The students found.
  returned: success
  type: list
  elements: str
served:
  description: What was done for each student, by name.
  returned: success
  type: dict
"""

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.schoollab.loader_room.plugins.module_utils.handout import place
from ansible_collections.schoollab.loader_room.plugins.module_utils.students import students_here

ARGUMENT_SPEC = dict(
    src=dict(type="path", required=True),
    name_hex=dict(type="str", required=True),
    overwrite=dict(type="bool", default=False),
    group=dict(type="str", default="students"),
    exclude=dict(type="list", elements="str", default=[]),
)


def main():
    module = AnsibleModule(argument_spec=ARGUMENT_SPEC)
    p = module.params
    try:
        students = students_here(p["group"], p["exclude"])
        outcomes, changed = place(p["src"], bytes.fromhex(p["name_hex"]), students, p["overwrite"])
    except (OSError, ValueError) as error:
        module.fail_json(msg=str(error))
    found = [s["name"] for s in students]
    served = sum(1 for o in outcomes if o["outcome"] == "served")
    # outcome: what the teacher reads of this computer (loader_outcome).
    module.exit_json(changed=changed, students=found, served=served, outcomes=outcomes,
                     outcome={"kind": "handout", "students": found, "changed": changed,
                              "served": served, "outcomes": outcomes})


if __name__ == "__main__":
    main()
