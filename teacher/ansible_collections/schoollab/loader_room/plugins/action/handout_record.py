# The last step of a hand-out, on the teacher's computer, for every computer
# at once: the file handed out and what happened to each student on each
# computer, recorded in DIR/.loader-collect/handouts/<date time> <NAME>/.
# Done inside Ansible's own process (an action, not a module).
#   schoollab.loader_room.handout_record:
#     dest: DIR, the folder collected into
#     task: the file handed out, here
#     name_hex: its name as handed out (handout_name's hex)
#     hosts: the computers of this run
#     record: the record begun before the computers were reached, to finish
# Reads each computer's registered answer placed (handout).
from ansible.plugins.action import ActionBase
from ansible_collections.schoollab.loader_room.plugins.module_utils.files import plain
from ansible_collections.schoollab.loader_room.plugins.modules.handout_record import ARGUMENT_SPEC
from ansible_collections.schoollab.loader_room.plugins.module_utils.handout_record import record_handout, record_outcomes


class ActionModule(ActionBase):
    TRANSFERS_FILES = False
    _VALID_ARGS = frozenset(ARGUMENT_SPEC)

    def run(self, tmp=None, task_vars=None):
        result = super().run(tmp, task_vars)
        _, args = self.validate_argument_spec(argument_spec=ARGUMENT_SPEC)
        hostvars = (task_vars or {}).get("hostvars", {})
        results = {}
        for host in args["hosts"]:
            known = hostvars.get(host) or {}
            results[host] = plain(known.get("placed")) if args["record"] else None
        try:
            # Begun before any computer is reached, finished after: a run that
            # ends early still records the file and whom it did not reach.
            if args["record"]:
                result["record"] = record_outcomes(args["record"], results)
            else:
                result["record"] = record_handout(args["dest"], args["task"], args["name_hex"], results)
            result["hosts"] = list(results)
        except (OSError, ValueError) as error:
            result.update(failed=True, msg=str(error))
        result["changed"] = False
        return result
