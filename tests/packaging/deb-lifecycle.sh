#!/bin/bash
# The life of an installed zarn-agent package: install, the account and the data root with
# their owners and modes, reinstall and upgrade over itself (agents and wallets untouched, a data
# root of the service account taken back), remove and purge (keys and wallets kept, and said
# so; what the package made and nothing filled is gone). check-deb.sh runs it in two ways:
#   apt ROOT PKGDIR VERSION NEXT ARCH   inside a fresh Debian root (ROOT is /): apt-get
#                                       installs the package and the dependencies from Debian
#   dpkg ROOT PKGDIR VERSION NEXT ARCH  on this machine, into the empty root ROOT with
#                                       dpkg --root; the maintainer scripts run here with
#                                       DPKG_ROOT=ROOT, dependencies are not installed
# PKGDIR holds zarn-agent_VERSION_ARCH.deb and zarn-agent_NEXT_ARCH.deb; ZARN_OPENED_LIBS names
# the libraries that zarn-agent opens at run time (dlopen), which apt-get must have installed.
# Exit 0 pass, 1 fail.
set -u
export DEBIAN_FRONTEND=noninteractive LC_ALL=C.UTF-8 PATH=/usr/sbin:/usr/bin:/sbin:/bin
how=$1 root=${2%/} pkgs=$3 version=$4 next=$5 arch=$6
failed=0
fail() {
  echo "FAIL: $*"
  failed=1
}
began=$SECONDS
step() { printf '  %4ds %s\n' $((SECONDS - began)) "$*"; }
log=$(mktemp)
trap 'rm -f "$log"' EXIT

# pkg install FILE | reinstall FILE | remove | purge, its output in $log.
pkg() {
  local what=$1
  shift
  case $how in
    apt)
      local args
      case $what in
        install) args=(install "$1") ;;
        reinstall) args=(install --reinstall "$1") ;;
        remove | purge) args=("$what" zarn-agent) ;;
      esac
      # The archive's lists in the root may be older than the archive: fetched once more then.
      apt-get -q -y -o Dpkg::Use-Pty=0 "${args[@]}" >"$log" 2>&1 ||
        { apt-get -q update >>"$log" 2>&1 && apt-get -q -y -o Dpkg::Use-Pty=0 "${args[@]}" >>"$log" 2>&1; }
      ;;
    dpkg)
      local action
      case $what in
        install | reinstall) action=(--install "$1") ;;
        remove) action=(--remove zarn-agent) ;;
        purge) action=(--purge zarn-agent) ;;
      esac
      dpkg --root="$root" --force-depends --force-script-chrootless "${action[@]}" >"$log" 2>&1
      ;;
  esac
}
data=$root/var/lib/zarn-agent
etc=$root/etc/zarn-agent
bin=$root/usr/bin/zarn-agent
status() { dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${Status} ${Version}' zarn-agent 2>/dev/null; }
owner() { stat -c '%u:%g %a' "$1" 2>/dev/null || echo missing; }
# Every path under the data root and /etc/zarn-agent with owner and mode, and the files' sums.
state() {
  find "$data" "$etc" -printf '%p %U:%G %m\n' 2>/dev/null | sort
  find "$data" -type f -exec sha256sum {} + 2>/dev/null | sort -k2
}
layout() {
  [ "$(owner "$data")" = "0:0 755" ] || fail "$1: the data root is $(owner "$data")"
  [ "$(owner "$data/backups")" = "0:0 700" ] || fail "$1: backups/ is $(owner "$data/backups")"
  [ "$(owner "$data/wallets")" = "0:0 700" ] || fail "$1: wallets/ is $(owner "$data/wallets")"
  [ "$(owner "$etc")" = "0:0 755" ] || fail "$1: /etc/zarn-agent is $(owner "$etc")"
}
said() { grep -q -F -- "$1" "$log"; }

step "$how: install zarn-agent_${version}_${arch}.deb"
if ! pkg install "$pkgs/zarn-agent_${version}_${arch}.deb"; then
  cat "$log"
  echo "FAIL: install"
  exit 1
fi
[ "$(status)" = "install ok installed $version" ] || fail "status after install: $(status)"
account=$(grep '^zarn-agent:' "$root/etc/passwd")
case $account in
  zarn-agent:x:*:*:"zarn-agent service":/var/lib/zarn-agent:/usr/sbin/nologin) ;;
  *) fail "account: '$account'" ;;
esac
uid=$(echo "$account" | cut -d: -f3)
gid=$(echo "$account" | cut -d: -f4)
[ "${uid:-0}" -gt 0 ] && [ "$uid" -lt 1000 ] || fail "zarn-agent has uid '$uid', not a system account's"
grep -q "^zarn-agent:x:$gid:" "$root/etc/group" || fail "no group zarn-agent with gid $gid"
layout install
if [ "$how" = apt ]; then
  # The libraries that the program opens when it needs them came with the installation.
  for soname in ${ZARN_OPENED_LIBS:-}; do
    ldconfig -p | grep -q "^[[:space:]]$soname " || fail "$soname, which zarn-agent opens, was not installed"
  done
  [ -n "${ZARN_OPENED_LIBS:-}" ] || fail "ZARN_OPENED_LIBS names no library"
fi
out=$("$bin" version 2>&1)
case $out in "zarn-agent $version"*) ;; *) fail "zarn-agent version: $out" ;; esac
out=$("$bin" --data-dir "$data" list 2>&1)
[ "$out" = "No agents." ] || fail "zarn-agent list: $out"

# An agent, and a wallet in root's custody, which nothing that the package does may touch.
if [ "$how" = apt ]; then
  # The packaged executable is apt-get's to update.
  out=$(zarn-agent upgrade-now --dry-run 2>&1)
  rc=$?
  [ $rc -eq 1 ] || fail "upgrade-now of a packaged executable exits $rc: $out"
  case $out in
    *"/usr/bin/zarn-agent belongs to the package zarn-agent"*"apt-get install --only-upgrade zarn-agent"*) ;;
    *) fail "upgrade-now of a packaged executable says: $out" ;;
  esac
  [ -e "$data/upgrade.lock" ] && fail "upgrade-now took the lock"
  zarn-agent init --name node1 --payout 0x00000000000000000000000000000000000000a1 >"$log" 2>&1 ||
    { cat "$log"; fail "zarn-agent init"; }
else
  # This machine has no such account: the agent directory is made as init makes it.
  mkdir -m 0700 "$data/node1"
  echo '{"name":"node1"}' >"$data/node1/meta.json"
  head -c 32 /dev/urandom >"$data/node1/agent.key"
  chmod 0600 "$data/node1/agent.key"
  chown -R "$uid:$gid" "$data/node1"
fi
[ "$(stat -c %u "$data/node1" 2>/dev/null)" = "$uid" ] || fail "the agent directory is not the service account's"
mkdir -p -m 0700 "$data/wallets/node1/keys"
echo '{"bot":"node1"}' >"$data/wallets/node1/wallet.json"
head -c 32 /dev/urandom >"$data/wallets/node1/keys/wallet.key"
chmod 0600 "$data/wallets/node1/wallet.json" "$data/wallets/node1/keys/wallet.key"
echo 'erc8004 = false' >"$etc/config.toml"
before=$(state)

step "$how: reinstall the same version over itself"
pkg reinstall "$pkgs/zarn-agent_${version}_${arch}.deb" || { cat "$log"; fail "reinstall"; }
[ "$(status)" = "install ok installed $version" ] || fail "status after reinstall: $(status)"
[ "$(state)" = "$before" ] || fail "reinstall changed the data root:
$(diff <(echo "$before") <(state))"

step "$how: upgrade to zarn-agent_${next}_${arch}.deb"
# An older installation gave the data root to the service account: the upgrade takes it back.
chown "$uid:$gid" "$data"
chmod 0775 "$data"
pkg install "$pkgs/zarn-agent_${next}_${arch}.deb" || { cat "$log"; fail "upgrade"; }
[ "$(status)" = "install ok installed $next" ] || fail "status after upgrade: $(status)"
layout upgrade
[ "$(state)" = "$before" ] || fail "the upgrade changed the agents or wallets:
$(diff <(echo "$before") <(state))"
[ "$(grep '^zarn-agent:' "$root/etc/passwd")" = "$account" ] || fail "the upgrade changed the account"

step "$how: remove"
pkg remove || { cat "$log"; fail "remove"; }
[ -e "$bin" ] && fail "remove left the executable"
[ -e "$root/usr/lib/systemd/system/zarn-agent@.service" ] && fail "remove left the unit"
case $(status) in "deinstall ok config-files"*) ;; *) fail "status after remove: $(status)" ;; esac
[ "$(state)" = "$before" ] || fail "remove changed the data root:
$(diff <(echo "$before") <(state))"
grep -q '^zarn-agent:' "$root/etc/passwd" || fail "remove took the account"

step "$how: purge, with an agent and a wallet"
pkg purge || { cat "$log"; fail "purge"; }
case $(status) in "" | *" not-installed"*) ;; *) fail "status after purge: $(status)" ;; esac
# The empty backups/ was the package's own; everything else stays as it was.
[ "$(state)" = "$(echo "$before" | grep -v "^$data/backups ")" ] || fail "purge changed more than the empty backups/:
$(diff <(echo "$before") <(state))"
said "zarn-agent: kept $data;" || fail "purge does not say that it kept the data root: $(cat "$log")"
said "zarn-agent: kept $etc;" || fail "purge does not say that it kept /etc/zarn-agent"
said "zarn-agent: kept the system account zarn-agent" || fail "purge does not say that it kept the account"

step "$how: install and purge with nothing in the data root"
rm -rf "$data" "$etc"
pkg install "$pkgs/zarn-agent_${next}_${arch}.deb" || { cat "$log"; fail "second install"; }
layout "second install"
pkg purge || { cat "$log"; fail "second purge"; }
[ -e "$data" ] && fail "purge left the empty data root: $(find "$data")"
[ -e "$etc" ] && fail "purge left the empty /etc/zarn-agent"
said "kept $data" && fail "purge says that it kept a data root that it removed"
step "$how: done"
exit $failed
