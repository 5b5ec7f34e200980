"""genids: the constants it reads from a header (upper-case names only), and
the headers it refuses."""

import os
import subprocess
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import genids  # noqa: E402

HEADER = r"""
// a comment with constexpr u32 COMMENTED = 9;
/* and constexpr u32 BLOCK = 8; */
namespace vo {
constexpr u32 A = 0xff0001;            // trailing comment
constexpr vo::u32 B = 10u;
constexpr u32 C = A | 0x100;
static constexpr size_t D = 1 << 4;
constexpr u32 lower_case = 3;
constexpr u32 typedIdOf(u32 k) { return k; }
class X {
    enum : u32 {
        CMD_ONE = 1,
        CMD_TWO,                 // implicit: 2
        CMD_TEN = 10, CMD_ELEVEN,
        KEY_X = ~0u,
    };
};
}
"""


def test_constants_of_a_header():
    got = {n: v for n, v, _ in genids.constants(HEADER)}
    assert got == {"A": 0xff0001, "B": 10, "C": 0xff0101, "D": 16,
                   "CMD_ONE": 1, "CMD_TWO": 2, "CMD_TEN": 10, "CMD_ELEVEN": 11,
                   "KEY_X": 0xFFFFFFFF}


@pytest.mark.parametrize("rules,want", [
    ([], {"A", "B", "C", "D", "CMD_ONE", "CMD_TWO", "CMD_TEN", "CMD_ELEVEN", "KEY_X"}),
    ([("CMD_", "LCMD_")], {"LCMD_ONE", "LCMD_TWO", "LCMD_TEN", "LCMD_ELEVEN"}),
    ([("A", None), ("KEY_", "K_")], {"A", "K_X"}),
])
def test_take_and_rename(rules, want):
    got = genids.take(genids.constants(HEADER), rules, "h")
    assert {n for n, _, _ in got} == want


def run(tmp_path, *headers):
    """genids over the given header texts; (status, stderr, output text)."""
    args = [str(tmp_path / "out.py")]
    for i, (text, takes) in enumerate(headers):
        p = tmp_path / ("h%d.h" % i)
        p.write_text(text)
        args += ["--header", str(p)]
        for t in takes:
            args += ["--take", t]
    r = subprocess.run([sys.executable, os.path.join(HERE, "genids.py")] + args,
                       capture_output=True, text=True)
    out = tmp_path / "out.py"
    return r.returncode, r.stderr, out.read_text() if out.exists() else None


def test_writes_a_module(tmp_path):
    rc, err, text = run(tmp_path, (HEADER, ["CMD_=LCMD_"]), ("constexpr u32 Z = 0x7e0001;", []))
    assert rc == 0, err
    ns = {}
    exec(text, ns)
    assert ns["LCMD_ELEVEN"] == 11 and ns["Z"] == 0x7e0001


@pytest.mark.parametrize("headers,why", [
    ([("constexpr u32 A = f(2);", [])], "cannot work out the value of A"),
    ([("enum { E = g(), F };", [])], "cannot work out the value of E"),
    ([("constexpr u32 A = 1;", []), ("constexpr u32 A = 2;", [])], "A is 0x1"),
    ([("constexpr u32 A = 1;", ["CMD_"])], "no constant taken"),
])
def test_refuses(tmp_path, headers, why):
    rc, err, text = run(tmp_path, *headers)
    assert rc == 1 and why in err, err
    assert text is None
