#!/usr/bin/python3
# Runs on the teacher's computer before a hand-out: may the file be handed
# out under its name, as DOS shows names? The reasons are told in the
# teacher's language (loader-room's message catalogue).
import os

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.schoollab.loader_room.plugins.module_utils.handout import dos_name, reason_texts
from ansible_collections.schoollab.loader_room.plugins.module_utils.texts import translation

DOCUMENTATION = r"""
module: loader_handout_name
short_description: the code page 866 name of a task, or why it cannot be handed out
options:
  path: {description: the task's file here, type: str, default: ""}
  localedir: {description: where loader-room's messages are, type: str, default: /usr/share/locale}
"""


def main():
    module = AnsibleModule(argument_spec={"path": {"type": "str", "default": ""},
                                          "localedir": {"type": "str", "default": "/usr/share/locale"}},
                           supports_check_mode=True)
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
