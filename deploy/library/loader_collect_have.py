#!/usr/bin/python3
# Runs once on the teacher's computer before a collect: makes DIR ready and
# works out, for every computer at once, what is here already.
from ansible.module_utils.basic import AnsibleModule
from ansible.module_utils.loader_room_collect import have, now_label, prepare

DOCUMENTATION = r"""
module: loader_collect_have
short_description: what of each computer's work the teacher has already
options:
  dest: {description: the folder to collect into, type: path, required: true}
  hosts: {description: the computers, type: list, elements: str, required: true}
"""


def main():
    module = AnsibleModule(argument_spec={"dest": {"type": "path", "required": True},
                                          "hosts": {"type": "list", "elements": "str", "required": True}})
    try:
        prepare(module.params["dest"])
        answer = have(module.params["dest"], module.params["hosts"])
    except (OSError, ValueError) as error:
        module.fail_json(msg=str(error))
    module.exit_json(changed=False, have=answer, label=now_label())


if __name__ == "__main__":
    main()
