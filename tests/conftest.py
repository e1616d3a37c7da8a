"""What several test files share: the release files, which take a minute to make, and a
SIGINT that child interpreters can hear."""

import os
import signal
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent

# A suite started as a shell's background job inherits SIGINT ignored, and so would every
# interpreter it starts: the tests that send Ctrl-C to a child would wait for an exception
# that never comes. With a handler here, the children start with SIGINT's default action.
if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)


def run(*command, **options):
    return subprocess.run(command, capture_output=True, text=True, timeout=600, **options)


@pytest.fixture(scope="session")
def release(tmp_path_factory):
    """What tools/wheel makes for this interpreter: the sdist, the wheel that `python -m
    build` made from it, and that wheel repaired by auditwheel."""
    pytest.importorskip("build")
    pytest.importorskip("auditwheel")
    work = tmp_path_factory.mktemp("release")
    # The build runs in isolation, with the build dependencies of pyproject.toml; the
    # release tools come from this environment, which has them.
    environment = dict(os.environ, PYTHON=sys.executable, VENV=sys.prefix)
    made = run("bash", str(ROOT / "tools" / "wheel"), "--outdir", str(work / "dist"),
               "--build-dir", str(work / "build"), env=environment)
    assert made.returncode == 0, made.stdout[-3000:] + made.stderr[-3000:]
    (sdist,) = (work / "dist").glob("kestrune-*.tar.gz")
    (plain,) = (work / "build").glob("kestrune-*.whl")
    (repaired,) = (work / "dist").glob("kestrune-*.whl")
    return {"sdist": sdist, "plain": plain, "repaired": repaired}
