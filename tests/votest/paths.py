"""Where the sources and the built programs are.

The build folder is $VO_BUILD_DIR (CTest sets it); when it is not set,
<source>/build is used if it holds a CMake build.  $VO_SOURCE_DIR names the
source tree; by default it is the folder above tests/.
"""

import os

HERE = os.path.dirname(os.path.abspath(__file__))          # tests/votest
TESTS_DIR = os.path.dirname(HERE)                         # tests
SOURCE_DIR = os.environ.get("VO_SOURCE_DIR") or os.path.dirname(TESTS_DIR)


def _build_dir():
    d = os.environ.get("VO_BUILD_DIR")
    if d:
        return os.path.abspath(d)
    d = os.path.join(SOURCE_DIR, "build")
    if os.path.isfile(os.path.join(d, "CMakeCache.txt")):
        return d
    return None


BUILD_DIR = _build_dir()


class NoBuildDir(RuntimeError):
    pass


def build_dir():
    """The build folder (raises NoBuildDir with a hint when there is none)."""
    if BUILD_DIR is None:
        raise NoBuildDir("no build folder: set VO_BUILD_DIR to the CMake build folder "
                         "(ctest sets it), or build in %s" % os.path.join(SOURCE_DIR, "build"))
    if not os.path.isdir(BUILD_DIR):
        raise NoBuildDir("VO_BUILD_DIR=%s is not a folder" % BUILD_DIR)
    return BUILD_DIR


# Where a program usually lands in the build folder (searched first).
_BIN_PLACES = {
    "loader": ["loader/loader"],
    "vocli": ["platform/vocli", "platform/tools/vocli", "vocli"],
}


def find_binary(name, required=True):
    """Path of a built program in the build folder: its usual place, else
    the first executable of that name anywhere in the build folder (test
    programs sit in <build>/tests).  Fails the test when it is missing and
    required."""
    build = build_dir()
    for rel in _BIN_PLACES.get(name, []) + ["tests/" + name, name]:
        p = os.path.join(build, rel)
        if os.path.isfile(p) and os.access(p, os.X_OK):
            return p
    for dirpath, dirs, files in os.walk(build):
        dirs[:] = [d for d in dirs if d != "CMakeFiles"]
        if name in files:
            p = os.path.join(dirpath, name)
            if os.access(p, os.X_OK):
                return p
    if required:
        import pytest
        pytest.fail("program %r not built in %s" % (name, build))
    return None
