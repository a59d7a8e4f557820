#!/usr/bin/env bash
# Drives the bash completion function as bash does on TAB, and checks that it offers every
# command, sub-command and option that `zarn-agent help` and the README show.
# usage: check-completion.sh SOURCE_DIR ZARN_AGENT_BINARY
# Exit 0 pass, 1 fail.
set -u
src=$1
bin=$2
script=$src/packaging/completion/zarn-agent.bash

failed=0
fail() {
  echo "FAIL: $*"
  failed=1
}

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# shellcheck source=/dev/null
source "$script" || {
  echo "FAIL: $script does not load"
  exit 1
}
[[ $(complete -p zarn-agent 2>/dev/null) == "complete -F _zarn_agent zarn-agent" ]] ||
  fail "zarn-agent is not completed by _zarn_agent"

# What TAB offers at the end of the line, sorted, on one line.
offers() {
  COMP_LINE=$1
  COMP_POINT=${#1}
  COMPREPLY=()
  _zarn_agent
  printf '%s\n' "${COMPREPLY[@]}" | LC_ALL=C sort | tr '\n' ' ' | sed 's/ $//'
}
expect() {
  local got
  got=$(offers "$1")
  [[ $got == "$2" ]] || fail "[$1] offers '$got', want '$2'"
}
# Every word of $2 is among the offers for line $1.
expect_among() {
  local got w
  got=" $(offers "$1") "
  for w in $2; do
    [[ $got == *" $w "* ]] || fail "[$1] does not offer $w (offers:$got)"
  done
}

# Agents: directories with a meta.json, in the data root of --data-dir, else
# $ZARN_AGENT_DATA, else /var/lib/zarn-agent. Other directories are not agents.
mkdir -p "$tmp/data/node1" "$tmp/data/node2" "$tmp/data/wallets/node1" "$tmp/data/backups" \
  "$tmp/other/alpha" "$tmp/etc"
touch "$tmp/data/node1/meta.json" "$tmp/data/node2/meta.json" "$tmp/other/alpha/meta.json" \
  "$tmp/etc/pass"
export ZARN_AGENT_DATA=$tmp/data

commands="erc8004 help init list logs pay run serve-paywall status upgrade-now version wallet"
expect "zarn-agent " "$commands"
expect "zarn-agent --lang zh " "$commands"
expect "zarn-agent --data-dir $tmp/other " "$commands"
expect "zarn-agent s" "serve-paywall status"
expect "zarn-agent --" "--data-dir --help --lang --version"
expect "zarn-agent --lang " "en zh"
expect "zarn-agent --lang=z" "zh"
expect "zarn-agent wallet " "allow create export freeze limit pay record show unfreeze"
expect "zarn-agent wallet e" "export"
expect "zarn-agent erc8004 " "register"
expect "zarn-agent wallet export --r" "--raw"
expect "zarn-agent wallet --" ""
expect "zarn-agent upgrade-now --" "--binary --config-dir --dry-run --passphrase-file"
expect "zarn-agent init --role " "light-node server-node"
expect "zarn-agent run --name " "node1 node2"
expect "zarn-agent status --name n" "node1 node2"
expect "zarn-agent status --name x" ""
expect "zarn-agent wallet show --bot " "node1 node2"
expect "zarn-agent pay https://example.org/a --bot " "node1 node2"
expect "zarn-agent logs -name=node" "node1 node2"
expect "zarn-agent --data-dir $tmp/other run --name " "alpha"
expect "zarn-agent --data-dir=$tmp/other run --name " "alpha"
expect "zarn-agent --data-dir $tmp/etc run --name " ""
expect "zarn-agent --data-dir $tmp/missing run --name " ""
(
  unset ZARN_AGENT_DATA
  expect "zarn-agent --data-dir $tmp/data/ logs --name " "node1 node2"
  exit $failed
) || failed=1
expect "zarn-agent init --passphrase-file $tmp/etc/p" "$tmp/etc/pass"
expect "zarn-agent --data-dir $tmp/ot" "$tmp/other"
# A value is not taken for a command or an option.
expect "zarn-agent run --ledger " ""
expect "zarn-agent pay --dry-run " ""
# bash replaces only what follows "=" when "=" breaks words, and the whole word otherwise.
(
  COMP_WORDBREAKS=$' \t\n"\'><;|&('
  expect "zarn-agent status --name=node" "--name=node1 --name=node2"
  exit $failed
) || failed=1

# Everything that the help and the README show: each command, and each option of each usage
# line ("wallet freeze|unfreeze" names two sub-commands).
help=$("$bin" --lang en help) || fail "$bin help failed"
listed=$(printf '%s\n' "$help" | sed -n '/^Commands:/,/^$/p' | sed -n 's/^  \([a-z0-9-]*\) .*/\1/p' |
  LC_ALL=C sort | tr '\n' ' ' | sed 's/ $//')
[[ $listed == "$commands" ]] || fail "help lists the commands '$listed', completion offers '$commands'"
readme=$(sed -n '/^## Using it/,/^## /p' "$src/README.md" | sed -n '/^```/,/^```/p')
usage=$(printf '%s\n%s\n' "$help" "$readme" | sed 's/#.*//' | awk '
  /^ *(sudo )?zarn-agent [a-z]/ { if (line != "") print line; line = $0; next }
  /^      / && line != "" { line = line " " $0; next }
  { if (line != "") print line; line = "" }
  END { if (line != "") print line }')
checked=0
while IFS= read -r line; do
  set -f
  # shellcheck disable=SC2086
  set -- $line
  set +f
  [[ $1 == sudo ]] && shift
  shift # zarn-agent
  cmd=$1
  shift
  subs=""
  if [[ $cmd == wallet || $cmd == erc8004 ]]; then
    subs=${1//|/ }
    shift
  fi
  opts=$(printf '%s\n' "$@" | grep -o -- '--[a-z0-9-]*' | grep -vx -- '--' | sort -u | tr '\n' ' ')
  for sub in ${subs:-""}; do
    expect_among "zarn-agent $cmd${sub:+ $sub} --" "$opts"
    checked=$((checked + 1))
  done
done <<<"$usage"
# The help shows 17 usage lines and the README 20: a parse that finds far fewer checks nothing.
((checked >= 30)) || fail "only $checked usage lines were found in the help and the README"

if ((failed == 0)); then echo "bash completion: all checks passed ($checked usage lines)"; fi
exit $failed
