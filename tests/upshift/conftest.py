"""Fixtures of the converter's system tests: the built programs (found
through VO_BUILD_DIR, which CTest sets) and sandbox roots."""
import os
import pathlib
import shutil
import subprocess
import tempfile

import pytest

HERE = pathlib.Path(__file__).resolve().parent


def build_dir():
    d = os.environ.get("VO_BUILD_DIR")
    if d:
        return pathlib.Path(d)
    return HERE.parent.parent / "build"


class Root:
    """A sandbox root with the folders the converter uses."""

    def __init__(self, path):
        self.path = pathlib.Path(path)
        for d in ("vorn/store", "flash", "rw"):
            (self.path / d).mkdir(parents=True, exist_ok=True)
        b = build_dir() / "upshift"
        self.upshift = b / "upshift"
        self.storetext = b / "storetext"
        for p in (self.upshift, self.storetext):
            if not p.exists():
                pytest.fail(f"{p} is not built (VO_BUILD_DIR={build_dir()})")

    def env(self):
        e = dict(os.environ)
        e["VO_ROOT"] = str(self.path)
        return e

    def load(self, *files):
        r = subprocess.run([str(self.storetext), "load", *map(str, files)], env=self.env(),
                           capture_output=True, text=True)
        assert r.returncode == 0, r.stderr

    def load_text(self, text):
        f = self.path / "load.rec"
        f.write_text(text)
        self.load(f)
        f.unlink()

    def dump(self, *skip):
        args = [str(self.storetext), "dump"]
        for p in skip:
            args += ["--skip", p]
        r = subprocess.run(args, env=self.env(), capture_output=True, text=True, check=True)
        return r.stdout

    def run(self, timeout=600):
        r = subprocess.run([str(self.upshift)], env=self.env(), capture_output=True, timeout=timeout)
        assert r.returncode == 0, r.stderr
        return r

    def postlog(self):
        p = self.path / "flash/postlog"
        return p.read_text() if p.exists() else None


@pytest.fixture
def make_root():
    made = []

    def make():
        d = tempfile.mkdtemp(prefix="upshift-sys-")
        made.append(d)
        return Root(d)

    yield make
    for d in made:
        shutil.rmtree(d, ignore_errors=True)
