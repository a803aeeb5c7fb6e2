"""The room's modules, tested on their own: no ssh, no root, in seconds.
The rules live in the collection's plugins/module_utils, imported here from
teacher/ as Ansible imports them."""
import os
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[3] / "teacher"))
sys.dont_write_bytecode = True
os.umask(0o022)
