"""Who counts as a student: a table of accounts and groups, and whom each
case serves, written out."""
import pwd

import pytest

from ansible_collections.schoollab.loader_room.plugins.module_utils.students import choose, connecting_accounts

ACCOUNTS = [("root", 0, 0, "/root"), ("teacher", 1000, 1000, "/home/teacher"),
            ("anna", 1001, 1001, "/home/anna"), ("boris", 1002, 1002, "/home/boris"),
            ("guest", 1003, 1003, "/home/guest"), ("nobody", 65534, 65534, "/nonexistent"),
            ("daemon", 1, 1, "/usr/sbin"), ("exam", 1004, 1004, "/home/exam"),
            ("pupil", 1005, 100, "/home/pupil")]
SUDO = {"sudo": (27, ["teacher"])}


@pytest.mark.parametrize("groups, group_name, exclude, expected", [
    pytest.param({**SUDO, "students": (2000, ["anna", "boris"])}, "students", [], ["anna", "boris"],
                 id="members_of_students"),
    pytest.param({**SUDO, "students": (100, ["anna"])}, "students", [], ["anna", "pupil"],
                 id="students_as_primary_group_count_too"),
    pytest.param(SUDO, "students", [], ["anna", "boris", "exam", "guest", "pupil"],
                 id="no_group_people_uids_never_sudo_nor_nobody"),
    pytest.param(SUDO, "students", ["exam", "guest"], ["anna", "boris", "pupil"],
                 id="excluded_accounts_left_out"),
    pytest.param({**SUDO, "klass": (3000, ["boris", "teacher"])}, "klass", [], ["boris"],
                 id="another_group_named_in_the_room_file_never_an_admin"),
    pytest.param({"wheel": (10, ["anna"]), "admin": (11, []), "students": (2000, ["anna", "boris"])},
                 "students", [], ["boris"], id="wheel_members_are_admins"),
    pytest.param({"students": (2000, ["root", "daemon"])}, "students", [], ["daemon"],
                 id="root_never_even_in_the_group"),
    pytest.param({**SUDO, "admin": (1002, [])}, "students", [], ["anna", "exam", "guest", "pupil"],
                 id="an_admin_groups_primary_members_left_out"),
])
def test_students_rule(groups, group_name, exclude, expected):
    assert [s["name"] for s in choose(ACCOUNTS, groups, group_name, exclude)] == expected


# The account the room connects as, whatever its groups.
@pytest.mark.parametrize("groups, connecting, expected", [
    pytest.param({}, ["teacher"], ["anna", "boris", "exam", "guest", "pupil"],
                 id="root_has_a_password_teacher_not_in_sudo_no_students_group"),
    pytest.param({"students": (2000, ["anna", "teacher"])}, ["teacher"], ["anna"],
                 id="teacher_put_in_the_students_group_by_mistake"),
    pytest.param({}, ["exam"], ["anna", "boris", "guest", "pupil", "teacher"],
                 id="another_account_named_as_ansible_user"),
])
def test_the_connecting_account_is_never_a_student(groups, connecting, expected):
    assert [s["name"] for s in choose(ACCOUNTS, groups, "students", (), connecting)] == expected


@pytest.mark.parametrize("environ, uid, expected", [
    pytest.param({"SUDO_USER": "teacher"}, 0, {"teacher"}, id="through_sudo"),
    pytest.param({}, 0, set(), id="logged_in_as_root"),
    pytest.param({}, 1, {pwd.getpwuid(1).pw_name}, id="without_sudo_the_running_account"),
])
def test_connecting_accounts(environ, uid, expected):
    assert connecting_accounts(environ, uid) == expected


def test_students_carry_home_uid_and_gid():
    assert choose(ACCOUNTS, {"students": (2000, ["anna"])}) == \
        [{"name": "anna", "home": "/home/anna", "uid": 1001, "gid": 1001}]
