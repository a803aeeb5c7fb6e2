#!/usr/bin/python3
# Runs as root on a computer of the class, the one step of a hand-out there:
# finds the students and puts the task into each one's DOSWORK.
from ansible.module_utils.basic import AnsibleModule
from ansible_collections.schoollab.loader_room.plugins.module_utils.handout import place
from ansible_collections.schoollab.loader_room.plugins.module_utils.students import students_here

DOCUMENTATION = r"""
module: loader_handout
short_description: a task into every student's DOSWORK
options:
  src: {description: the task's file on this computer, type: path, required: true}
  name_hex: {description: the name's code page 866 bytes as hex, type: str, required: true}
  overwrite: {description: replace a student's file of that name, type: bool, default: false}
  group: {description: the students' group, type: str, default: students}
  exclude: {description: accounts never served, type: list, elements: str, default: []}
"""


def main():
    module = AnsibleModule(argument_spec={
        "src": {"type": "path", "required": True},
        "name_hex": {"type": "str", "required": True},
        "overwrite": {"type": "bool", "default": False},
        "group": {"type": "str", "default": "students"},
        "exclude": {"type": "list", "elements": "str", "default": []},
    })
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
