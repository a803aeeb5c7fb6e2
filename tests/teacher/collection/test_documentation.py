"""The collection's documentation says what its code takes: each module's
DOCUMENTATION against the argument_spec it really builds (names, types,
defaults, required, elements, choices, aliases, no_log), as ansible-test's
validate-modules checks it; and ansible-doc renders every plugin."""
import importlib
import os
import shutil
import subprocess
from pathlib import Path

import pytest
import yaml

TEACHER = Path(__file__).resolve().parents[3] / "teacher"
COLLECTION = TEACHER / "ansible_collections" / "schoollab" / "loader_room"
PACKAGE = "ansible_collections.schoollab.loader_room.plugins"
MODULES = sorted(path.stem for path in (COLLECTION / "plugins" / "modules").glob("*.py"))
CALLBACKS = sorted(path.stem for path in (COLLECTION / "plugins" / "callback").glob("*.py"))


class Built(Exception):
    """Raised by the stand-in AnsibleModule once it has the spec."""


def built_spec(monkeypatch, name):
    """The argument_spec the module's main() hands AnsibleModule, caught
    before anything is done."""
    module = importlib.import_module(f"{PACKAGE}.modules.{name}")
    seen = {}

    def stand_in(argument_spec, **kwargs):
        seen.update(argument_spec)
        raise Built()

    monkeypatch.setattr(module, "AnsibleModule", stand_in)
    with pytest.raises(Built):
        module.main()
    return module, seen


def documented(module, block):
    return yaml.safe_load(getattr(module, block))


def as_documented(spec):
    """An argument_spec entry with Ansible's defaults, in the documentation's terms."""
    return {"type": spec.get("type", "str"), "required": spec.get("required", False),
            "default": spec.get("default"), "elements": spec.get("elements"),
            "choices": spec.get("choices"), "aliases": spec.get("aliases", []),
            "no_log": spec.get("no_log", False)}


def in_documentation(option):
    return {"type": option.get("type", "str"), "required": option.get("required", False),
            "default": option.get("default"), "elements": option.get("elements"),
            "choices": option.get("choices"), "aliases": option.get("aliases", []),
            "no_log": option.get("no_log", False)}


@pytest.mark.parametrize("name", MODULES)
def test_documented_options_are_the_argument_spec(monkeypatch, name):
    module, spec = built_spec(monkeypatch, name)
    options = documented(module, "DOCUMENTATION").get("options") or {}
    assert sorted(options) == sorted(spec)
    for option in spec:
        assert in_documentation(options[option]) == as_documented(spec[option]), option


@pytest.mark.parametrize("name", MODULES)
def test_the_argument_spec_built_is_the_one_named_at_module_level(monkeypatch, name):
    module, spec = built_spec(monkeypatch, name)
    assert spec == module.ARGUMENT_SPEC


@pytest.mark.parametrize("name", MODULES)
def test_documentation_has_every_field_ansible_doc_and_galaxy_want(name):
    module = importlib.import_module(f"{PACKAGE}.modules.{name}")
    doc = documented(module, "DOCUMENTATION")
    assert doc["module"] == name
    assert doc["version_added"] == "1.0.0"
    for field in ("short_description", "description", "author", "notes"):
        assert doc.get(field), field
    for option, fields in (doc.get("options") or {}).items():
        assert fields.get("description"), option
        assert "type" in fields, option


@pytest.mark.parametrize("name", MODULES)
def test_examples_are_tasks_of_the_module_with_its_own_options(name):
    module = importlib.import_module(f"{PACKAGE}.modules.{name}")
    examples = documented(module, "EXAMPLES")
    options = documented(module, "DOCUMENTATION").get("options") or {}
    assert examples
    for task in examples:
        args = task[f"schoollab.loader_room.{name}"]
        assert set(args) <= set(options), task["name"]
        assert {option for option, fields in options.items() if fields.get("required")} <= set(args)


@pytest.mark.parametrize("name", MODULES)
def test_every_return_value_is_described(name):
    module = importlib.import_module(f"{PACKAGE}.modules.{name}")
    returned = documented(module, "RETURN")
    assert returned
    for key, fields in returned.items():
        assert {"description", "returned", "type"} <= set(fields), key


def test_the_action_checks_its_arguments_against_its_documented_spec():
    action = importlib.import_module(f"{PACKAGE}.action.collect_have")
    module = importlib.import_module(f"{PACKAGE}.modules.collect_have")
    assert action.ARGUMENT_SPEC is module.ARGUMENT_SPEC
    assert action.ActionModule._VALID_ARGS == frozenset(module.ARGUMENT_SPEC)


@pytest.mark.skipif(shutil.which("ansible-doc") is None, reason="no ansible-doc here")
@pytest.mark.parametrize("kind, name", [("module", name) for name in MODULES] +
                         [("callback", name) for name in CALLBACKS])
def test_ansible_doc_renders_the_plugin(tmp_path, kind, name):
    environment = {key: value for key, value in os.environ.items() if not key.startswith("ANSIBLE_")}
    environment.update(ANSIBLE_COLLECTIONS_PATH=str(TEACHER), ANSIBLE_HOME=str(tmp_path),
                       ANSIBLE_NOCOLOR="1")
    result = subprocess.run(["ansible-doc", "-t", kind, f"schoollab.loader_room.{name}"],
                            capture_output=True, text=True, env=environment, cwd=tmp_path, timeout=120)
    assert result.returncode == 0, result.stderr
    # (2.14 heads the page with the name in capitals, 2.19 as it is written)
    assert f"schoollab.loader_room.{name}" in result.stdout.lower()
    assert "WARNING" not in result.stderr, result.stderr
