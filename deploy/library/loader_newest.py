#!/usr/bin/python3
# Runs on the teacher's computer: the newest package of each name in the
# packages folder, the launcher first.
from ansible.module_utils.basic import AnsibleModule
from ansible.module_utils.loader_room_packages import newest

DOCUMENTATION = r"""
module: loader_newest
short_description: the newest packages in the teacher's packages folder
options:
  folder: {description: the packages folder, type: str, required: true}
"""


def main():
    module = AnsibleModule(argument_spec={"folder": {"type": "str", "required": True}},
                           supports_check_mode=True)
    module.exit_json(changed=False, packages=newest(module.params["folder"]))


if __name__ == "__main__":
    main()
