#!/usr/bin/python
# The options of the action collect_finish (plugins/action/collect_finish.py),
# which does the work inside Ansible's own process: here, documented and as
# the spec the action checks its arguments against.

DOCUMENTATION = r"""
module: collect_finish
short_description: Finish a collect on the teacher's computer, for every computer at once
description:
  - The last step of a collect, on the teacher's computer, done inside
    Ansible's own process (an action, no module runs).
  - A computer that sent nothing new gets its students' pictures of this
    collect, every file a hard link to the student's previous picture, and
    its record; a computer not reached, or failed, a record saying why.
  - Reads each computer's registered answers C(packed) (M(schoollab.loader_room.collect))
    and C(unpacked) (M(schoollab.loader_room.collect_unpack)).
version_added: "1.0.0"
author:
  - The loader developers <loader@schoollab.org>
options:
  dest:
    description: The folder collected into, as M(schoollab.loader_room.collect_have) answered.
    type: str
    required: true
  label:
    description: This collect's time as a folder name, as M(schoollab.loader_room.collect_have) answered.
    type: str
    required: true
  hosts:
    description: The computers of this run, as M(schoollab.loader_room.collect_have) answered.
    type: list
    elements: str
    required: true
notes:
  - An action plugin; runs on the controller only.
"""

EXAMPLES = r"""
- name: The computers with nothing new, and those not reached, recorded in one step here
  schoollab.loader_room.collect_finish:
    dest: "{{ hostvars['localhost'].here.dest }}"
    label: "{{ hostvars['localhost'].here.label }}"
    hosts: "{{ hostvars['localhost'].here.hosts }}"
"""

RETURN = r"""
records:
  description: Each computer's record of this collect, by computer.
  returned: success
  type: dict
"""

from ansible.module_utils.basic import AnsibleModule

ARGUMENT_SPEC = dict(
    dest=dict(type="str", required=True),
    label=dict(type="str", required=True),
    hosts=dict(type="list", elements="str", required=True),
)


def main():
    # Reached only where the action is not: the arguments checked, no more.
    module = AnsibleModule(argument_spec=ARGUMENT_SPEC)
    module.fail_json(msg="collect_finish runs as an action on the teacher's computer, not as a module")


if __name__ == "__main__":
    main()
