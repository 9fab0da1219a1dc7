"""Sphinx configuration of orvel's documentation (built by scripts/docs)."""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "_ext"))

import orvel  # noqa: E402  (the installed package: scripts/docs builds it first)

project = "orvel"
author = orvel.__author__.split(" <")[0]
copyright = f"the {author}"
release = version = orvel.__version__

extensions = [
    "sphinx.ext.autodoc",
    "sphinx.ext.intersphinx",
    "sphinx.ext.doctest",
    "orvel_docs",
]

html_theme = "furo"
html_title = f"orvel {release}"
exclude_patterns = ["_build"]
nitpicky = True

autodoc_member_order = "bysource"
autodoc_typehints = "signature"
autodoc_preserve_defaults = True
autodoc_default_options = {"members": True, "undoc-members": False}
# Private types and aliases that type hints name, shown as they are written.
nitpick_ignore = [
    ("py:class", "orvel._session.Session"),
    ("py:class", "orvel.aio._Connecting"),
    ("py:class", "asyncio.events.AbstractEventLoop"),
    ("py:class", "Attrs"),
    ("py:class", "orvel._transport_aio.Connecting"),
    ("py:class", "orvel._transport_sync.Connecting"),
    ("py:class", "orvel._common.ConnectArgs"),
    ("py:class", "Entry"),
    ("py:class", "_values.DecodeOption"),
    ("py:class", "DecodeOption"),
]
# The schema's dataclasses carry their field types as strings that the
# signature shows unresolved.
nitpick_ignore_regex = [
    (r"py:(class|obj)", r"'?(typing\.)?(Tuple|Dict|Optional)\[.*"),
]

# Python's inventory is read from the local copy that Debian's python3-doc
# package installs (scripts/docs installs it): intersphinx never fetches
# anything, so a build needs no network, and the links still point to
# docs.python.org. Without that copy there is no mapping at all (rather than
# a fetch), and -n reports every reference to Python's documentation.
_PYTHON_INVENTORY = "/usr/share/doc/python3/html/objects.inv"
intersphinx_mapping = {}
if os.path.exists(_PYTHON_INVENTORY):
    intersphinx_mapping["python"] = ("https://docs.python.org/3", _PYTHON_INVENTORY)

# Every example in the guide runs as a doctest: each page gets a throwaway
# slapd of its own (orvel.testing), started before its first example and
# stopped after its last.
doctest_global_setup = """
import orvel
from guide_server import start_guide_server
server = start_guide_server()
"""
doctest_global_cleanup = """
server.stop()
"""
import doctest as _doctest  # noqa: E402

doctest_default_flags = _doctest.ELLIPSIS | _doctest.NORMALIZE_WHITESPACE | _doctest.DONT_ACCEPT_TRUE_FOR_1
