#!/usr/bin/python
# Runs on the teacher's computer for each computer that sent an archive:
# unpacks it into copies that are never overwritten, the copies they
# replace kept among the earlier versions. Its answer carries the
# computer's outcome, as collect's does when nothing is new.

DOCUMENTATION = r"""
module: collect_unpack
short_description: Unpack a computer's archive into the teacher's copies
description:
  - Unpacks the archive that M(schoollab.loader_room.collect) made on a
    computer, once fetched, into I(dest)/<computer>/<student>/.
  - A copy once made is never overwritten, moved or deleted; a copy that a
    newer one replaces is kept, with that computer's whole tree as it stood,
    among the earlier versions.
  - Answers with the computer's outcome.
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
new:
  description: How many files landed.
  returned: success
  type: int
versions:
  description: The folder of the earlier versions this run kept, or empty.
  returned: success
  type: str
outcome:
  description: What the teacher reads of that computer.
  returned: success
  type: dict
"""

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.schoollab.loader_room.plugins.module_utils.collect import outcome, unpack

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
        result = unpack(p["dest"], p["host"], p["archive"], p["label"])
    except (OSError, RuntimeError, ValueError) as error:
        module.fail_json(msg=str(error))
    module.exit_json(changed=result["new"] > 0, outcome=outcome(p["packed"], p["dest"], result),
                     **result)


if __name__ == "__main__":
    main()
