#!/usr/bin/python
# Runs on the teacher's computer for each computer that sent an archive:
# makes it into that computer's students' pictures of this collect (files
# unchanged since the previous picture linked to it), and the collect's
# record of that computer. Its answer carries the computer's outcome, as
# collect's does when nothing is new. A refused archive fails with a
# reason key (bad_archive, no_space_teacher) beside the message.

DOCUMENTATION = r"""
module: collect_unpack
short_description: Unpack a computer's archive into the teacher's copies
description:
  - Checks the archive that M(schoollab.loader_room.collect) made on a
    computer, once fetched, and makes it into that computer's students'
    pictures of this collect, I(dest)/Сборы/<label>/<computer>/<student>/,
    each student's DOSWORK whole as it was read; files unchanged since the
    student's previous picture are hard links to it.
  - A copy once made is never overwritten, moved or deleted. I(dest)/<computer>/<student>
    is a link to the student's newest picture.
  - An archive that names anything but plain names, or lies about its
    contents, is refused whole, with the reason key C(bad_archive); no room
    on this computer's disk, C(no_space_teacher).
  - Answers with the computer's outcome and the collect's record of it.
version_added: "1.0.0"
author:
  - The loader developers <loader@schoollab.org>
options:
  dest:
    description: The folder collected into.
    type: path
    required: true
  host:
    description: The computer the archive came from.
    type: str
    required: true
  archive:
    description: The archive fetched from it.
    type: path
    required: true
  label:
    description: This collect's time as a folder name, as C(collect_have) gives it.
    type: str
    required: true
  packed:
    description: The answer of M(schoollab.loader_room.collect) on that computer.
    type: dict
    required: true
notes:
  - Runs on the teacher's computer, as the teacher (delegated to localhost).
"""

EXAMPLES = r"""
- name: Unpacked into the copies
  schoollab.loader_room.collect_unpack:
    dest: "{{ here.dest }}"
    host: "{{ inventory_hostname }}"
    archive: "{{ here.dest }}/.loader-collect/incoming/{{ inventory_hostname }}.tar"
    label: "{{ here.label }}"
    packed: "{{ packed }}"
  delegate_to: localhost
  register: unpacked
"""

RETURN = r"""
record:
  description: The collect's record of the computer, as written in I(dest)/.loader-collect/collects/<label>/<computer>.json.
  returned: success
  type: dict
reason:
  description: Why the archive was not taken (bad_archive, no_space_teacher, failed).
  returned: failure
  type: str
outcome:
  description: What the teacher reads of that computer.
  returned: success
  type: dict
"""

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.schoollab.loader_room.plugins.module_utils.collect_receive import Refused, outcome, unpack

ARGUMENT_SPEC = dict(
    dest=dict(type="path", required=True),
    host=dict(type="str", required=True),
    archive=dict(type="path", required=True),
    label=dict(type="str", required=True),
    packed=dict(type="dict", required=True),
)


def main():
    module = AnsibleModule(argument_spec=ARGUMENT_SPEC)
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
