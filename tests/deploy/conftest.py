"""The room's modules, tested on their own: no ssh, no root, in seconds.
The rules live in deploy/module_utils, imported here as plain modules."""
import os
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "deploy" / "module_utils"))
sys.dont_write_bytecode = True
os.umask(0o022)
