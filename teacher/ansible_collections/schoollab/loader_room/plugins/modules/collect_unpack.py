#!/usr/bin/python3
# Runs on the teacher's computer for each computer that sent an archive:
# makes it into that computer's students' pictures of this collect (files
# unchanged since the previous picture linked to it), and the collect's
# record of that computer. Its answer carries the computer's outcome, as
# loader_collect's does when nothing is new. A refused archive fails with a
# reason key (bad_archive, no_space_teacher) beside the message.
from ansible.module_utils.basic import AnsibleModule
from ansible_collections.schoollab.loader_room.plugins.module_utils.collect_receive import Refused, outcome, unpack

DOCUMENTATION = r"""
module: loader_collect_unpack
short_description: unpack a computer's archive into the teacher's copies
options:
  dest: {description: the folder collected into, type: path, required: true}
  host: {description: the computer, type: str, required: true}
  archive: {description: the archive fetched from it, type: path, required: true}
  label: {description: this collect's time as a folder name, type: str, required: true}
  packed: {description: loader_collect's answer on that computer, type: dict, required: true}
"""


def main():
    module = AnsibleModule(argument_spec={"dest": {"type": "path", "required": True},
                                          "host": {"type": "str", "required": True},
                                          "archive": {"type": "path", "required": True},
                                          "label": {"type": "str", "required": True},
                                          "packed": {"type": "dict", "required": True}})
    p = module.params
    try:
        record = unpack(p["dest"], p["host"], p["archive"], p["label"])
    except Refused as refused:
        module.fail_json(msg=str(refused), reason=refused.reason)
    except (OSError, RuntimeError, ValueError) as error:
        module.fail_json(msg=str(error), reason="failed")
    module.exit_json(changed=True, record=record, outcome=outcome(p["packed"], p["dest"], record))


if __name__ == "__main__":
    main()
