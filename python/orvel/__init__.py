"""LDAP client access for Python, over OpenLDAP's libldap.

Everything the extension module ``_orvel`` offers is available here under
the same name: ``orvel.open``, ``orvel.SCOPE_SUBTREE``, ``orvel.LDAPError``,
``orvel.NO_SUCH_OBJECT`` and so on.
"""

import _orvel

_SKIP = {"__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__", "__cached__", "__builtins__"}

globals().update({name: value for name, value in vars(_orvel).items() if name not in _SKIP})

__all__ = sorted(name for name in vars(_orvel) if name not in _SKIP and not name.startswith("__"))

del _SKIP
