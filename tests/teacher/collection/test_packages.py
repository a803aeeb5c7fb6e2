"""The newest package of each name in the packages folder, with dpkg's own
version order."""
import pytest

from ansible_collections.schoollab.loader_room.plugins.module_utils.packages import by_release, for_machine, release_of

LAUNCHER = ("loader", "1.0.0")


@pytest.mark.parametrize("files, expected", [
    pytest.param({"loader_1.0.0_amd64.deb": LAUNCHER,
                  "loader-pascal_20261216.091646+aa_all.deb": ("loader-pascal", "20261216.091646+aa"),
                  "loader-pascal_20261217.080000+bb_all.deb": ("loader-pascal", "20261217.080000+bb")},
                 ({"": "loader_1.0.0_amd64.deb"}, ["loader-pascal_20261217.080000+bb_all.deb"]),
                 id="newer_environment_wins"),
    pytest.param({"loader_1.0.0_amd64.deb": LAUNCHER, "loader_1.0.0~rc1_amd64.deb": ("loader", "1.0.0~rc1"),
                  "loader_1.10.0_amd64.deb": ("loader", "1.10.0")},
                 ({"": "loader_1.10.0_amd64.deb"}, []), id="dpkg_order_not_text_order"),
    pytest.param({"loader_1.0.0_amd64.deb": LAUNCHER, "loader-teacher_1.0.0_all.deb": ("loader-teacher", "9")},
                 ({"": "loader_1.0.0_amd64.deb"}, []), id="teacher_package_never"),
    pytest.param({"loader_1.0.0_amd64.deb": LAUNCHER, "loader-basic_2_all.deb": None},
                 ({"": "loader_1.0.0_amd64.deb"}, []), id="download_cut_short_ignored"),
    pytest.param({"loader-basic_1_all.deb": ("loader-basic", "1")}, ({}, ["loader-basic_1_all.deb"]),
                 id="no_launcher_the_playbook_refuses"),
])
def test_newest_of_each(tmp_path, files, expected):
    for name in files:
        (tmp_path / name).write_bytes(b"")
    found = by_release(str(tmp_path), read=lambda path: files[path.rsplit("/", 1)[1]])
    assert ({release: path.rsplit("/", 1)[1] for release, path in found["launchers"].items()},
            [path.rsplit("/", 1)[1] for path in found["environments"]]) == expected


FOLDER = {
    "loader_1.0.0~deb12u1_amd64.deb": ("loader", "1.0.0~deb12u1"),
    "loader_1.0.0~deb13u1_amd64.deb": ("loader", "1.0.0~deb13u1"),
    "loader_0.9.0~deb13u1_amd64.deb": ("loader", "0.9.0~deb13u1"),
    "loader-pascal_1_all.deb": ("loader-pascal", "1"),
    "loader-pascal_2_all.deb": ("loader-pascal", "2"),
    "loader-teacher_1.0.0~deb13u1_all.deb": ("loader-teacher", "1.0.0~deb13u1"),
}


ONLY_12 = {name: fields for name, fields in FOLDER.items() if "deb13" not in name}


@pytest.mark.parametrize("files, release, expected, built_for", [
    pytest.param(FOLDER, "12", ["loader_1.0.0~deb12u1_amd64.deb", "loader-pascal_2_all.deb"], "12",
                 id="debian_12_takes_the_12_build"),
    pytest.param(FOLDER, "13", ["loader_1.0.0~deb13u1_amd64.deb", "loader-pascal_2_all.deb"], "13",
                 id="debian_13_takes_the_newest_13_build"),
    pytest.param(ONLY_12, "13", ["loader_1.0.0~deb12u1_amd64.deb", "loader-pascal_2_all.deb"], "12",
                 id="no_13_build_the_12_one_installs_and_says_so"),
    pytest.param(FOLDER, "14", ["loader_1.0.0~deb13u1_amd64.deb", "loader-pascal_2_all.deb"], "13",
                 id="no_own_build_the_newest_older_one"),
    pytest.param({name: fields for name, fields in FOLDER.items() if "deb12" not in name}, "12",
                 None, None, id="a_newer_releases_build_never"),
    pytest.param(ONLY_12, "", None, None, id="a_release_without_a_number_takes_no_numbered_build"),
    pytest.param(dict(FOLDER, **{"loader_1.0.0_amd64.deb": ("loader", "1.0.0")}), "14",
                 ["loader_1.0.0_amd64.deb", "loader-pascal_2_all.deb"], "",
                 id="a_build_naming_no_release_serves_the_others"),
    pytest.param(dict(FOLDER, **{"loader_1.1.0_amd64.deb": ("loader", "1.1.0")}), "12",
                 ["loader_1.0.0~deb12u1_amd64.deb", "loader-pascal_2_all.deb"], "12",
                 id="the_release_build_wins_over_a_newer_plain_one"),
    pytest.param(dict(FOLDER, **{"loader_1.10.0~deb13u1_amd64.deb": ("loader", "1.10.0~deb13u1"),
                                 "loader_1.9.0~deb13u1_amd64.deb": ("loader", "1.9.0~deb13u1")}), "13",
                 ["loader_1.10.0~deb13u1_amd64.deb", "loader-pascal_2_all.deb"], "13",
                 id="dpkgs_order_1_10_after_1_9"),
])
def test_for_machine(tmp_path, files, release, expected, built_for):
    for name in files:
        (tmp_path / name).write_bytes(b"")
    # The versions ordered by dpkg itself (dpkg --compare-versions), as on the teacher's computer.
    found = by_release(str(tmp_path), read=lambda path: files[path.rsplit("/", 1)[1]])
    chosen, chosen_for = for_machine(found, release)
    assert (chosen and [path.rsplit("/", 1)[1] for path in chosen], chosen_for) == (expected, built_for)


@pytest.mark.parametrize("code_name, major, expected", [
    pytest.param("bookworm", "12", "12", id="bookworm"),
    pytest.param("trixie", "13", "13", id="trixie"),
    pytest.param("forky", "n/a", "14", id="forky_as_testing_reports_it"),
    pytest.param("sid", "n/a", "", id="unstable_has_no_number"),
    pytest.param("future", "16", "16", id="unknown_name_its_number"),
])
def test_release_of(code_name, major, expected):
    assert release_of(code_name, major) == expected
