import types

import pytest

import _orvel
import orvel

CODES = {
    0: "SUCCESS", 1: "OPERATIONS_ERROR", 2: "PROTOCOL_ERROR", 3: "TIMELIMIT_EXCEEDED",
    4: "SIZELIMIT_EXCEEDED", 5: "COMPARE_FALSE", 6: "COMPARE_TRUE", 7: "STRONG_AUTH_NOT_SUPPORTED",
    8: "STRONG_AUTH_REQUIRED", 9: "PARTIAL_RESULTS", 16: "NO_SUCH_ATTRIBUTE", 17: "UNDEFINED_TYPE",
    18: "INAPPROPRIATE_MATCHING", 19: "CONSTRAINT_VIOLATION", 20: "TYPE_OR_VALUE_EXISTS",
    21: "INVALID_SYNTAX", 32: "NO_SUCH_OBJECT", 33: "ALIAS_PROBLEM", 34: "INVALID_DN_SYNTAX",
    35: "IS_LEAF", 36: "ALIAS_DEREF_PROBLEM", 48: "INAPPROPRIATE_AUTH", 49: "INVALID_CREDENTIALS",
    50: "INSUFFICIENT_ACCESS", 51: "BUSY", 52: "UNAVAILABLE", 53: "UNWILLING_TO_PERFORM",
    54: "LOOP_DETECT", 64: "NAMING_VIOLATION", 65: "OBJECT_CLASS_VIOLATION",
    66: "NOT_ALLOWED_ON_NONLEAF", 67: "NOT_ALLOWED_ON_RDN", 68: "ALREADY_EXISTS",
    69: "NO_OBJECT_CLASS_MODS", 70: "RESULTS_TOO_LARGE", 80: "OTHER", 81: "SERVER_DOWN",
    82: "LOCAL_ERROR", 83: "ENCODING_ERROR", 84: "DECODING_ERROR", 85: "TIMEOUT",
    86: "AUTH_UNKNOWN", 87: "FILTER_ERROR", 88: "USER_CANCELLED", 89: "PARAM_ERROR", 90: "NO_MEMORY",
}

RESULT_TYPES = {
    "RES_BIND": 97, "RES_SEARCH_ENTRY": 100, "RES_SEARCH_RESULT": 101, "RES_MODIFY": 103,
    "RES_ADD": 105, "RES_DELETE": 107, "RES_MODRDN": 109, "RES_COMPARE": 111,
}


def module_keys():
    return [k for k in vars(_orvel) if k not in ("__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__")]


def test_dictionary_order():
    keys = module_keys()
    assert keys[:3] == ["__version__", "_reverse", "_forward"]
    author = keys.index("__author__")
    assert author == 1 + 78 - 1  # __version__ then the 78 constant entries
    assert keys[author + 1 : author + 3] == ["LDAPError", "error"]
    assert keys[author + 3 : author + 3 + 46] == list(CODES.values())
    functions = keys[author + 3 + 46 :]
    assert functions[0] == "open"
    assert set(functions) <= {"open", "dn2ufn", "explode_dn", "is_ldap_url"}
    assert len(keys) == len(set(keys))


def test_version_author_and_no_docstring():
    assert isinstance(_orvel.__version__, str) and _orvel.__version__ == orvel.__version__
    assert isinstance(_orvel.__author__, str) and "@" in _orvel.__author__
    assert _orvel.__doc__ is None


@pytest.mark.parametrize(
    "name, value",
    [
        ("PORT", 389), ("VERSION1", 1), ("VERSION2", 2), ("VERSION", 2), ("MAX_ATTR_LEN", 100),
        ("TAG_MESSAGE", 0x30), ("REQ_BIND", 0x60), ("REQ_DELETE", 0x4A), ("REQ_ABANDON_30", 0x70),
        ("RES_ANY", -1), ("AUTH_NONE", 0), ("AUTH_SIMPLE", 0x80), ("AUTH_KRBV4", 0xFF),
        ("AUTH_KRBV42_30", 0xA2), ("FILTER_AND", 0xA0), ("FILTER_PRESENT", 0x87),
        ("FILTER_APPROX", 0xA8), ("SUBSTRING_INITIAL_30", 0xA0), ("SCOPE_SUBTREE", 2),
        ("MOD_REPLACE", 2), ("MOD_BVALUES", 0x80), ("DEFAULT_REFHOPLIMIT", 5),
        ("CACHE_BUCKETS", 31), ("FILT_MAXSIZ", 1024), ("DEREF_ALWAYS", 3), ("NO_LIMIT", 0),
        ("OPT_REFERRALS", 2), ("OPT_RESTART", 4), ("URL_ERR_NOTLDAP", 1), ("URL_ERR_MEM", 4),
    ],
)
def test_integer_constants(name, value):
    got = getattr(_orvel, name)
    assert type(got) is int and got == value


def test_constant_order_and_count():
    keys = module_keys()
    constants = keys[1 : keys.index("__author__") + 1]
    assert len(constants) == 78
    assert constants[2:5] == ["PORT", "VERSION1", "VERSION2"]
    assert constants[20] == "REQ_ABANDON_30"
    assert constants[21:29] == list(RESULT_TYPES)
    assert constants[29] == "RES_ANY"
    assert constants[-2] == "URL_ERR_MEM"


def test_result_type_lookups():
    for name, number in RESULT_TYPES.items():
        assert getattr(_orvel, name) == name
        assert _orvel._forward[name] == number
        assert _orvel._reverse[number] == name
    assert _orvel._reverse[0] is None
    assert len(_orvel._reverse) == 9 and len(_orvel._forward) == 8
    assert 0 not in _orvel._forward.values()
    assert -1 not in _orvel._reverse and "RES_ANY" not in _orvel._forward


def test_exception_classes():
    assert _orvel.error is _orvel.LDAPError
    assert _orvel.LDAPError.__bases__ == (Exception,)
    assert _orvel.LDAPError.__module__ == "orvel" and _orvel.LDAPError.__name__ == "LDAPError"
    for name in CODES.values():
        cls = getattr(_orvel, name)
        assert cls.__bases__ == (_orvel.LDAPError,)
        assert cls.__module__ == "orvel" and cls.__name__ == name


def test_package_reexports_everything():
    for name in module_keys():
        assert getattr(orvel, name) is getattr(_orvel, name), name
    assert orvel.open is _orvel.open
    assert orvel.NO_SUCH_OBJECT is _orvel.NO_SUCH_OBJECT


def test_open_is_builtin_with_docstring():
    assert isinstance(_orvel.open, types.BuiltinFunctionType)
    assert _orvel.open.__doc__.startswith("open(host [,port=PORT]) -> LDAPObject\n\n\t")
    with pytest.raises(TypeError):
        _orvel.open(host="127.0.0.1")
