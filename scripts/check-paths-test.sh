#!/bin/sh
# Self-test of check-paths.sh: it must pass a clean tree and catch each
# kind of literal system path.
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d /tmp/vo.XXXXXX) || exit 1
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/src" "$tmp/tests"
cat > "$tmp/src/ok.cc" <<'X'
auto a = vo::sysPath("/ram/vornsock");
constexpr char kStore[] = "/vorn/store/x";  // passed to sysPath()
// "/vorn/etc/loader" in a comment
auto b = "/rwx/not/a/system/path";
auto c = "/tmp/x";
X
echo 'auto t = "/ram/in/a/test";' > "$tmp/src/thing_test.cc"
echo 'auto t = "/ram/in/a/system/test";' > "$tmp/tests/prog.cc"
sh "$here/check-paths.sh" "$tmp" >/dev/null || { echo "clean tree refused"; exit 1; }
for lit in '"/vorn/bin/x"' '"/ram/vornsock"' '"/rw/logs"' '"/flash/rw/disk"' '"/var/cm/cert/"' \
           '"/var/pckg"' '"/dev/log%d"' '"/vorn"'; do
    echo "auto p = $lit;" > "$tmp/src/bad.h"
    if sh "$here/check-paths.sh" "$tmp" >/dev/null; then echo "missed $lit"; exit 1; fi
done
echo "check-paths self-test passed"
