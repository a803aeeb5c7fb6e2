"""The room's modules, tested on their own: no ssh, no root, in seconds.
The rules live in the collection's plugins/module_utils, imported here from
teacher/ as Ansible imports them."""
import os
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[3] / "teacher"))
sys.dont_write_bytecode = True
os.umask(0o022)

from deep_trees import empty_folder  # noqa: E402


@pytest.fixture
def deep_trees_removed(tmp_path):
    """tmp_path emptied after the test, pass or fail, without recursion: a
    tree deeper than shutil.rmtree goes fails pytest's own removal at exit."""
    yield
    empty_folder(tmp_path)
