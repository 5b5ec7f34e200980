#!/bin/sh
# Fails when a source file holds a literal system path that does not go
# through vo::sysPath(): a string literal beginning "/vorn, "/ram, "/rw,
# "/flash, "/var/cm, "/var/pckg or "/dev/log on a line without "sysPath(".
# A constant passed straight to sysPath() names the call in a comment on
# its line, e.g.   constexpr char kSock[] = "/ram/vornsock";  // sysPath()
# Comment lines are not checked.  Test code and benchmarks (tests/, bench/,
# testprogs/, *_test.*,
# *test_util*) and build
# folders are left out.
src=${1:-$(dirname "$0")/..}
pattern='"/((vorn|ram|rw|flash|var/cm|var/pckg)[/"]|dev/log)'
bad=$(find "$src" \( -name 'build*' -o -name '.git' -o -name tests -o -name bench -o -name testprogs -o -name notes \) -prune -o \
           -type f \( -name '*.cc' -o -name '*.h' \) ! -name '*_test.*' ! -name '*test_util*' -print |
      sort | xargs grep -nE "$pattern" /dev/null |
      grep -vE '^[^:]*:[0-9]+:[[:space:]]*(//|\*|/\*)' |
      grep -v 'sysPath' )
if [ -n "$bad" ]; then
    echo "literal system paths outside sysPath():"
    echo "$bad"
    exit 1
fi
echo "no literal system paths outside sysPath()"
