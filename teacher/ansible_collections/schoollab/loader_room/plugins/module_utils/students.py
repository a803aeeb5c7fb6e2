"""Who counts as a student on a computer of the class.

- The members of the group named by the room file ("students" unless it
  says otherwise), by its member list or as their primary group.
- A computer without that group: every account with a UID from 1000 to
  59999 (Debian's range for people; nobody is 65534).
Never the account the room connects as (the teacher's own: in sudo only when
the installer left root without a password, so its groups cannot tell it),
whatever its groups. Never an administrator: root and the members of sudo,
admin and wheel are left out either way. Never an account named in
exclude. Pure Python, no third-party import: it runs on the computers'
own python3 (Debian 12's 3.11, 13's 3.13).
"""
import grp
import os
import pwd

ADMIN_GROUPS = ("sudo", "admin", "wheel", "root")


def choose(accounts, groups, group_name="students", exclude=(), connecting=()):
    """The students, sorted by name, each {name, home, uid, gid}.

    accounts: [(name, uid, gid, home)]; groups: {name: (gid, [members])};
    connecting: the accounts the room connects as."""
    admins, admin_gids = {"root"}, {0}
    for name in ADMIN_GROUPS:
        if name in groups:
            gid, members = groups[name]
            admins.update(members)
            admin_gids.add(gid)
    group = groups.get(group_name)
    chosen = []
    for name, uid, gid, home in accounts:
        if group is not None:
            member = name in group[1] or gid == group[0]
        else:
            member = 1000 <= uid <= 59999
        if member and uid != 0 and name not in admins and gid not in admin_gids \
                and name not in exclude and name not in connecting:
            chosen.append({"name": name, "home": home, "uid": uid, "gid": gid})
    # An account listed twice (files and another source): the first one counts.
    seen, unique = set(), []
    for student in sorted(chosen, key=lambda s: s["name"]):
        if student["name"] not in seen:
            seen.add(student["name"])
            unique.append(student)
    return unique


def connecting_accounts(environ=os.environ, uid=None):
    """Who the room's ssh session logged in as: sudo names it (SUDO_USER);
    without sudo, the module runs as that account itself."""
    found = set()
    if environ.get("SUDO_USER"):
        found.add(environ["SUDO_USER"])
    uid = os.getuid() if uid is None else uid
    if uid != 0:
        try:
            found.add(pwd.getpwuid(uid).pw_name)
        except KeyError:
            pass
    return found


def students_here(group_name="students", exclude=()):
    """The students of this computer, from its own account database; never
    the account this session came in as (the playbooks also name ansible_user
    in exclude)."""
    accounts = [(p.pw_name, p.pw_uid, p.pw_gid, p.pw_dir) for p in pwd.getpwall()]
    groups = {}
    for g in grp.getgrall():
        groups.setdefault(g.gr_name, (g.gr_gid, list(g.gr_mem)))
    return choose(accounts, groups, group_name, exclude, connecting_accounts())
