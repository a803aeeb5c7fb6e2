#!/usr/bin/python
# Runs on the teacher's computer before a hand-out: may the file be handed
# out under its name, as DOS shows names? The reasons are told in the
# teacher's language (loader-room's message catalogue).

DOCUMENTATION = r"""
module: handout_name
short_description: The code page 866 name of a task, or why it cannot be handed out
description:
  - Works out the name under which DOS shows the task's file, in code page
    866, the letters DOS reads.
  - A name DOS cannot show as it stands (longer than 8.3, a character not in
    code page 866, a space or a sign DOS takes not), or a path that is no
    file, is refused with the reasons, in the teacher's language.
version_added: "1.0.0"
author:
  - The loader developers <loader@schoollab.org>
options:
  path:
    description: The task's file on this computer; empty, the answer says to give one.
    type: str
    required: false
    default: ""
  localedir:
    description:
      - Where loader-room's messages are.
      - The environment variable C(LOADER_ROOM_LOCALEDIR), when set, is used instead.
    type: str
    required: false
    default: /usr/share/locale
notes:
  - Runs on the teacher's computer; changes nothing, and so supports check mode.
"""

EXAMPLES = r"""
- name: The file to hand out and its name in DOS
  schoollab.loader_room.handout_name:
    path: /home/teacher/ЗАДАЧА.PAS
  register: dos_name
"""

RETURN = r"""
hex:
  description: The name in code page 866, as hex; empty when it cannot be had.
  returned: always
  type: str
  sample: 8ea0a4a0e7a02e504153
reasons:
  description: Why it cannot be handed out, each [code, detail]; empty when it can.
  returned: always
  type: list
  elements: list
message:
  description: The reasons as the teacher reads them.
  returned: always
  type: str
"""

import os

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.schoollab.loader_room.plugins.module_utils.handout import dos_name, reason_texts
from ansible_collections.schoollab.loader_room.plugins.module_utils.texts import translation

ARGUMENT_SPEC = dict(
    path=dict(type="str", default=""),
    localedir=dict(type="str", default="/usr/share/locale"),
)


def main():
    module = AnsibleModule(argument_spec=ARGUMENT_SPEC, supports_check_mode=True)
    path = module.params["path"]
    t = translation(os.environ.get("LOADER_ROOM_LOCALEDIR") or module.params["localedir"]).gettext
    if not path:
        reasons = [("no_file", "")]
        dos = None
        lines = [t("Give the file to hand out: loader-room handout FILE")]
    else:
        dos, reasons = dos_name(os.path.basename(path), os.path.isfile(path))
        reasons = [(code, path if code == "not_a_file" else detail) for code, detail in reasons]
        lines = reason_texts(reasons, t)
    message = t("Not handed out:") + "\n" + "\n".join(lines) if reasons and path else "\n".join(lines)
    module.exit_json(changed=False, hex=dos.hex() if dos is not None else "", reasons=reasons,
                     message=message)


if __name__ == "__main__":
    main()
