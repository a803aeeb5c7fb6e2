"""Collect: the students' DOSWORK folders brought to the teacher's computer.

On a student's computer (pack): finds what the teacher's side has not got
and packs it into one archive, streamed, each file checked unchanged while
it was read. On the teacher's computer (have, unpack): what is here already,
worked out once for all computers; the archive unpacked into copies that
are never overwritten, moved or deleted later: a copy that a newer one
replaces stays, hard-linked, among the earlier versions.

Every name is carried as the hex of its bytes, whatever they are. Pure
Python, no third-party import: it runs on Debian 12's python3 (3.11) and
13's (3.13).
"""
from ansible_collections.schoollab.loader_room.plugins.module_utils.collect_send import (  # noqa: F401
    ARCHIVE_SUFFIX, ARCHIVES, ATTEMPTS, CHUNK, FRESH_NS, Packer, _same, _Window, archive_folder, pack, read_file)
from ansible_collections.schoollab.loader_room.plugins.module_utils.files import readable  # noqa: F401


# The teacher's side, in collect_receive, named here too for those that import it from here.
from ansible_collections.schoollab.loader_room.plugins.module_utils.collect_receive import (  # noqa: E402,F401
    FORMAT, NO_DEST, NO_ROOM, STATE, VERSIONS, assign_names, have, now_label, outcome, prepare, save_state,
    start, unpack)
