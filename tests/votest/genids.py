#!/usr/bin/python3
"""Writes the Python ids module of the system tests from C++ headers.

    genids.py OUTPUT (--header HEADER [--take PREFIX[=NEWPREFIX]]...)...

Every constant of a header is read: namespace or class scope
``constexpr <type> NAME = <expr>;`` and the members of ``enum`` blocks
(explicit ``NAME = <expr>`` or implicit, one more than the member before).
Expressions may use integer literals (decimal, 0x hex, with a u/l suffix),
names defined before them in the same header and | & ^ + - * << >> ~ ( ).

Without --take a header gives every upper-case name as it is.  With --take
only names starting with one of the prefixes are written, each prefix
replaced by NEWPREFIX when one is given (``CMD_=LCMD_`` turns the loader's
CMD_PEER_STATUS into LCMD_PEER_STATUS).

Fails (status 1, nothing written) when a taken name has a value this
script cannot work out, when two headers give one name two values, or when
a header gives no name at all: a silent gap would let the tests drift from
the C++ side, which this module exists to prevent.
"""

import ast
import os
import re
import sys

_NAME = r"[A-Z][A-Z0-9_]*"
_CONSTEXPR = re.compile(r"\bconstexpr\s+(?:(?:static|inline|const)\s+)*[\w:]+\s+(%s)"
                        r"\s*=\s*([^;{}]+);" % _NAME)
_ENUM = re.compile(r"\benum\b[^{};()]*\{([^{}]*)\}")
_LITERAL = re.compile(r"\b(0[xX][0-9a-fA-F']+|[0-9][0-9']*)[uUlL]*\b")


class GenError(Exception):
    pass


def _strip_comments(text):
    text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
    return re.sub(r"//[^\n]*", "", text)


_OPS = {
    ast.BitOr: lambda a, b: a | b, ast.BitAnd: lambda a, b: a & b,
    ast.BitXor: lambda a, b: a ^ b, ast.Add: lambda a, b: a + b,
    ast.Sub: lambda a, b: a - b, ast.Mult: lambda a, b: a * b,
    ast.LShift: lambda a, b: a << b, ast.RShift: lambda a, b: a >> b,
}


def _evaluate(expr, known):
    """Value of a C++ constant expression of literals and known names
    (None when it is anything else)."""
    py = _LITERAL.sub(lambda m: str(int(m.group(1).replace("'", ""), 0)), expr.strip())
    py = re.sub(r"\b(?:vo|std)::", "", py)
    try:
        tree = ast.parse(py, mode="eval")
    except SyntaxError:
        return None

    def ev(n):
        if isinstance(n, ast.Constant) and isinstance(n.value, int):
            return n.value
        if isinstance(n, ast.Name) and n.id in known:
            return known[n.id]
        if isinstance(n, ast.BinOp) and type(n.op) in _OPS:
            a, b = ev(n.left), ev(n.right)
            return None if a is None or b is None else _OPS[type(n.op)](a, b)
        if isinstance(n, ast.UnaryOp) and isinstance(n.op, ast.Invert):
            a = ev(n.operand)
            return None if a is None else ~a & 0xFFFFFFFF
        if isinstance(n, ast.UnaryOp) and isinstance(n.op, ast.USub):
            a = ev(n.operand)
            return None if a is None else -a
        return None

    return ev(tree.body)


def constants(text):
    """(name, value or None, expression) of every constant in header text,
    in the order they appear."""
    text = _strip_comments(text)
    found = []
    for m in _CONSTEXPR.finditer(text):
        found.append((m.start(), m.group(1), m.group(2)))
    for m in _ENUM.finditer(text):
        pos = m.start(1)
        for part in m.group(1).split(","):
            part = part.strip()
            if part:
                name, _, expr = part.partition("=")
                found.append((pos, name.strip(), expr.strip() or None))
            pos += len(part) + 1
    found.sort()
    known, out, prev = {}, [], None
    for _pos, name, expr in found:
        if not re.fullmatch(r"\w+", name):
            continue
        if expr is None:   # implicit enum member
            value = None if prev is None else prev + 1
        else:
            value = _evaluate(expr, known)
        if value is not None:
            known[name] = value
        out.append((name, value, expr))
        prev = value
    return out


def take(consts, rules, header):
    """The names of one header the rules select, renamed."""
    out = []
    for name, value, expr in consts:
        if rules:
            rule = next(((p, n) for p, n in rules if name.startswith(p)), None)
            if rule is None:
                continue
            new = rule[1] + name[len(rule[0]):] if rule[1] is not None else name
        elif re.fullmatch(_NAME, name):
            new = name
        else:
            continue
        if value is None:
            raise GenError("%s: cannot work out the value of %s (= %s)" % (header, name, expr))
        out.append((new, value, name))
    if not out:
        raise GenError("%s: no constant taken" % header)
    return out


def parse_args(argv):
    if not argv or argv[0].startswith("--"):
        raise GenError("usage: genids.py OUTPUT (--header FILE [--take PREFIX[=NEW]]...)...")
    output, headers, i = argv[0], [], 1
    while i < len(argv):
        opt = argv[i]
        if i + 1 >= len(argv):
            raise GenError("%s needs a value" % opt)
        val = argv[i + 1]
        if opt == "--header":
            headers.append((val, []))
        elif opt == "--take" and headers:
            prefix, eq, new = val.partition("=")
            headers[-1][1].append((prefix, new if eq else None))
        else:
            raise GenError("unexpected argument %r" % opt)
        i += 2
    if not headers:
        raise GenError("no --header given")
    return output, headers


def generate(output, headers):
    values, origin, lines = {}, {}, []
    for path, rules in headers:
        with open(path) as f:
            consts = constants(f.read())
        base = os.path.basename(path)
        lines.append("")
        lines.append("# ---- %s" % base)
        for new, value, name in take(consts, rules, path):
            if new in values:
                if values[new] != value:
                    raise GenError("%s is %#x in %s but %#x in %s"
                                   % (new, values[new], origin[new], value, base))
                continue
            values[new] = value
            origin[new] = base
            note = "" if new == name else "  # %s" % name
            lines.append("%s = %s%s" % (new, value if 0 <= value < 1024 else "%#x" % value, note))
    text = ('"""Ids of the C++ headers for the system tests.  Written at build time by\n'
            'tests/votest/genids.py; do not edit."""\n' + "\n".join(lines) + "\n")
    tmp = output + ".tmp"
    with open(tmp, "w") as f:
        f.write(text)
    os.replace(tmp, output)


def main(argv):
    try:
        output, headers = parse_args(argv)
        generate(output, headers)
    except (GenError, OSError) as e:
        sys.stderr.write("genids: %s\n" % e)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
