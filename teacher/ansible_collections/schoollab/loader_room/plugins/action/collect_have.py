# The first step of a collect, on the teacher's computer, for every computer
# at once: the room names computers, DIR is given and made ready, and what is
# here already is worked out. Done inside Ansible's own process (an action,
# not a module): no Python is started for it.
#   schoollab.loader_room.collect_have:
#     dest: DIR, empty when not given
#     hosts: the computers of the room
# Answers {dest: DIR's real path, have: {computer: ...}, label: this collect's
# time as a folder name}; fails with what stops the run.
from ansible.plugins.action import ActionBase
from ansible_collections.schoollab.loader_room.plugins.module_utils import collect
# Its options, documented beside them.
from ansible_collections.schoollab.loader_room.plugins.modules.collect_have import ARGUMENT_SPEC


class ActionModule(ActionBase):
    TRANSFERS_FILES = False
    _VALID_ARGS = frozenset(ARGUMENT_SPEC)

    def run(self, tmp=None, task_vars=None):
        result = super().run(tmp, task_vars)
        _, args = self.validate_argument_spec(argument_spec=ARGUMENT_SPEC)
        try:
            result.update(collect.start(args["dest"], args["hosts"]))
        except (OSError, ValueError) as error:
            result.update(failed=True, msg=str(error))
        result["changed"] = False
        return result
