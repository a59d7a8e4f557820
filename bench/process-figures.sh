#!/usr/bin/env bash
# Whole-process figures of zarn-agent:
#  - start-up: median wall time of `version`, `list` and `logs` (hyperfine; goal <= 10 ms);
#  - memory of `run` after its first accepted heartbeat, with a plain and with an encrypted key:
#    Private_Dirty of /proc/PID/smaps_rollup (what each further agent costs; goal <= 4 MiB),
#    with RSS beside it;
#  - wake-ups while idle between cycles: context switches of the whole process over 10 s.
# Usage: bench/process-figures.sh [BUILD_DIR]   (a Release build with zarn-devledger)
set -euo pipefail
build=${1:-build/release}
agent=$build/zarn-agent
ledgerbin=$build/tools/devledger/zarn-devledger
work=$(mktemp -d /tmp/zarn-figures-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

payout=0x5aaeb6053f3e94c9b9a09f33669435e7ef1beaed
"$agent" --data-dir "$work/data" init --name plain --payout $payout >/dev/null
printf 'bench passphrase\n' >"$work/pass"
"$agent" --data-dir "$work/data" init --name sealed --payout $payout --passphrase-file "$work/pass" >/dev/null

echo "== start-up (median of 300 runs)"
hyperfine -N --warmup 30 --runs 300 --export-json "$work/start.json" \
  "$agent version" "$agent --data-dir $work/data list" "$agent logs --name plain" >/dev/null
python3 - "$work/start.json" <<'PY'
import json, sys
for r in json.load(open(sys.argv[1]))["results"]:
    print(f'{r["command"].split("/")[-1]:<60} median {r["median"]*1000:6.2f} ms  '
          f'(mean {r["mean"]*1000:.2f} ± {r["stddev"]*1000:.2f})')
PY

"$ledgerbin" --db "$work/ledger.db" --port 0 >"$work/ledger.out" 2>&1 &
pids+=($!)
for _ in $(seq 100); do grep -q listening "$work/ledger.out" && break; sleep 0.05; done
port=$(sed -n 's/.*127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/ledger.out")

measure() {  # name [extra args]
  local name=$1
  shift
  "$agent" --data-dir "$work/data" run --name "$name" --ledger "http://127.0.0.1:$port" "$@" \
    >"$work/$name.out" 2>&1 &
  local pid=$!
  pids+=($pid)
  for _ in $(seq 300); do grep -q "heartbeat ok" "$work/$name.out" && break; sleep 0.05; done
  sleep 0.5
  local pd rss
  pd=$(awk '/^Private_Dirty/ {print $2}' "/proc/$pid/smaps_rollup")
  rss=$(awk '/^Rss/ {print $2}' "/proc/$pid/smaps_rollup")
  printf '%-8s Private_Dirty %6d KiB   RSS %6d KiB\n' "$name" "$pd" "$rss"
  if [[ $name == plain ]]; then
    local before after
    before=$(cat /proc/$pid/task/*/status | awk '/ctxt_switches/ {s+=$2} END {print s}')
    sleep 10
    after=$(cat /proc/$pid/task/*/status | awk '/ctxt_switches/ {s+=$2} END {print s}')
    echo "idle wake-ups over 10 s (context switches, all threads): $((after - before))"
  fi
}
echo "== run after the first accepted heartbeat"
measure plain
measure sealed --passphrase-file "$work/pass"
