"""The Debian releases the launcher is built for, one row each: the number,
the code name, and how the metainfo names its developer for the AppStream
that release reads (Debian 12's 0.16 knows <developer_name> only, 1.0 from
Debian 13 on wants <developer>). The one table: the modules import it here,
where the collection is installed; the build scripts (scripts/release) and
CMake read its rows as text. A row is a line of three words."""

ROWS = """
12 bookworm developer_name
13 trixie developer
14 forky developer
15 duke developer
"""

RELEASES = [tuple(line.split()) for line in ROWS.split("\n") if line.strip()]
# The number of each code name: a machine of testing reports none of its own.
CODE_NAMES = {code_name: number for number, code_name, _developer in RELEASES}
