#!/usr/bin/python
# The options of the action collect_have (plugins/action/collect_have.py),
# which does the work inside Ansible's own process: here, documented and as
# the spec the action checks its arguments against, which the tools that
# read a module's options (ansible-lint) find here too.

DOCUMENTATION = r"""
module: collect_have
short_description: Check a collect's room and folder, and work out what is here already
description:
  - The first step of a collect, on the teacher's computer, for every computer
    at once, done inside Ansible's own process (an action, no module runs).
  - Fails, with what stops the run, when the room names no computer or no
    folder is given or it cannot be made ready.
  - Otherwise makes the folder ready and answers with its real path, what it
    holds already of each computer, and this collect's time as a folder name.
version_added: "1.0.0"
author:
  - The loader developers <loader@schoollab.org>
options:
  dest:
    description: The folder to collect into; empty when none was given.
    type: str
    required: false
    default: ""
  hosts:
    description: The computers of the room.
    type: list
    elements: str
    required: true
notes:
  - An action plugin; runs on the controller only.
"""

EXAMPLES = r"""
- name: The room and the folder checked, and what is here already, for every computer at once
  schoollab.loader_room.collect_have:
    dest: "{{ dest | default('') }}"
    hosts: "{{ groups['room'] | default([]) }}"
  register: here
"""

RETURN = r"""
dest:
  description: The folder's real path.
  returned: success
  type: str
have:
  description: What the folder holds of each computer, by computer, as M(schoollab.loader_room.collect) takes it.
  returned: success
  type: dict
label:
  description: This collect's time as a folder name, its pictures' folder under Сборы.
  returned: success
  type: str
hosts:
  description: The computers of this run, each with a record of this collect begun as not reached.
  returned: success
  type: list
  elements: str
"""

from ansible.module_utils.basic import AnsibleModule

ARGUMENT_SPEC = dict(
    dest=dict(type="str", default=""),
    hosts=dict(type="list", elements="str", required=True),
)


def main():
    # Reached only where the action is not: the arguments checked, no more.
    module = AnsibleModule(argument_spec=ARGUMENT_SPEC)
    module.fail_json(msg="collect_have runs as an action on the teacher's computer, not as a module")


if __name__ == "__main__":
    main()
