"""What orvel's documentation adds to Sphinx.

- ``.. orvel-classic-methods::`` lists the methods of the classic
  connection type with their own docstrings. They are not attributes of the
  type (the classic interface looks its methods up by name on a connection),
  so autodoc cannot see them; a connection opened to a listening socket of
  this process, never answered, hands them out.
- Examples indented in a docstring after a plain paragraph (as help()
  shows them) become literal blocks, as if the paragraph ended in ``::``.
- Every public name of the package (``__all__`` of orvel and of each public
  module) must be described somewhere: one that is not is reported as a
  warning, and so fails a build with -W.
- A type hint that names a class where a private module defines it
  (``orvel._common.Result``) links to where the class is described under
  its public name (``orvel.Result``); names that a module's hints take from
  a TYPE_CHECKING import are written out in full in its signatures.
"""

import importlib
import inspect
import re
import socket
from typing import Any, Dict, List, Optional

from docutils import nodes
from docutils.statemachine import StringList
from sphinx.util import logging
from sphinx.util.docutils import SphinxDirective

logger = logging.getLogger(__name__)

PUBLIC_MODULES = ("orvel", "orvel.aio", "orvel.ldif", "orvel.dn", "orvel.filter", "orvel.modlist",
                  "orvel.testing", "orvel.cli", "orvel.values", "orvel.schema", "orvel.discovery", "orvel.ad",
                  "orvel.account")


def classic_methods() -> Dict[str, str]:
    import orvel

    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        conn = orvel.open("127.0.0.1", listener.getsockname()[1])
        try:
            return {name: getattr(conn, name).__doc__ or "" for name in conn.__methods__}
        finally:
            conn.unbind()


class ClassicMethods(SphinxDirective):
    has_content = False

    def run(self) -> List[nodes.Node]:
        lines: List[str] = []
        for name, doc in classic_methods().items():
            lines += [f".. method:: {name}", "   :no-index-entry:", "", "   ::", ""]
            lines += ["      " + line for line in inspect.cleandoc(doc).splitlines()]
            lines.append("")
        container = nodes.container()
        self.state.nested_parse(StringList(lines, source="orvel-classic-methods"), self.content_offset, container)
        return container.children


def literal_examples(app: Any, what: str, name: str, obj: Any, options: Any, lines: List[str]) -> None:
    out: List[str] = []
    for i, line in enumerate(lines):
        starts_block = (
            line.startswith(" ") and i >= 2 and lines[i - 1].strip() == ""
            and lines[i - 2].strip() != "" and not lines[i - 2].startswith(" ")
            and not lines[i - 2].rstrip().endswith("::")
        )
        if starts_block:
            out += ["::", ""]
        out.append(line)
    lines[:] = out


def check_public_names(app: Any, env: Any) -> None:
    described = set(env.get_domain("py").objects)
    for module_name in PUBLIC_MODULES:
        module = importlib.import_module(module_name)
        if module_name not in described:
            logger.warning(f"the module {module_name} is not described in the documentation")
        for name in getattr(module, "__all__", ()):
            full = f"{module_name}.{name}"
            if full not in described:
                logger.warning(f"{full} is public (in {module_name}.__all__) but not described in the documentation")


# Private modules whose names are public elsewhere: a type hint names the
# class where it is defined, the reference goes to where it is described.
PUBLIC_HOMES = {
    "orvel._common": ("orvel", "orvel.aio"),
    "orvel._pool_common": ("orvel",),
    "orvel._pool": ("orvel",),
    "orvel._pool_aio": ("orvel.aio",),
    "orvel._testing_ad": ("orvel.testing",),
    "orvel.connection": ("orvel",),
}


def public_target(app: Any, env: Any, node: Any, contnode: Any) -> Any:
    if node.get("refdomain") != "py":
        return None
    module, _, name = node["reftarget"].rpartition(".")
    domain = env.get_domain("py")
    for home in PUBLIC_HOMES.get(module, ()):
        if f"{home}.{name}" in domain.objects:
            return domain.resolve_xref(env, node["refdoc"], app.builder, node["reftype"], f"{home}.{name}", node,
                                       contnode)
    return None


# Names that a module's type hints take from a TYPE_CHECKING import, as the
# signature shows them, and the object each one is.
QUALIFIED = {"orvel.ldif": {"Connection": "orvel.Connection"}}


def qualified_signature(app: Any, what: str, name: str, obj: Any, options: Any, signature: Optional[str],
                        return_annotation: Optional[str]) -> Any:
    names = QUALIFIED.get(getattr(obj, "__module__", None) or "")
    if not names or signature is None:
        return None
    for short, full in names.items():
        signature = re.sub(rf"(?<![\w.]){short}\b", full, signature)
    return signature, return_annotation


def setup(app: Any) -> Dict[str, Any]:
    app.connect("autodoc-process-signature", qualified_signature)
    app.connect("missing-reference", public_target)
    app.add_directive("orvel-classic-methods", ClassicMethods)
    app.connect("autodoc-process-docstring", literal_examples)
    app.connect("env-check-consistency", check_public_names)
    return {"parallel_read_safe": True, "parallel_write_safe": True}
