#!/usr/bin/python3
# Runs as root on a computer of the class, the one step of a collect there:
# finds the students, walks their DOSWORK, leaves out what the teacher's side
# has, and packs the rest into one archive (none when nothing is new). With
# nothing new its answer carries what the teacher reads of this computer
# (loader_outcome): nothing more is done here.
import os
import pwd

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.schoollab.loader_room.plugins.module_utils.collect import outcome
from ansible_collections.schoollab.loader_room.plugins.module_utils.collect_send import ARCHIVES, archive_folder, pack
from ansible_collections.schoollab.loader_room.plugins.module_utils.students import students_here

DOCUMENTATION = r"""
module: loader_collect
short_description: pack a computer's new student work for the teacher
options:
  group: {description: the students' group, type: str, default: students}
  exclude: {description: accounts never served, type: list, elements: str, default: []}
  have: {description: "what the teacher has: {student: {f: {hex: [size, mtime, ctime]}, d: [hex]}}",
         type: dict, default: {}}
  reader: {description: the ssh user who fetches the archive, type: str, default: ""}
  dest: {description: "the folder collected into, on the teacher's computer (named in the outcome)",
         type: str, default: ""}
"""


def main():
    module = AnsibleModule(argument_spec={
        "group": {"type": "str", "default": "students"},
        "exclude": {"type": "list", "elements": "str", "default": []},
        "have": {"type": "dict", "default": {}},
        "reader": {"type": "str", "default": ""},
        "dest": {"type": "str", "default": ""},
    })
    reader = module.params["reader"]
    if reader:
        uid = pwd.getpwnam(reader).pw_uid
    else:
        uid = int(os.environ["SUDO_UID"]) if os.environ.get("SUDO_UID", "").isdigit() else None
    try:
        removed = archive_folder(ARCHIVES)
        students = students_here(module.params["group"], module.params["exclude"])
        result = pack(students, module.params["have"], ARCHIVES, uid)
    except OSError as error:
        module.fail_json(msg=str(error))
    if not result["sent"]:
        # Nothing to fetch: this answer is the computer's outcome.
        result["ansible_facts"] = {"loader_outcome": outcome(result, module.params["dest"])}
    module.exit_json(changed=False, leftovers_removed=removed, **result)


if __name__ == "__main__":
    main()
