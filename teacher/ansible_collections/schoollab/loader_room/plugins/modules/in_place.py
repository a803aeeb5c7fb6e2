#!/usr/bin/python
# Runs on a computer of the room, setup's first step: whether it already has
# everything setup would give it, changing nothing. Reads its release itself
# (/etc/os-release), asks dpkg (no python3-apt: it may not be there yet) and
# compares its packages folder with the teacher's packages.

DOCUMENTATION = r"""
module: in_place
short_description: Whether a computer already has everything setup gives it
description:
  - Reads the computer's Debian release from its os-release and takes the
    packages the teacher's computer worked out for that release (I(releases)).
  - In place when dpkg is in a clean state (C(dpkg --audit) says nothing, no
    install cut short), dosbox and python3-apt are installed, each of the
    packages is installed at exactly its version, and the packages folder
    holds each package's file, equal in size and sha256, and no other.
  - Anything it cannot read or does not know counts as not in place.
  - When in place, sets the fact loader_outcome the teacher's output reads.
version_added: "1.0.0"
author:
  - The loader developers <loader@schoollab.org>
options:
  releases:
    description:
      - For each release number, C(built_for) and C(packages), the packages a
        computer of it installs, each a dict of C(file), C(name), C(version),
        C(size) and C(sha256) (the newest module's C(releases)).
    type: dict
    required: true
  folder:
    description: The packages folder on the computer.
    type: path
    required: false
    default: /var/cache/loader-room
notes:
  - Changes nothing, and so supports check mode.
  - Needs no python3-apt; runs dpkg and dpkg-query.
"""

EXAMPLES = r"""
- name: Everything already in place
  schoollab.loader_room.in_place:
    releases: "{{ hostvars['localhost'].newest.releases }}"
  register: in_place
  failed_when: false
"""

RETURN = r"""
in_place:
  description: Whether the computer already has everything setup would give it.
  returned: always
  type: bool
release:
  description: The computer's release number, as read from its os-release ("" when unknown).
  returned: always
  type: str
differs:
  description: What is not in place, one line each.
  returned: always
  type: list
  elements: str
ansible_facts:
  description: loader_outcome, what the run's output says of this computer (nothing changed).
  returned: when in place
  type: dict
"""

import os
import subprocess

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.schoollab.loader_room.plugins.module_utils.in_place import (ARCHIVE_PACKAGES, differences,
                                                                                      dpkg_states, entries,
                                                                                      interrupted_install,
                                                                                      release_read)

ARGUMENT_SPEC = dict(
    releases=dict(type="dict", required=True),
    folder=dict(type="path", default="/var/cache/loader-room"),
)


def read_os_release():
    for path in ("/etc/os-release", "/usr/lib/os-release"):
        try:
            with open(path, encoding="utf-8") as file:
                return file.read()
        except FileNotFoundError:
            continue
    return ""


def main():
    module = AnsibleModule(argument_spec=ARGUMENT_SPEC, supports_check_mode=True)
    release = release_read(read_os_release())
    wanted = module.params["releases"].get(release)
    if wanted is None:
        module.exit_json(changed=False, in_place=False, release=release,
                         differs=["no packages worked out for this release"])
    environ = dict(os.environ, LC_ALL="C")
    audit = subprocess.run(["dpkg", "--audit"], capture_output=True, text=True, check=False, env=environ)
    names = list(ARCHIVE_PACKAGES) + [package["name"] for package in wanted["packages"]]
    # Exit status 1 for a name dpkg never heard of: its line is missing, which says so.
    query = subprocess.run(["dpkg-query", "-W", "-f", "${Package}\t${Version}\t${db:Status-Abbrev}\n"] + names,
                           capture_output=True, text=True, check=False, env=environ)
    differs = differences(wanted, dpkg_states(query.stdout),
                          audit.stdout + audit.stderr if audit.returncode == 0 else "dpkg --audit failed",
                          interrupted_install(), entries(module.params["folder"]))
    facts = {}
    if not differs:
        facts = {"loader_outcome": {"kind": "setup", "changed": False, "release": release,
                                    "built_for": wanted["built_for"]}}
    module.exit_json(changed=False, in_place=not differs, release=release, differs=differs, ansible_facts=facts)


if __name__ == "__main__":
    main()
