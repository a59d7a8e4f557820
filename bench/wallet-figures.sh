#!/usr/bin/env bash
# Whole-process figures of the wallet commands:
#  - `wallet export` to a keystore: wall time and peak RSS (/usr/bin/time), against scrypt at
#    N = 262144, r = 8, p = 1 alone (`openssl kdf`); goals: within 1.2 times, at most 300 MiB.
# The approval figures are in bench_wallet (BM_Approve; BM_PaymentLockHolds for the three holds of
# the wallet lock one payment takes: approval, nonce, settlement with the document; both with and
# without a million archived entries; BM_SteadyPayments for the archive's growth over ten days).
# Usage: bench/wallet-figures.sh [BUILD_DIR]   (a Release build with zarn-devledger)
set -euo pipefail
build=${1:-build/release}
agent=$build/zarn-agent
ledgerbin=$build/tools/devledger/zarn-devledger
work=$(mktemp -d /tmp/zarn-wallet-figures-XXXXXX)
ledger_pid=""
cleanup() {
  [[ -n $ledger_pid ]] && kill -TERM "$ledger_pid" 2>/dev/null && wait "$ledger_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

"$ledgerbin" --db "$work/ledger.db" --port 0 >"$work/ledger.out" 2>&1 &
ledger_pid=$!
for _ in $(seq 100); do grep -q listening "$work/ledger.out" && break; sleep 0.05; done
port=$(sed -n 's/.*127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/ledger.out")
a=("$agent" --data-dir "$work/data")
"${a[@]}" init --name b --payout 0x5aaeb6053f3e94c9b9a09f33669435e7ef1beaed >/dev/null
"${a[@]}" wallet create --bot b --ledger "http://127.0.0.1:$port" >/dev/null
printf 'bench passphrase\n' >"$work/pass"

timed() {  # label command...: median wall time of 5 runs and the largest peak RSS
  local label=$1
  shift
  local times=() peak=0
  for _ in 1 2 3 4 5; do
    /usr/bin/time -f '%e %M' -o "$work/time" "$@" >/dev/null 2>&1
    read -r t m <"$work/time"
    times+=("$t")
    ((m > peak)) && peak=$m
  done
  local median
  median=$(printf '%s\n' "${times[@]}" | sort -n | sed -n 3p)
  awk -v l="$label" -v t="$median" -v m="$peak" \
    'BEGIN { printf "%-44s median %6.3f s   peak RSS %6.1f MiB\n", l, t, m / 1024 }'
}

timed "wallet export (keystore to a file)" "${a[@]}" wallet export --bot b \
  --out "$work/ks.json" --export-passphrase-file "$work/pass"
timed "openssl kdf scrypt n=262144 r=8 p=1 (alone)" openssl kdf -keylen 32 \
  -kdfopt pass:benchpassphrase -kdfopt salt:0123456789abcdef0123456789abcdef \
  -kdfopt n:262144 -kdfopt r:8 -kdfopt p:1 -kdfopt maxmem_bytes:300000000 SCRYPT
