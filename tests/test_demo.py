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
    assert "compare mail=carol.diaz@example.com: true" in out
    assert "adding it again: Already exists" in out
    assert out.rstrip().endswith("server stopped")
