"""The blocking modules are generated from their asyncio sources: what is
committed is what the generator writes."""

import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent


def test_generated_modules_are_up_to_date():
    run = subprocess.run([sys.executable, str(ROOT / "scripts" / "generate-sync"), "--check"],
                         capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
