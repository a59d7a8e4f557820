#!/usr/bin/env bash
# The unpaid 402 answers of two builds of paywall_serve, side by side on a machine that other
# work also loads: RUNS alternating pairs (A then B, then B then A, ...), each server pinned to
# core 0 and wrk (1 thread, CONNECTIONS connections, SECONDS s) to core 1. Per run: answers per
# second and the server's CPU time per answer (utime + stime from /proc, which other load
# disturbs far less than throughput); then the medians, and B/A of each adjacent pair.
# Needs two Release builds with -DZARN_BENCH=ON, and wrk from Debian.
# Usage: bench/x402-unpaid-ab.sh BUILD_A BUILD_B [RUNS] [SECONDS] [CONNECTIONS]
set -euo pipefail
cd "$(dirname "$0")/.."
(($# >= 2)) || { echo "usage: $0 BUILD_A BUILD_B [RUNS] [SECONDS] [CONNECTIONS]" >&2; exit 2; }
builds=("$1" "$2")
runs=${3:-8}
secs=${4:-5}
conns=${5:-64}
work=$(mktemp -d /tmp/zarn-x402-ab-XXXXXX)
# shellcheck source=bench/x402-lib.sh
source bench/x402-lib.sh
trap cleanup EXIT
need wrk taskset curl python3
tick=$(getconf CLK_TCK)
settle "${builds[0]}/bench/paywall_serve" "${builds[1]}/bench/paywall_serve"

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

one() {  # label build
  taskset -c 0 "$2/bench/paywall_serve" 0 >"$work/serve.out" 2>&1 &
  local pid=$!
  for _ in $(seq 100); do grep -q listening "$work/serve.out" && break; sleep 0.05; done
  local url c0 c1
  url="http://127.0.0.1:$(awk '/listening/ {print $2}' "$work/serve.out")/answer"
  curl -s -o /dev/null "$url"
  c0=$(cpu_ticks "$pid")
  taskset -c 1 wrk -t1 -c"$conns" -d"${secs}s" "$url" >"$work/wrk.out"
  c1=$(cpu_ticks "$pid")
  kill -TERM "$pid"
  wait "$pid" || true
  printf '%s %s %s %s %s\n' "$1" "$(awk '/^Requests\/sec:/ {print $2}' "$work/wrk.out")" \
    "$(awk '/requests in/ {print $1}' "$work/wrk.out")" "$((c1 - c0))" \
    "$(cut -d' ' -f1 /proc/loadavg)" | tee -a "$work/runs"
}

echo "A = ${builds[0]}, B = ${builds[1]}; $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo "label req/s answers cpu-ticks load"
for i in $(seq "$runs"); do
  if ((i % 2)); then one A "${builds[0]}"; one B "${builds[1]}"; else one B "${builds[1]}"; one A "${builds[0]}"; fi
done
python3 - "$work/runs" "$tick" <<'PY'
import statistics, sys
rows = [l.split() for l in open(sys.argv[1])]
tick = int(sys.argv[2])
for label in ("A", "B"):
    mine = [r for r in rows if r[0] == label]
    rps = statistics.median(float(r[1]) for r in mine)
    cpu = statistics.median(int(r[3]) / tick * 1e6 / int(r[2]) for r in mine)
    print(f"{label}: median {rps:,.0f} req/s, {cpu:.2f} us CPU per answer")
ratios = []
for i in range(0, len(rows) - 1, 2):
    pair = {rows[i][0]: float(rows[i][1]), rows[i + 1][0]: float(rows[i + 1][1])}
    ratios.append(pair["B"] / pair["A"])
print("B/A req/s by pair:", " ".join(f"{r:.3f}" for r in ratios),
      f"(median {statistics.median(ratios):.3f})")
PY
