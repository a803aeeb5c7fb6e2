#!/usr/bin/python
# The options of the action handout_record (plugins/action/handout_record.py),
# which does the work inside Ansible's own process: here, documented and as
# the spec the action checks its arguments against.

DOCUMENTATION = r"""
module: handout_record
short_description: Record a hand-out beside the collects
description:
  - On the teacher's computer, inside Ansible's own process (an action, no
    module runs). Begun before any computer is reached, finished after.
  - Without I(record), begins the record in
    I(dest)/.loader-collect/handouts/<date time> <NAME>/ - the file handed out,
    read-only, and record.json with each computer of the run as not reached yet.
  - With I(record), the record begun, fills in what happened on each
    computer to each student - served, kept their own file, or not served
    and why - from each computer's registered answer C(placed)
    (M(schoollab.loader_room.handout)).
version_added: "1.0.0"
author:
  - The loader developers <loader@schoollab.org>
options:
  dest:
    description: The folder collected into, where the hand-outs are recorded.
    type: str
    required: true
  task:
    description: The file handed out, on this computer.
    type: str
    required: true
  name_hex:
    description: Its name as handed out, in code page 866, as hex (M(schoollab.loader_room.handout_name)'s answer).
    type: str
    required: true
  hosts:
    description: The computers of this run.
    type: list
    elements: str
    required: true
  record:
    description: The record begun by the first call, to finish; empty to begin one.
    type: str
    required: false
    default: ""
notes:
  - An action plugin; runs on the controller only.
"""

EXAMPLES = r"""
- name: The hand-out recorded beside the collects
  schoollab.loader_room.handout_record:
    dest: /home/teacher/loader-collected
    task: /home/teacher/ЗАДАЧА1.PAS
    name_hex: "{{ dos_name.hex }}"
    hosts: "{{ in_run }}"
  register: handout_record
"""

RETURN = r"""
record:
  description: The record's folder.
  returned: success
  type: str
hosts:
  description: The computers of this run.
  returned: success
  type: list
  elements: str
"""

from ansible.module_utils.basic import AnsibleModule

ARGUMENT_SPEC = dict(
    dest=dict(type="str", required=True),
    task=dict(type="str", required=True),
    name_hex=dict(type="str", required=True),
    hosts=dict(type="list", elements="str", required=True),
    record=dict(type="str", default=""),
)


def main():
    # Reached only where the action is not: the arguments checked, no more.
    module = AnsibleModule(argument_spec=ARGUMENT_SPEC)
    module.fail_json(msg="handout_record runs as an action on the teacher's computer, not as a module")


if __name__ == "__main__":
    main()
