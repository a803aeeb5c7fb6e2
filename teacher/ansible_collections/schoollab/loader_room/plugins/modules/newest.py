#!/usr/bin/python3
# Runs on the teacher's computer: the newest packages in the packages folder.
# Without a release, what the folder holds (the launchers by the release
# they were built for, and the environments) and why it cannot set up any
# computer ("" when it can); with one, the packages that
# computer installs, the launcher first, or a failure naming the release
# that has no build it can install, in the teacher's language.
import os

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.schoollab.loader_room.plugins.module_utils.packages import (by_release, folder_problem,
                                                                                     for_machine, release_of)
from ansible_collections.schoollab.loader_room.plugins.module_utils.texts import translation

DOCUMENTATION = r"""
module: loader_newest
short_description: the newest packages in the teacher's packages folder
options:
  folder: {description: the packages folder, type: str, required: true}
  code_name: {description: the computer's Debian code name, type: str, default: ""}
  major_version: {description: the computer's Debian version number, type: str, default: ""}
  localedir: {description: where loader-room's messages are, type: str, default: /usr/share/locale}
"""


def main():
    module = AnsibleModule(argument_spec={"folder": {"type": "str", "required": True},
                                          "code_name": {"type": "str", "default": ""},
                                          "major_version": {"type": "str", "default": ""},
                                          "localedir": {"type": "str", "default": "/usr/share/locale"}},
                           supports_check_mode=True)
    t = translation(os.environ.get("LOADER_ROOM_LOCALEDIR") or module.params["localedir"]).gettext
    found = by_release(module.params["folder"])
    if not (module.params["code_name"] or module.params["major_version"]):
        module.exit_json(changed=False, problem=folder_problem(module.params["folder"], t, found), **found)
    release = release_of(module.params["code_name"], module.params["major_version"])
    packages, built_for = for_machine(found, release)
    if packages is None:
        module.fail_json(msg=t("the packages folder {folder} has no launcher built for Debian {release}")
                         .format(folder=module.params["folder"],
                                 release=release or module.params["code_name"]))
    module.exit_json(changed=False, packages=packages, release=release, built_for=built_for)


if __name__ == "__main__":
    main()
