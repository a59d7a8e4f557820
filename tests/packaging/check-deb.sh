#!/usr/bin/env bash
# Makes the Debian package of a build and checks it: its control fields and files, then the
# life of the installed package (tests/packaging/deb-lifecycle.sh: install, the account and the
# data root with their owners and modes, reinstall and upgrade over itself, remove and purge
# keeping the agents' keys and wallets) in one of two ways:
#   dpkg (default)  into an empty root with dpkg --root, the maintainer scripts running here
#                   with DPKG_ROOT: a few seconds, no network, what the test suite runs
#   apt             in a fresh Debian 12 root (a chroot in a mount namespace of its own, never
#                   this machine), where apt-get installs the package and its dependencies
#                   from Debian, and upgrade-now is seen to leave the executable to apt-get.
#                   The root is made once with mmdebstrap (or debootstrap), minutes and the
#                   network to Debian's archive, and kept in $ZARN_DEBIAN_ROOT_CACHE (default
#                   /var/cache/zarn-agent-tests) with the packages fetched; each run works on
#                   an overlay of it. Runs from ctest only with ZARN_TEST_FRESH_DEBIAN=1.
#
# usage: check-deb.sh SOURCE_DIR BUILD_DIR [dpkg|apt]
#   BUILD_DIR: a configured and built tree (zarn-agent and zarn-agent-docs) to package.
# Needs root and dpkg; without them it skips (exit 77).
set -u
src=$(cd "$1" && pwd)
build=$2
how=${3:-dpkg}
cache=${ZARN_DEBIAN_ROOT_CACHE:-/var/cache/zarn-agent-tests}

skip() {
  echo "SKIP: $*"
  exit 77
}
case $how in
  dpkg) ;;
  apt)
    [[ -n ${ZARN_TEST_FRESH_DEBIAN:-} || -z ${ZARN_CHECK_DEB_IN_CTEST:-} ]] ||
      skip "installing with apt-get in a fresh Debian root takes minutes: set ZARN_TEST_FRESH_DEBIAN=1"
    ;;
  *)
    echo "usage: check-deb.sh SOURCE_DIR BUILD_DIR [dpkg|apt]"
    exit 2
    ;;
esac
[[ $(id -u) -eq 0 ]] || skip "needs root (it installs the package)"
tools=(dpkg dpkg-deb dpkg-query cpack readelf zcmp)
[[ $how == apt ]] && tools+=(unshare chroot flock)
for tool in "${tools[@]}"; do
  command -v "$tool" >/dev/null 2>&1 || skip "$tool not found"
done
if [[ -z $build ]]; then
  [[ -n ${CI:-} ]] && { echo "FAIL: no build to package (scripts/test makes the test deployment)"; exit 1; }
  skip "no build to package (ZARN_DEPLOY_BUILD is not set)"
fi
[[ -f $build/CPackConfig.cmake ]] || {
  echo "FAIL: $build holds no configured build"
  exit 1
}

failed=0
fail() {
  echo "FAIL: $*"
  failed=1
}
work=$(mktemp -d "${TMPDIR:-/var/tmp}/zarn-deb.XXXXXX")
cleanup() {
  # The root's mounts lived in a mount namespace of their own and ended with it.
  [[ -d $work ]] && rm -rf --one-file-system "$work"
}
trap cleanup EXIT
started=$SECONDS
step() { printf '%4ds %s\n' $((SECONDS - started)) "$*"; }

# 1. The package.
step "cpack"
# Compressed quickly: xz, which the release package has, takes half a minute here.
if ! cpack --config "$build/CPackConfig.cmake" -B "$work/out" -D CPACK_DEBIAN_COMPRESSION_TYPE=gzip \
  >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log"
  echo "FAIL: cpack"
  exit 1
fi
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
arch=$(dpkg --print-architecture)
deb=$work/out/zarn-agent_${version}_${arch}.deb
[[ -f $deb ]] || {
  ls "$work/out"
  echo "FAIL: no $deb"
  exit 1
}
step "made $(basename "$deb") ($(stat -c %s "$deb") bytes)"

field() { dpkg-deb -f "$deb" "$1"; }
[[ $(field Package) == zarn-agent ]] || fail "Package is '$(field Package)'"
[[ $(field Version) == "$version" ]] || fail "Version is '$(field Version)'"
[[ $(field Architecture) == "$arch" ]] || fail "Architecture is '$(field Architecture)'"
depends=$(field Depends)
for want in 'libc6 (>= ' 'systemd | systemd-standalone-sysusers | systemd-sysusers' \
  'systemd | systemd-standalone-tmpfiles | systemd-tmpfiles' 'ca-certificates'; do
  [[ $depends == *"$want"* ]] || fail "Depends lacks '$want': $depends"
done
# Every shared library the executable loads comes from a package it depends on: those it is
# linked with, and those it opens itself when it needs them (dlopen), which dpkg-shlibdeps
# cannot see.
mkdir -p "$work/tree"
dpkg-deb -x "$deb" "$work/tree"
owner_of() {
  local owner
  owner=$(dpkg-query -S "$1" 2>/dev/null | head -n 1 | cut -d: -f1)
  [[ -n $owner ]] || owner=$(dpkg-query -S "$(readlink -f "$1")" 2>/dev/null | head -n 1 | cut -d: -f1)
  echo "$owner"
}
while read -r lib; do
  owner=$(owner_of "$lib")
  [[ -n $owner && $depends == *"$owner"* ]] || fail "$lib (of package '$owner') is not a dependency"
done < <(ldd "$work/tree/usr/bin/zarn-agent" | sed -n 's/.* => \(\/[^ ]*\) .*/\1/p')
# libcrypto is opened by the forwarding functions of src/lazycrypto, the others through
# base::SharedLibrary.
crypto=$(sed -nE 's/^#define ZARN_LIBCRYPTO "([^"]+)"$/\1/p' "$src/src/lazycrypto/lazycrypto.cpp")
[[ -n $crypto ]] || fail "found no ZARN_LIBCRYPTO in $src/src/lazycrypto/lazycrypto.cpp"
opened=$({
  grep -rhoE 'SharedLibrary::Open\("[^"]+"\)' "$src/src" | sed -E 's/.*\("([^"]+)"\)/\1/'
  echo "$crypto"
} | sort -u)
[[ -n $opened ]] || fail "found no library that the program opens at run time in $src/src"
for soname in $opened; do
  lib=$(ldconfig -p | awk -v so="$soname" '$1 == so { print $NF; exit }')
  owner=$(owner_of "$lib")
  [[ -n $owner ]] || { fail "$soname, which the program opens, is not installed here"; continue; }
  [[ $depends == *"${owner%%:*}"* ]] || fail "$soname, which the program opens, is of $owner, not a dependency: $depends"
done
# The fresh root checks that they are there after an installation.
export ZARN_OPENED_LIBS=$(echo $opened)
for f in Maintainer Section Priority Description; do
  [[ -n $(field "$f") ]] || fail "no $f field"
done

# Its files: exactly these, root's, with these modes.
want_files="-rwxr-xr-x ./usr/bin/zarn-agent
-rw-r--r-- ./usr/lib/systemd/system/zarn-agent-paywall@.service
-rw-r--r-- ./usr/lib/systemd/system/zarn-agent@.service
-rw-r--r-- ./usr/lib/sysusers.d/zarn-agent.conf
-rw-r--r-- ./usr/lib/tmpfiles.d/zarn-agent.conf
-rw-r--r-- ./usr/share/bash-completion/completions/zarn-agent
-rw-r--r-- ./usr/share/doc/zarn-agent/changelog.gz
-rw-r--r-- ./usr/share/doc/zarn-agent/copyright
-rw-r--r-- ./usr/share/doc/zarn-agent/examples/paywall.env
-rw-r--r-- ./usr/share/doc/zarn-agent/examples/zarn-agent-pay
-rw-r--r-- ./usr/share/man/man1/zarn-agent.1.gz
-rw-r--r-- ./usr/share/man/zh_TW/man1/zarn-agent.1.gz
-rw-r--r-- ./usr/share/zsh/vendor-completions/_zarn-agent"
got_files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $1, $6 }' | LC_ALL=C sort -k2)
[[ $got_files == "$want_files" ]] || fail "files differ:"$'\n'"$(diff <(echo "$want_files") <(echo "$got_files"))"
others=$(dpkg-deb -c "$deb" | awk '$2 != "root/root" || ($1 ~ /^d/ && $1 != "drwxr-xr-x")')
[[ -z $others ]] || fail "entries not root's or not mode 0755/0644:"$'\n'"$others"
for pair in "packaging/zarn-agent@.service usr/lib/systemd/system/zarn-agent@.service" \
  "packaging/zarn-agent.sysusers usr/lib/sysusers.d/zarn-agent.conf" \
  "packaging/zarn-agent.tmpfiles usr/lib/tmpfiles.d/zarn-agent.conf" \
  "packaging/zarn-agent-paywall@.service usr/lib/systemd/system/zarn-agent-paywall@.service" \
  "packaging/sudoers.d/zarn-agent-pay usr/share/doc/zarn-agent/examples/zarn-agent-pay" \
  "packaging/paywall.env usr/share/doc/zarn-agent/examples/paywall.env" \
  "packaging/completion/_zarn-agent usr/share/zsh/vendor-completions/_zarn-agent" \
  "packaging/completion/zarn-agent.bash usr/share/bash-completion/completions/zarn-agent" \
  "packaging/debian/copyright usr/share/doc/zarn-agent/copyright"; do
  set -- $pair
  cmp -s "$src/$1" "$work/tree/$2" || fail "$2 is not $1"
done
zcmp -s "$src/packaging/debian/changelog" "$work/tree/usr/share/doc/zarn-agent/changelog.gz" ||
  fail "changelog.gz is not packaging/debian/changelog"
for page in en/zarn-agent.1:man/man1 zh/zarn-agent.1:man/zh_TW/man1; do
  zcmp -s "$build/packaging/man/${page%%:*}" "$work/tree/usr/share/${page#*:}/zarn-agent.1.gz" ||
    fail "usr/share/${page#*:}/zarn-agent.1.gz is not the page made from the help (${page%%:*})"
done
if command -v dpkg-parsechangelog >/dev/null 2>&1; then
  entry=$(dpkg-parsechangelog -l "$src/packaging/debian/changelog" -S Version)
  [[ $entry == "$version" ]] || fail "the newest changelog entry is $entry, the package $version"
fi
mkdir -p "$work/control"
dpkg-deb -e "$deb" "$work/control"
for script in postinst prerm postrm; do
  [[ -x $work/control/$script ]] || fail "no executable $script"
  cmp -s "$src/packaging/debian/$script" "$work/control/$script" || fail "$script is not ours"
done
[[ -s $work/control/md5sums ]] || fail "no md5sums"
readelf -S "$work/tree/usr/bin/zarn-agent" | grep -q '\.symtab' && fail "the executable is not stripped"

# The same package one version later, for the upgrade.
next=${version}+1
mkdir -p "$work/next"
dpkg-deb -R "$deb" "$work/next/pkg"
sed -i "s/^Version: .*/Version: $next/" "$work/next/pkg/DEBIAN/control"
dpkg-deb -Zgzip -z1 --root-owner-group -b "$work/next/pkg" "$work/out/zarn-agent_${next}_${arch}.deb" >/dev/null ||
  fail "could not make version $next"

if ((failed)); then exit 1; fi
lifecycle=$src/tests/packaging/deb-lifecycle.sh

# 2a. Into an empty root: what base-passwd would have put there, and dpkg's database.
if [[ $how == dpkg ]]; then
  root=$work/root
  mkdir -p "$root/etc" "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
  touch "$root/var/lib/dpkg/status"
  echo 'root:x:0:0:root:/root:/bin/bash' >"$root/etc/passwd"
  echo 'root:x:0:' >"$root/etc/group"
  step "installing into $root with dpkg --root"
  bash "$lifecycle" dpkg "$root" "$work/out" "$version" "$next" "$arch" || failed=1
  step "done"
  if ((failed == 0)); then echo "Debian package: all checks passed (dpkg --root)"; fi
  exit $failed
fi

# 2b. A fresh Debian 12 root, made once.
mkdir -p "$cache/archives/partial"
exec 9>"$cache/lock"
flock 9
base=$cache/bookworm
if [[ ! -d $base ]]; then
  step "making a Debian 12 root in $base (once)"
  sources=/etc/apt/sources.list.d/debian.sources
  [[ -f $sources ]] || sources=/etc/apt/sources.list
  rm -rf --one-file-system "$cache/new"
  mkdir -p "$cache/new"
  made=""
  if command -v mmdebstrap >/dev/null 2>&1; then
    mmdebstrap --variant=minbase --mode=root --skip=cleanup/apt/lists bookworm "$cache/new/root" \
      "$sources" >"$cache/new/log" 2>&1 && made=1
  elif command -v debootstrap >/dev/null 2>&1; then
    mirror=$(awk '/^URIs:/ { print $2; exit } /^deb / { print $2; exit }' "$sources")
    debootstrap --variant=minbase bookworm "$cache/new/root" ${mirror:+"$mirror"} >"$cache/new/log" 2>&1 &&
      cp "$sources" "$cache/new/root/etc/apt/$([[ $sources == *.sources ]] && echo sources.list.d/debian.sources || echo sources.list)" &&
      made=1
  fi
  if [[ -z $made ]]; then
    tail -n 20 "$cache/new/log" 2>/dev/null
    echo "FAIL: could not make a Debian 12 root (mmdebstrap or debootstrap, and Debian's archive)"
    exit 1
  fi
  # Each run's dpkg unpacks into a throw-away overlay: no need to wait for the disk.
  echo force-unsafe-io >"$cache/new/root/etc/dpkg/dpkg.cfg.d/zarn-agent-tests"
  mv "$cache/new/root" "$base"
  rm -rf --one-file-system "$cache/new"
fi
# Shared, not exclusive, from here: runs read the root and add to the archives.
flock -s 9
mkdir -p "$work/upper" "$work/ovl" "$work/root" "$work/pkg"
cp "$work/out/"*.deb "$lifecycle" "$work/pkg/"
# A build configured for tests looks for the programs it runs as root (dpkg-query among them)
# in directories of its own: the root's dpkg-query stands there too.
dirs=$(sed -n 's/^ZARN_SYSTEM_PROGRAM_DIRS:[A-Z]*=//p' "$build/CMakeCache.txt")
step "fresh root ready"

# 3. In the root, in a mount namespace of its own: the mounts end with it.
export base work dirs version next arch
unshare --mount --fork --propagation private /bin/bash -c '
  set -e
  root=$work/root
  mount -t overlay overlay -o "lowerdir=$base,upperdir=$work/upper,workdir=$work/ovl" "$root" ||
    cp -a "$base/." "$root/"
  mount --bind "$base/../archives" "$root/var/cache/apt/archives"
  mount -t proc proc "$root/proc"
  mount --rbind /dev "$root/dev"
  cp /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null || true
  # Trust anchors of this machine for an archive reached over HTTPS (its network may inspect TLS).
  mkdir -p "$root/usr/local/share/ca-certificates" "$root/etc/ssl/certs"
  cp /usr/local/share/ca-certificates/*.crt "$root/usr/local/share/ca-certificates/" 2>/dev/null || true
  cp /etc/ssl/certs/ca-certificates.crt "$root/etc/ssl/certs/" 2>/dev/null || true
  mkdir -p "$root/tmp/pkg"
  mount --bind "$work/pkg" "$root/tmp/pkg"
  IFS=: read -ra dirs <<<"$dirs"
  for d in "${dirs[@]}"; do
    [[ $d == /* && ! -e $root$d ]] || continue
    mkdir -p "$root$d" && ln -s /usr/bin/dpkg-query "$root$d/dpkg-query"
  done
  set +e
  exec chroot "$root" /bin/bash /tmp/pkg/deb-lifecycle.sh apt / /tmp/pkg "$version" "$next" "$arch"' ||
  failed=1
flock -u 9
step "done"
if ((failed == 0)); then echo "Debian package: all checks passed (apt-get in a fresh Debian 12 root)"; fi
exit $failed
