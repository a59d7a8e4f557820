#!/usr/bin/env bash
# Checks the generated manual pages: groff formats them without a warning (-ww), man shows
# them, whatis finds their NAME line, and each page carries its help text word for word.
# usage: check-manpage.sh MAN_DIR ZARN_AGENT_BINARY   (MAN_DIR holds en/ and zh/zarn-agent.1)
# Exit 0 pass, 1 fail, 77 skipped (groff or man missing).
set -u
dir=$1
bin=$2

for tool in groff man lexgrog; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "SKIP: $tool not found (scripts/install-deps installs groff-base and man-db)"
    exit 77
  fi
done

failed=0
fail() {
  echo "FAIL: $*"
  failed=1
}

# The words of a roff page's text, one a line: requests and comments dropped, escapes undone.
page_words() {
  grep -v '^\.' "$1" |
    sed -e 's/\\f[BIR]//g' -e 's/\\&//g' -e 's/\\-/-/g' -e 's/\\e/\\/g' |
    tr -s ' \t' '\n\n' | grep -v '^$'
}

for lang in en zh; do
  page=$dir/$lang/zarn-agent.1
  if [[ ! -s $page ]]; then
    fail "$page was not made"
    continue
  fi
  # Every warning groff knows: -ww is -wall and the ones it leaves out (an undefined macro
  # among them). The page is UTF-8; preconv (-k) reads its coding line.
  warnings=$(groff -ww -k -man -Tutf8 "$page" 2>&1 >/dev/null)
  [[ -z $warnings ]] || fail "$lang: groff -ww warns:"$'\n'"$warnings"
  shown=$(MANWIDTH=80 LC_ALL=C.UTF-8 man -l "$page" 2>&1 >/dev/null)
  [[ -z $shown ]] || fail "$lang: man -l complains: $shown"
  text=$(MANWIDTH=80 LC_ALL=C.UTF-8 man -l "$page" 2>/dev/null)
  [[ -n $text ]] || fail "$lang: man -l shows nothing"

  # whatis and apropos index the NAME line.
  name=$(lexgrog "$page" 2>&1)
  case $lang in
    en) want='"zarn-agent - headless ZARN bookkeeping agent"' ;;
    zh) want='"zarn-agent - 無介面的 ZARN 記帳代理"' ;;
  esac
  [[ $name == *"$want"* ]] || fail "$lang: lexgrog reads '$name', want $want"

  # The help, word for word and in order, after the title line; its headings are the page's
  # sections.
  help=$("$bin" --lang "$lang" help | tail -n +2 | grep -v -E '^[^ ].*(:|：)$' |
    tr -s ' \t' '\n\n' | grep -v '^$')
  words=$(page_words "$page")
  if ! awk -v want="$help" 'BEGIN { n = split(want, w, "\n"); i = 1 }
      i <= n && $0 == w[i] { i++ }
      END { if (i <= n) { print "missing from word " i ": " w[i]; exit 1 } }' <<<"$words"; then
    fail "$lang: the page does not carry the help text"
  fi
  # Sections that the help has no words for.
  for section in SH; do
    count=$(grep -c "^\.$section " "$page")
    ((count >= 8)) || fail "$lang: only $count sections"
  done
done

grep -q '^\.TH ZARN\\-AGENT 1 "[0-9]\{4\}\\-[0-9][0-9]\\-[0-9][0-9]" "zarn\\-agent ' "$dir/en/zarn-agent.1" ||
  fail "en: no .TH line with a date and the version"
for section in NAME SYNOPSIS COMMANDS "COMMAND USAGE" FILES ENVIRONMENT "EXIT STATUS" "SEE ALSO"; do
  grep -qx "\.SH $section" "$dir/en/zarn-agent.1" || fail "en: no $section section"
done
# Each command of the help is an entry of COMMANDS, and its usage a subsection.
for cmd in init run status list logs upgrade-now wallet pay serve-paywall erc8004 version help; do
  grep -q "^\\\\fB${cmd//-/\\\\-}\\\\fR\$" "$dir/en/zarn-agent.1" || fail "en: $cmd is not in COMMANDS"
done
for cmd in init run status logs upgrade-now wallet erc8004; do
  grep -qx "\.SS ${cmd//-/\\\\-}" "$dir/en/zarn-agent.1" || fail "en: no usage of $cmd"
  grep -qx "\.SS ${cmd//-/\\\\-}" "$dir/zh/zarn-agent.1" || fail "zh: no usage of $cmd"
done

if ((failed == 0)); then echo "manual pages: all checks passed"; fi
exit $failed
