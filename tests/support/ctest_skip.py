"""A pytest plugin for ctest: a run where every case skipped, or the whole
file did, ends with 77, the tests' SKIP_RETURN_CODE (pytest itself says 0,
passed, or 5, nothing ran). Loaded with -p ctest_skip."""

SKIPPED = 77


def pytest_sessionfinish(session, exitstatus):
    reporter = session.config.pluginmanager.get_plugin("terminalreporter")
    stats = reporter.stats if reporter is not None else {}
    if exitstatus in (0, 5) and stats.get("skipped") and not any(
            stats.get(outcome) for outcome in ("passed", "failed", "error", "xpassed", "xfailed")):
        session.exitstatus = SKIPPED
