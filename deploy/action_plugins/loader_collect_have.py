# The first step of a collect, on the teacher's computer, for every computer
# at once: the room names computers, DIR is given and made ready, and what is
# here already is worked out. Done inside Ansible's own process (an action,
# not a module): no Python is started for it.
#   loader_collect_have:
#     dest: DIR, empty when not given
#     hosts: the computers of the room
# Answers {dest: DIR's real path, have: {computer: ...}, label: this collect's
# time as a folder name}; fails with what stops the run.
import importlib.util
from pathlib import Path

from ansible.plugins.action import ActionBase


def _rules():
    # The rules the modules use, in module_utils/ beside this folder (in the
    # source and where the package installs them).
    path = Path(__file__).resolve().parent.parent / "module_utils" / "loader_room_collect.py"
    spec = importlib.util.spec_from_file_location("loader_room_collect", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


collect = _rules()


class ActionModule(ActionBase):
    TRANSFERS_FILES = False
    _VALID_ARGS = frozenset(("dest", "hosts"))

    def run(self, tmp=None, task_vars=None):
        result = super().run(tmp, task_vars)
        _, args = self.validate_argument_spec(argument_spec={
            "dest": {"type": "str", "default": ""},
            "hosts": {"type": "list", "elements": "str", "required": True}})
        try:
            result.update(collect.start(args["dest"], args["hosts"]))
        except (OSError, ValueError) as error:
            result.update(failed=True, msg=str(error))
        result["changed"] = False
        return result
