"""Whether a computer already has everything setup gives it: only a plain yes
ends setup there, anything missing, different or unknown is a no."""
import hashlib
import os

import pytest

from ansible_collections.schoollab.loader_room.plugins.module_utils.in_place import (differences, dpkg_states, entries,
                                                                                      release_read, wanted_by_release)

LAUNCHER = {"file": "loader_1.0.0~deb12u1_amd64.deb", "name": "loader", "version": "1.0.0~deb12u1",
            "size": 5, "sha256": hashlib.sha256(b"12345").hexdigest()}
PASCAL = {"file": "loader-pascal_2_all.deb", "name": "loader-pascal", "version": "2",
          "size": 3, "sha256": hashlib.sha256(b"abc").hexdigest()}
WANTED = {"built_for": "12", "packages": [LAUNCHER, PASCAL]}
STATES = {"dosbox": ("0.74-3-4", "ii"), "python3-apt": ("2.6.0", "ii"),
          "loader": ("1.0.0~deb12u1", "ii"), "loader-pascal": ("2", "ii")}


def entry(content, regular=True, mode=0o644):
    return {"regular": regular, "mode": mode, "size": len(content),
            "sha256": lambda: hashlib.sha256(content).hexdigest()}


FOLDER = {LAUNCHER["file"]: entry(b"12345"), PASCAL["file"]: entry(b"abc")}


@pytest.mark.parametrize("wanted, states, audit, interrupted, folder, expected", [
    pytest.param(WANTED, STATES, "", False, FOLDER, [], id="everything_in_place"),
    pytest.param(None, STATES, "", False, FOLDER, ["no packages worked out for this release"],
                 id="a_release_with_no_packages_worked_out"),
    pytest.param(WANTED, STATES, "The following packages are only half configured", False, FOLDER,
                 ["dpkg --audit reports packages"], id="dpkg_audit_says_something"),
    pytest.param(WANTED, STATES, "", True, FOLDER, ["an install was cut short"], id="install_cut_short"),
    pytest.param(WANTED, {k: v for k, v in STATES.items() if k != "dosbox"}, "", False, FOLDER,
                 ["dosbox not installed"], id="dosbox_missing"),
    pytest.param(WANTED, dict(STATES, dosbox=("0.74-3-4", "rc")), "", False, FOLDER,
                 ["dosbox not installed"], id="dosbox_removed_its_settings_left"),
    pytest.param(WANTED, {k: v for k, v in STATES.items() if k != "python3-apt"}, "", False, FOLDER,
                 ["python3-apt not installed"], id="python3_apt_missing"),
    pytest.param(WANTED, dict(STATES, **{"loader-pascal": ("1", "ii")}), "", False, FOLDER,
                 ["loader-pascal not installed at 2"], id="an_older_environment_installed"),
    pytest.param(WANTED, dict(STATES, **{"loader-pascal": ("3", "ii")}), "", False, FOLDER,
                 ["loader-pascal not installed at 2"], id="a_newer_environment_installed"),
    pytest.param(WANTED, dict(STATES, loader=("1.0.0~deb12u1", "iU")), "", False, FOLDER,
                 ["loader not installed at 1.0.0~deb12u1"], id="launcher_unpacked_not_configured"),
    pytest.param(WANTED, STATES, "", False, None, ["no packages folder"], id="no_packages_folder"),
    pytest.param(WANTED, STATES, "", False, {LAUNCHER["file"]: FOLDER[LAUNCHER["file"]]},
                 [PASCAL["file"] + " differs in the packages folder"], id="a_package_file_missing"),
    pytest.param(WANTED, STATES, "", False, dict(FOLDER, **{PASCAL["file"]: entry(b"abd")}),
                 [PASCAL["file"] + " differs in the packages folder"], id="same_size_other_content"),
    pytest.param(WANTED, STATES, "", False, dict(FOLDER, **{PASCAL["file"]: entry(b"abcd")}),
                 [PASCAL["file"] + " differs in the packages folder"], id="other_size"),
    pytest.param(WANTED, STATES, "", False, dict(FOLDER, **{PASCAL["file"]: entry(b"abc", mode=0o600)}),
                 [PASCAL["file"] + " differs in the packages folder"], id="other_mode"),
    pytest.param(WANTED, STATES, "", False, dict(FOLDER, **{PASCAL["file"]: entry(b"abc", regular=False)}),
                 [PASCAL["file"] + " differs in the packages folder"], id="a_link_in_place_of_the_file"),
    pytest.param(WANTED, STATES, "", False, dict(FOLDER, **{"loader-pascal_1_all.deb": entry(b"old")}),
                 ["loader-pascal_1_all.deb left over in the packages folder"], id="an_old_package_left_over"),
    pytest.param(WANTED, STATES, "", False,
                 dict(FOLDER, **{"odd.deb": entry(b"", regular=False)}), [],
                 id="a_non_file_setup_does_not_remove_either"),
])
def test_differences(wanted, states, audit, interrupted, folder, expected):
    assert differences(wanted, states, audit, interrupted, folder) == expected


@pytest.mark.parametrize("text, expected", [
    pytest.param('PRETTY_NAME="Debian GNU/Linux 12 (bookworm)"\nVERSION_ID="12"\nVERSION_CODENAME=bookworm\n',
                 "12", id="debian_12"),
    pytest.param('VERSION_ID="13"\nVERSION_CODENAME=trixie\n', "13", id="debian_13"),
    pytest.param('PRETTY_NAME="Debian GNU/Linux forky/sid"\nVERSION_CODENAME=forky\n', "14",
                 id="testing_has_a_code_name_only"),
    pytest.param('VERSION_ID="16"\nVERSION_CODENAME=nextone\n', "16", id="a_release_not_in_the_table"),
    pytest.param('VERSION_CODENAME=sid\n', "", id="unstable_no_number"),
    pytest.param("", "", id="unreadable"),
])
def test_release_read(text, expected):
    assert release_read(text) == expected


def test_dpkg_states_reads_dpkg_query_lines():
    text = "dosbox\t0.74-3-4\tii \nloader\t\tun \nbroken line\n"
    assert dpkg_states(text) == {"dosbox": ("0.74-3-4", "ii"), "loader": ("", "un")}


@pytest.mark.parametrize("make, expected", [
    pytest.param(lambda d: (d.mkdir(mode=0o755), (d / "a.deb").write_bytes(b"x"), (d / "a.deb").chmod(0o644),
                            (d / ".hidden.deb").write_bytes(b""), (d / "notes.txt").write_bytes(b"")),
                 {"a.deb": (True, 0o644, 1)}, id="debs_only_hidden_left_out"),
    pytest.param(lambda d: None, None, id="missing"),
    pytest.param(lambda d: d.mkdir(mode=0o700), None, id="other_mode"),
    pytest.param(lambda d: (d.parent.joinpath("real").mkdir(mode=0o755), d.symlink_to("real")), None,
                 id="a_link"),
])
def test_entries(tmp_path, make, expected):
    folder = tmp_path / "cache"
    os.umask(0)
    try:
        make(folder)
    finally:
        os.umask(0o022)
    found = entries(str(folder))
    assert (None if found is None else
            {name: (e["regular"], e["mode"], e["size"]) for name, e in found.items()}) == expected


def test_wanted_by_release_reads_each_package_once(tmp_path):
    for name, content in (("loader_1~deb12u1_amd64.deb", b"12"), ("loader-pascal_2_all.deb", b"p")):
        (tmp_path / name).write_bytes(content)
    found = {"launchers": {"12": str(tmp_path / "loader_1~deb12u1_amd64.deb")},
             "environments": [str(tmp_path / "loader-pascal_2_all.deb")]}
    reads = []

    def read(path):
        reads.append(path)
        return os.path.basename(path).split("_")[0], os.path.basename(path).split("_")[1]

    wanted = wanted_by_release(found, read=read)
    # 12 takes its own build; 13 and later the newest older one, with the 12 build.
    assert sorted(wanted) == ["12", "13", "14", "15"]
    assert wanted["13"]["built_for"] == "12"
    assert [p["file"] for p in wanted["14"]["packages"]] == ["loader_1~deb12u1_amd64.deb", "loader-pascal_2_all.deb"]
    assert wanted["12"]["packages"][1] == {"file": "loader-pascal_2_all.deb", "name": "loader-pascal",
                                           "version": "2", "size": 1,
                                           "sha256": hashlib.sha256(b"p").hexdigest()}
    assert len(reads) == 2
