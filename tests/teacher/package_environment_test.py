"""loader-package-environment speaks the teacher's language: its refusals
in Russian under a ru_* locale, in English otherwise, from loader-room's
catalogue installed beside it (<prefix>/bin, <prefix>/share/locale).
    LOADER_ROOM_LOCALEDIR=build/locale python3 -m pytest tests/teacher/package_environment_test.py"""
import os
import shutil
import subprocess
from pathlib import Path

import pytest

COMMAND = Path(__file__).resolve().parents[2] / "teacher" / "loader-package-environment"


@pytest.fixture(scope="module")
def installed(tmp_path_factory):
    """The command and the catalogue laid out as the package installs them,
    and a Russian locale of its own (LOCPATH): the machine may have none."""
    catalogue = os.environ.get("LOADER_ROOM_LOCALEDIR")
    if not catalogue or shutil.which("localedef") is None or shutil.which("gettext") is None:
        pytest.skip("needs the built catalogue (LOADER_ROOM_LOCALEDIR), localedef and gettext")
    prefix = tmp_path_factory.mktemp("prefix")
    (prefix / "bin").mkdir()
    shutil.copy(COMMAND, prefix / "bin")
    shutil.copytree(catalogue, prefix / "share" / "locale")
    locales = prefix / "locales"
    locales.mkdir()
    made = subprocess.run(["localedef", "-i", "ru_RU", "-f", "UTF-8", str(locales / "ru_RU.UTF-8")],
                          capture_output=True)
    if not (locales / "ru_RU.UTF-8").exists():
        pytest.skip("localedef could not make ru_RU.UTF-8: " + made.stderr.decode(errors="replace"))
    copy = prefix / "copy"
    copy.mkdir()
    (copy / "TURBO.EXE").write_bytes(b"x")
    (copy / "turbo.exe").write_bytes(b"y")
    return prefix


# (id, arguments, English, Russian: the first line of stderr, after the command's name)
CASES = [
    ("usage", [], "usage: {command} pascal|basic DIR [OUTDIR]",
     "использование: {command} pascal|basic ПАПКА_СРЕДЫ [ПАПКА_ДЛЯ_ПАКЕТА]"),
    ("not_a_folder", ["pascal", "{prefix}/none"], "{command}: {prefix}/none is not a folder",
     "{command}: {prefix}/none — не папка"),
    ("names_differing_in_case", ["pascal", "{prefix}/copy"], "{command}: names that differ only in case:",
     "{command}: имена, которые различаются только регистром:"),
]


@pytest.mark.parametrize("arguments, english, russian", [case[1:] for case in CASES],
                         ids=[case[0] for case in CASES])
@pytest.mark.parametrize("language", ["C.UTF-8", "ru_RU.UTF-8"])
def test_the_refusal_in_the_teachers_language(installed, language, arguments, english, russian):
    command = str(installed / "bin" / "loader-package-environment")
    environment = {"PATH": os.environ["PATH"], "LOCPATH": str(installed / "locales"), "LANG": language}
    result = subprocess.run([command] + [a.format(prefix=installed) for a in arguments],
                            capture_output=True, text=True, env=environment, cwd=installed, timeout=60)
    assert result.returncode != 0
    want = (russian if language.startswith("ru") else english).format(command=command, prefix=installed)
    assert result.stderr.splitlines()[0] == want
