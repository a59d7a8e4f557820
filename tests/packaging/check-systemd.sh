#!/bin/sh
# Checks the shipped systemd files with systemd's own tools.
# usage: check-systemd.sh PACKAGING_DIR ZARN_AGENT_BINARY BUILD_DIR CMAKE
# Exit 0 pass, 1 fail, 77 skipped (systemd-analyze missing).
set -u
pkg=$1
bin=$2
build=$3
cmake=$4
max_exposure=2.5
unit=$pkg/zarn-agent@.service
case $bin in /*) ;; *) bin=$PWD/$bin ;; esac

if ! command -v systemd-analyze >/dev/null 2>&1; then
  echo "SKIP: systemd-analyze not found (scripts/install-deps installs systemd)"
  exit 77
fi

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failed=0
fail() {
  echo "FAIL: $*"
  failed=1
}

# verify refuses a unit whose program does not exist, so check a copy that starts the
# executable just built; every other line is the shipped one. Warnings count as failures.
check_unit() {
  unit=$1
  want=$2
  name=$(basename "$unit")
  grep -qx "ExecStart=/usr/bin/zarn-agent $want" "$unit" ||
    fail "$name: ExecStart is not '/usr/bin/zarn-agent $want'"
  sed "s|^ExecStart=/usr/bin/zarn-agent |ExecStart=$bin |" "$unit" >"$tmp/$name"
  out=$(systemd-analyze verify "$tmp/$name" 2>&1)
  rc=$?
  if [ "$rc" -ne 0 ] || [ -n "$out" ]; then
    fail "$name: systemd-analyze verify (exit $rc)"
    printf '%s\n' "$out"
  fi
  # Overall exposure of the sandbox, 0 (locked down) to 10 (unprotected).
  out=$(systemd-analyze security --offline=true "$unit" 2>&1)
  exposure=$(printf '%s\n' "$out" |
    sed -n 's/.*Overall exposure level for [^:]*: \([0-9][0-9.]*\).*/\1/p')
  if [ -z "$exposure" ]; then
    fail "$name: no exposure level in systemd-analyze security output"
    printf '%s\n' "$out"
  elif awk -v e="$exposure" -v m="$max_exposure" 'BEGIN { exit !(e > m) }'; then
    fail "$name: exposure $exposure is above $max_exposure"
    printf '%s\n' "$out" | grep '✗'
  else
    echo "$name: exposure $exposure (limit $max_exposure)"
  fi
}
[ -x "$bin" ] || fail "$bin is not built"
check_unit "$unit" 'run --name %i'
check_unit "$pkg/zarn-agent-paywall@.service" \
  'serve-paywall --bot %i --price ${ZARN_PAYWALL_PRICE} --port ${ZARN_PAYWALL_PORT} --path ${ZARN_PAYWALL_PATH}'
# The paywall starts as root only to leave it: it may change identity, and nothing else.
grep -qx 'CapabilityBoundingSet=CAP_SETUID CAP_SETGID' "$pkg/zarn-agent-paywall@.service" ||
  fail "the paywall unit may keep capabilities beyond CAP_SETUID and CAP_SETGID"

# The account and directories, created in a scratch root.
root=$tmp/root
mkdir -p "$root/etc"
if command -v systemd-sysusers >/dev/null 2>&1; then
  if systemd-sysusers --root="$root" "$pkg/zarn-agent.sysusers" >/dev/null 2>&1; then
    line=$(grep '^zarn-agent:' "$root/etc/passwd")
    case $line in
      zarn-agent:x:*:*:"zarn-agent service":/var/lib/zarn-agent:*) ;;
      *) fail "sysusers gave '$line'" ;;
    esac
    grep -q '^zarn-agent:x:' "$root/etc/group" || fail "sysusers made no zarn-agent group"
  else
    fail "systemd-sysusers refused zarn-agent.sysusers"
  fi
else
  echo "note: systemd-sysusers not found, account file not checked"
fi
if [ "$(id -u)" -eq 0 ] && [ -s "$root/etc/passwd" ]; then
  if systemd-tmpfiles --root="$root" --create "$pkg/zarn-agent.tmpfiles" >/dev/null 2>&1; then
    [ "$(stat -c '%a %u:%g' "$root/var/lib/zarn-agent")" = "755 0:0" ] ||
      fail "data root is $(stat -c '%a %u:%g' "$root/var/lib/zarn-agent"), want 755 0:0"
    for d in backups wallets; do
      [ "$(stat -c '%a %u:%g' "$root/var/lib/zarn-agent/$d")" = "700 0:0" ] ||
        fail "$d is $(stat -c '%a %u:%g' "$root/var/lib/zarn-agent/$d"), want 700 0:0"
    done
    [ "$(stat -c '%a %u:%g' "$root/etc/zarn-agent")" = "755 0:0" ] ||
      fail "configuration directory is $(stat -c '%a %u:%g' "$root/etc/zarn-agent")"
  else
    fail "systemd-tmpfiles refused zarn-agent.tmpfiles"
  fi
else
  echo "note: not root, directory ownership from zarn-agent.tmpfiles not checked"
fi

# Install rules: the files land where Debian's systemd looks for them.
if "$cmake" --install "$build" --component systemd --prefix "$tmp/usr" >/dev/null; then
  for pair in "zarn-agent@.service lib/systemd/system/zarn-agent@.service" \
    "zarn-agent-paywall@.service lib/systemd/system/zarn-agent-paywall@.service" \
    "sudoers.d/zarn-agent-pay share/doc/zarn-agent/examples/zarn-agent-pay" \
    "paywall.env share/doc/zarn-agent/examples/paywall.env" \
    "zarn-agent.sysusers lib/sysusers.d/zarn-agent.conf" \
    "zarn-agent.tmpfiles lib/tmpfiles.d/zarn-agent.conf"; do
    set -- $pair
    cmp -s "$pkg/$1" "$tmp/usr/$2" || fail "$1 not installed as $2"
  done
else
  fail "cmake --install --component systemd"
fi

exit $failed
