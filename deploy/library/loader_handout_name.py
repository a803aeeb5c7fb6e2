#!/usr/bin/python3
# Runs on the teacher's computer before a hand-out: may the file be handed
# out under its name, as DOS shows names? The reasons are told in the
# teacher's language (loader-room's message catalogue).
import gettext
import os

from ansible.module_utils.basic import AnsibleModule
from ansible.module_utils.loader_room_handout import dos_name

DOCUMENTATION = r"""
module: loader_handout_name
short_description: the code page 866 name of a task, or why it cannot be handed out
options:
  path: {description: the task's file here, type: str, default: ""}
  localedir: {description: where loader-room's messages are, type: str, default: /usr/share/locale}
"""

MESSAGES = {
    "no_file": lambda t, d: t("Give the file to hand out: loader-room handout FILE"),
    "not_a_file": lambda t, d: t("«{path}» is not a file").format(path=d),
    "not_cp866": lambda t, d: t("the name has characters DOS cannot show (not in code page 866): "
                                "«{characters}»").format(characters=d),
    "two_dots": lambda t, d: t("a DOS name has one dot at most"),
    "not_8_3": lambda t, d: t("a DOS name is up to 8 characters, a dot and up to 3 (8.3); "
                              "«{name}» is not").format(name=d),
    "space": lambda t, d: t("a DOS name has no spaces"),
    "bad_signs": lambda t, d: t("DOS takes no «{signs}» in names").format(signs=d),
}


def main():
    module = AnsibleModule(argument_spec={"path": {"type": "str", "default": ""},
                                          "localedir": {"type": "str", "default": "/usr/share/locale"}},
                           supports_check_mode=True)
    path = module.params["path"]
    folder = os.environ.get("LOADER_ROOM_LOCALEDIR") or module.params["localedir"]
    t = gettext.translation("loader-room", folder, fallback=True).gettext
    if not path:
        reasons = [("no_file", "")]
        dos = None
    else:
        dos, reasons = dos_name(os.path.basename(path), os.path.isfile(path))
        reasons = [(code, path if code == "not_a_file" else detail) for code, detail in reasons]
    lines = [MESSAGES[code](t, detail) for code, detail in reasons]
    message = t("Not handed out:") + "\n" + "\n".join(lines) if reasons and path else "\n".join(lines)
    module.exit_json(changed=False, hex=dos.hex() if dos is not None else "", reasons=reasons,
                     message=message)


if __name__ == "__main__":
    main()
