#!/usr/bin/env bash
# Checks of the set-up scripts: shellcheck at warning level, and deps.sh with
# a relative and an absolute build directory. The dependencies are already in
# place when the tests run, so neither call may fetch or build anything.
set -euo pipefail
ROOT="${VARDA_SOURCE_DIR:?}"
BUILD_DIR="${VARDA_BUILD_DIR:?}"
fail() { echo "FAIL: $*" >&2; exit 1; }

if command -v shellcheck >/dev/null; then
  shellcheck -S warning "$ROOT"/scripts/* "$ROOT/.ci/run" "$ROOT/tests/scripts/scripts_test.sh" \
    || fail "shellcheck found problems"
else
  echo "shellcheck is not installed (scripts/deps.sh installs it): skipping that check"
fi

deps_dir=$(sed -n 's/^VARDA_DEPS_DIR:PATH=//p' "$BUILD_DIR/CMakeCache.txt")
[[ -n $deps_dir && -d $deps_dir ]] || fail "no VARDA_DEPS_DIR in $BUILD_DIR/CMakeCache.txt"
parent=$(dirname "$deps_dir")

run_deps() { # CWD BUILD-ARG
  local out
  out=$(cd "$1" && "$ROOT/scripts/deps.sh" "$2" 2>&1) || { echo "$out" >&2; fail "deps.sh $2 (from $1) failed"; }
  grep -q 'all dependencies present' <<<"$out" || { echo "$out" >&2; fail "deps.sh $2 did not finish"; }
  if grep -qE 'installing|fetching|building' <<<"$out"; then
    echo "$out" >&2; fail "deps.sh $2 did work that was already done"
  fi
}

# The form the README gives: a build directory relative to the current one.
cwd=$(dirname "$parent")
run_deps "$cwd" "$(basename "$parent")"
# A relative path that climbs out of the current directory.
tmp=$(mktemp -d); trap 'rm -rf "$tmp"' EXIT
run_deps "$tmp" "$(realpath --relative-to="$tmp" "$parent")"
# And the absolute form.
run_deps / "$parent"

# A fresh relative build directory makes deps.sh fetch sources through its
# private apt state. A stand-in apt-get records the options it was given and
# answers as an unreachable archive would: apt resolves relative state paths
# against its own directories, so each one must already be absolute.
mkdir -p "$tmp/bin" "$tmp/cwd"
cat >"$tmp/bin/apt-get" <<APTGET
#!/usr/bin/env bash
printf '%s\n' "\$@" >>"$tmp/apt-args"
exit 100
APTGET
chmod +x "$tmp/bin/apt-get"
if out=$(cd "$tmp/cwd" && PATH="$tmp/bin:$PATH" "$ROOT/scripts/deps.sh" fresh 2>&1); then
  fail "deps.sh succeeded without an archive"
fi
grep -q 'cannot reach the source archive' <<<"$out" || { echo "$out" >&2; fail "no clear message for an unreachable archive"; }
[[ -s $tmp/apt-args ]] || fail "deps.sh never called apt-get"
while IFS= read -r arg; do
  case $arg in
    Dir::*=/*) ;;
    Dir::*) fail "apt-get was given a relative path: $arg" ;;
  esac
done <"$tmp/apt-args"
echo "scripts checks passed"
