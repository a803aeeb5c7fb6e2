"""The tests' own removal of the trees they make: however deep, whatever
the modes, links not followed, and with few files open (a test run may
have only 1,024), so that no tree is left for pytest's removal to fail on."""
import os
import resource
import sys

import pytest

from deep_trees import chain, empty_folder, remove_tree


def deep_with_a_read_only_bottom(top, outside):
    fd = chain(top, 500)  # a path of 4,500 bytes: past PATH_MAX
    os.close(os.open("X.PAS", os.O_WRONLY | os.O_CREAT, 0o400, dir_fd=fd))
    os.fchmod(fd, 0o500)
    os.close(fd)


def deep_with_a_link_out_at_the_bottom(top, outside):
    fd = chain(top, 500)
    os.symlink(outside, "OUT", dir_fd=fd)
    os.close(fd)


def two_deep_branches_with_the_same_names(top, outside):
    for branch in ("a", "b"):
        os.mkdir(os.path.join(top, branch))
        fd = chain(os.path.join(top, branch), 300, ".up-1")
        os.close(os.open("F", os.O_WRONLY | os.O_CREAT, 0o600, dir_fd=fd))
        os.close(fd)


def wide_folders_of_read_only_files(top, outside):
    for folder in range(30):
        os.makedirs(os.path.join(top, f"{folder}", "SUB"))
        for file in range(20):
            path = os.path.join(top, f"{folder}", "SUB" if file % 2 else "", f"{file}.PAS")
            with open(path, "wb") as out:
                out.write(b"x")
            os.chmod(path, 0o400)
        os.chmod(os.path.join(top, f"{folder}"), 0o500)


def a_fifo_and_a_link_to_a_folder_outside(top, outside):
    os.mkfifo(os.path.join(top, "PIPE"))
    os.symlink(os.path.dirname(outside), os.path.join(top, "UP"))


CASES = [
    pytest.param(deep_with_a_read_only_bottom, remove_tree, id="500_folders_deep_the_bottom_one_read_only"),
    pytest.param(deep_with_a_read_only_bottom, empty_folder, id="500_folders_deep_emptied_the_folder_kept"),
    pytest.param(deep_with_a_link_out_at_the_bottom, remove_tree, id="500_folders_deep_a_link_out_not_followed"),
    pytest.param(two_deep_branches_with_the_same_names, remove_tree,
                 id="two_deep_branches_named_as_the_moved_folders"),
    pytest.param(wide_folders_of_read_only_files, remove_tree, id="wide_read_only_folders_and_files"),
    pytest.param(a_fifo_and_a_link_to_a_folder_outside, remove_tree, id="fifo_and_link_to_a_folder_outside"),
]


@pytest.fixture
def few_open_files():
    """The soft limit of open files at 64 while the tree is removed."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (64, hard))
    yield
    resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


@pytest.mark.parametrize("make, remove", CASES)
def test_a_tree_is_removed_without_recursion_and_nothing_outside(tmp_path, make, remove, few_open_files):
    outside = tmp_path / "outside" / "KEEP.PAS"
    outside.parent.mkdir()
    outside.write_bytes(b"keep")
    top = tmp_path / "tree"
    top.mkdir()
    make(str(top), str(outside))
    limit, frames = sys.getrecursionlimit(), sys._getframe()
    depth = 0
    while frames:
        depth, frames = depth + 1, frames.f_back
    sys.setrecursionlimit(depth + 30)  # what removes must not recurse
    try:
        remove(str(top))
    finally:
        sys.setrecursionlimit(limit)
    assert (not top.exists()) if remove is remove_tree else os.listdir(top) == []
    assert outside.read_bytes() == b"keep" and os.listdir(tmp_path / "outside") == ["KEEP.PAS"]
