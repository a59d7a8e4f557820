#!/usr/bin/env bash
# Completes lines in an interactive zsh (on a pseudo-terminal, as a person pressing TAB) with
# the zsh completion, and checks that it offers what the bash completion offers: the same
# commands, sub-commands and options, the values of --lang and --role, and the agents of the
# data root.
# usage: check-zsh-completion.sh SOURCE_DIR
# Exit 0 pass, 1 fail, 77 skipped (no zsh).
set -u
src=$1
if ! command -v zsh >/dev/null 2>&1; then
  echo "SKIP: zsh not found (scripts/install-deps installs it)"
  exit 77
fi

failed=0
fail() {
  echo "FAIL: $*"
  failed=1
}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/fpath" "$tmp/data/node1" "$tmp/data/node2" "$tmp/data/wallets" "$tmp/other/alpha"
touch "$tmp/data/node1/meta.json" "$tmp/data/node2/meta.json" "$tmp/other/alpha/meta.json"
cp "$src/packaging/completion/_zarn-agent" "$tmp/fpath/"

# Starts zsh on a pseudo-terminal, types the line and TAB, and prints each match that the
# completion system adds. The markers are split in the typed text so that the terminal's echo
# of it never matches.
cat >"$tmp/capture.zsh" <<'EOF'
zmodload zsh/zpty
zpty z zsh -f -i
zpty -w z "PROMPT= ; fpath=($1 \$fpath); autoload -Uz compinit; compinit -u -d $2/.zcompdump"
zpty -w z 'compadd () { builtin compadd -O __m "$@"; local m; for m in $__m; do print -r -- "<h""it>$m</h""it>"; done; builtin compadd "$@" }'
zpty -w z 'comppostfuncs=(__done); __done () { print -r -- "<do""ne>"; exit }'
zpty -w z "bindkey '^I' complete-word"
zpty -w z "$3"$'\t'
zpty -r z out '*<done>*'
print -r -- "$out" | grep -ao '<hit>[^<]*</hit>' | sed 's/<hit>//; s,</hit>,,' | LC_ALL=C sort -u
zpty -d z
EOF

offers() {
  ZARN_AGENT_DATA=$tmp/data timeout 30 zsh -f "$tmp/capture.zsh" "$tmp/fpath" "$tmp" "$1" |
    tr '\n' ' ' | sed 's/ $//'
}
expect() {
  local got
  got=$(offers "$1")
  [[ $got == "$2" ]] || fail "[$1] offers '$got', want '$2'"
}

# The options of every command and sub-command, as the bash completion (checked against the
# help and the README) has them.
# shellcheck source=/dev/null
source "$src/packaging/completion/zarn-agent.bash"
for key in "${!_zarn_agent_options[@]}"; do
  want=""
  for o in ${_zarn_agent_options[$key]}; do want+=" ${o%=}"; done
  want=$(printf '%s\n' $want | LC_ALL=C sort | tr '\n' ' ' | sed 's/ $//')
  [[ -n $want ]] || continue
  expect "zarn-agent $key --" "$want"
done
expect "zarn-agent " "$(printf '%s\n' $_zarn_agent_commands | LC_ALL=C sort | tr '\n' ' ' | sed 's/ $//')"
expect "zarn-agent wallet " \
  "$(printf '%s\n' ${_zarn_agent_subcommands[wallet]} | LC_ALL=C sort | tr '\n' ' ' | sed 's/ $//')"
expect "zarn-agent erc8004 " "register"
expect "zarn-agent --lang " "en zh"
expect "zarn-agent init --role " "light-node server-node"
expect "zarn-agent run --name " "node1 node2"
expect "zarn-agent wallet show --bot " "node1 node2"
expect "zarn-agent --data-dir $tmp/other status --name " "alpha"
expect "zarn-agent --data-dir=$tmp/other status --name=" "alpha"
expect "zarn-agent --data-dir $tmp/wallets logs --name " ""

if ((failed == 0)); then echo "zsh completion: all checks passed"; fi
exit $failed
