"""The newest package of each name in the packages folder, with dpkg's own
version order."""
import pytest

from loader_room_packages import newest

LAUNCHER = ("loader", "1.0.0")


@pytest.mark.parametrize("files, expected", [
    pytest.param({"loader_1.0.0_amd64.deb": LAUNCHER,
                  "loader-pascal_20261216.091646+aa_all.deb": ("loader-pascal", "20261216.091646+aa"),
                  "loader-pascal_20261217.080000+bb_all.deb": ("loader-pascal", "20261217.080000+bb")},
                 ["loader_1.0.0_amd64.deb", "loader-pascal_20261217.080000+bb_all.deb"],
                 id="newer_environment_wins_launcher_first"),
    pytest.param({"loader_1.0.0_amd64.deb": LAUNCHER, "loader_1.0.0~rc1_amd64.deb": ("loader", "1.0.0~rc1"),
                  "loader_1.10.0_amd64.deb": ("loader", "1.10.0")},
                 ["loader_1.10.0_amd64.deb"], id="dpkg_order_not_text_order"),
    pytest.param({"loader_1.0.0_amd64.deb": LAUNCHER, "loader-teacher_1.0.0_all.deb": ("loader-teacher", "9")},
                 ["loader_1.0.0_amd64.deb"], id="teacher_package_never"),
    pytest.param({"loader_1.0.0_amd64.deb": LAUNCHER, "loader-basic_2_all.deb": None},
                 ["loader_1.0.0_amd64.deb"], id="download_cut_short_ignored"),
    pytest.param({"loader-basic_1_all.deb": ("loader-basic", "1")}, ["loader-basic_1_all.deb"],
                 id="no_launcher_the_playbook_refuses"),
])
def test_newest(tmp_path, files, expected):
    for name in files:
        (tmp_path / name).write_bytes(b"")
    found = newest(str(tmp_path), read=lambda path: files[path.rsplit("/", 1)[1]])
    assert [path.rsplit("/", 1)[1] for path in found] == expected
