#!/usr/bin/python
# Runs on the teacher's computer: the newest packages in the packages folder.
# Without a release, what the folder holds (the launchers by the release
# they were built for, and the environments) and why it cannot set up any
# computer ("" when it can); with one, the packages that
# computer installs, the launcher first, or a failure naming the release
# that has no build it can install, in the teacher's language.

DOCUMENTATION = r"""
module: newest
short_description: The newest packages in the teacher's packages folder
description:
  - Without a release (neither I(code_name) nor I(major_version)), what the
    packages folder holds, the newest of each package name; the launchers
    by the Debian release they were built for, and the environments.
  - With a computer's release, the packages that computer installs, the
    launcher first; a launcher built for an older release does when the
    folder has none for its own. Fails, in the teacher's language, when
    the folder has no launcher that installs there.
version_added: "1.0.0"
author:
  - The loader developers <loader@schoollab.org>
options:
  folder:
    description: The packages folder.
    type: str
    required: true
  code_name:
    description: The computer's Debian code name (bookworm, trixie...).
    type: str
    required: false
    default: ""
  major_version:
    description: The computer's Debian version number.
    type: str
    required: false
    default: ""
  releases:
    description:
      - Without a release, also for every release of the table, the packages
        a computer of it installs, each with its package name, version, size
        and sha256 (C(releases)), which the in_place module compares with.
    type: bool
    required: false
    default: false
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
- name: The packages in the packages folder
  schoollab.loader_room.newest:
    folder: ~/loader-packages
  register: newest

- name: The packages in the packages folder, for every release
  schoollab.loader_room.newest:
    folder: ~/loader-packages
    releases: true
  register: newest

- name: The packages built for that release
  schoollab.loader_room.newest:
    folder: ~/loader-packages
    code_name: "{{ ansible_distribution_release }}"
    major_version: "{{ ansible_distribution_major_version }}"
  delegate_to: localhost
  register: chosen
"""

RETURN = r"""
launchers:
  description: The newest launcher package for each release it was built for ("" for none named).
  returned: without a release
  type: dict
environments:
  description: The newest package of each environment.
  returned: without a release
  type: list
  elements: str
releases:
  description:
    - For each release number, C(built_for) (the release its launcher was built
      for) and C(packages), each a dict of C(file), C(name), C(version),
      C(size) and C(sha256), the launcher first; a release the folder has no
      launcher for is left out.
  returned: without a release, with I(releases)
  type: dict
packages:
  description: The packages the computer installs, the launcher first.
  returned: with a release
  type: list
  elements: str
release:
  description: The computer's release.
  returned: with a release
  type: str
built_for:
  description: The release its launcher was built for.
  returned: with a release
  type: str
"""

import os

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.schoollab.loader_room.plugins.module_utils.in_place import wanted_by_release
from ansible_collections.schoollab.loader_room.plugins.module_utils.packages import (by_release, folder_problem,
                                                                                     for_machine, release_of)
from ansible_collections.schoollab.loader_room.plugins.module_utils.texts import translation

ARGUMENT_SPEC = dict(
    folder=dict(type="str", required=True),
    code_name=dict(type="str", default=""),
    major_version=dict(type="str", default=""),
    releases=dict(type="bool", default=False),
    localedir=dict(type="str", default="/usr/share/locale"),
)


def main():
    module = AnsibleModule(argument_spec=ARGUMENT_SPEC, supports_check_mode=True)
    t = translation(os.environ.get("LOADER_ROOM_LOCALEDIR") or module.params["localedir"]).gettext
    found = by_release(module.params["folder"])
    if not (module.params["code_name"] or module.params["major_version"]):
        problem = folder_problem(module.params["folder"], t, found)
        if module.params["releases"] and not problem:
            found["releases"] = wanted_by_release(found)
        module.exit_json(changed=False, problem=problem, **found)
    release = release_of(module.params["code_name"], module.params["major_version"])
    packages, built_for = for_machine(found, release)
    if packages is None:
        module.fail_json(msg=t("the packages folder {folder} has no launcher built for Debian {release}")
                         .format(folder=module.params["folder"],
                                 release=release or module.params["code_name"]))
    module.exit_json(changed=False, packages=packages, release=release, built_for=built_for)


if __name__ == "__main__":
    main()
