import subprocess
import sys
from pathlib import Path

DEMO = Path(__file__).resolve().parent.parent / "examples" / "demo.py"


def test_demo_session_runs():
    result = subprocess.run(
        [sys.executable, str(DEMO)],
        capture_output=True,
        timeout=60,
    )
    assert result.returncode == 0, result.stderr.decode(errors="replace")
    out = result.stdout.decode()
    for line in (
        "connected, StartTLS done: the certificate checked out against the test CA",
        "bound; whoami: dn:cn=Manager,dc=example,dc=com",
        "compare mail=carol.diaz@example.com: true",
        "adding it again: Already exists",
        "search_iter: 10 entries, then Size limit exceeded",
        "paged_search(page_size=10): all 25 entries",
        "dn: uid=user00,ou=People,dc=example,dc=com",
        "  (uid=user1*)   -> 10 found",
        "watch saw: modify uid=user07,ou=People,dc=example,dc=com: description=seen by the watch",
        "  cn=Carol Diaz,ou=People,dc=example,dc=com mail = carol.diaz@example.com",
    ):
        assert line + "\n" in out
    assert out.rstrip().endswith("server stopped")
