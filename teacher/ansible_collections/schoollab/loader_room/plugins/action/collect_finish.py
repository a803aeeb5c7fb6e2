# The last step of a collect, on the teacher's computer, for every computer
# at once: a computer that sent nothing new gets its pictures of this
# collect (every file linked from its previous picture) and its record; one
# not reached or failed gets a record saying why. Done inside Ansible's own
# process (an action, not a module): no Python is started for it, so a
# rerun with nothing new costs one step on each computer and no more.
#   schoollab.loader_room.collect_finish:
#     dest: DIR's real path (collect_have's answer)
#     label: this collect's label (collect_have's answer)
#     hosts: the computers of this run (collect_have's answer)
# Reads each computer's registered answers packed (collect) and unpacked
# (collect_unpack). Answers {records: {computer: its record}}.
from ansible.plugins.action import ActionBase
from ansible_collections.schoollab.loader_room.plugins.module_utils.files import plain
from ansible_collections.schoollab.loader_room.plugins.modules.collect_finish import ARGUMENT_SPEC
from ansible_collections.schoollab.loader_room.plugins.module_utils import collect_receive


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
            results[host] = {"packed": plain(known.get("packed")), "unpacked": plain(known.get("unpacked"))}
        try:
            result["records"] = collect_receive.finish(args["dest"], args["label"], results)
        except (OSError, ValueError) as error:
            result.update(failed=True, msg=str(error))
        result["changed"] = False
        return result
