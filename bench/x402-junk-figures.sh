#!/usr/bin/env bash
# The paywall under a flood of junk payments, on this machine in one run (goals in brackets):
#  - an honest payer pays 20 times one after another (challenge, then the paid request),
#    first alone, then while one client sends junk payments as fast as it can for SECONDS
#    (signatures that do not recover the payer, the right signature of a wrong amount, replays
#    of authorisations already settled): every payment settles [all 20], and its p99 with the
#    flood is within 3x its p99 alone;
#  - the stand-in facilitator (x402-stub-facilitator.mjs, 50 ms a call) sees no call for the
#    junk [0], and two (verify, settle) for each honest payment;
#  - unpaid 402 answers per second of another client (wrk, CONNECTIONS connections), alone and
#    during the flood, and the junk's own 402 refusals per second;
#  - the private memory (Private_Dirty) of the paywall before and after.
# The paywall (paywall_serve) runs on core 0; the facilitator, the payer and wrk on core 1.
# Every client comes from 127.0.0.1, which the fair shares exempt by default: what holds the
# junk off here is the local checking of payments.
# Needs a Release build with -DZARN_BENCH=ON, node, and wrk from Debian (apt-get install wrk;
# for this bench only, not for CI).
# Usage: bench/x402-junk-figures.sh [BUILD_DIR] [SECONDS] [CONNECTIONS]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
secs=${2:-10}
conns=${3:-64}
unpaid_secs=3
work=$(mktemp -d /tmp/zarn-x402-junk-XXXXXX)
# shellcheck source=bench/x402-lib.sh
source bench/x402-lib.sh
trap cleanup EXIT
need wrk node taskset curl
((secs >= 8)) || { echo "SECONDS must be at least 8: the payer and an unpaid run go inside it" >&2; exit 1; }

# req/s, p99 and non-2xx count of a wrk output.
wrk_summary() {  # file
  local rps p99 total non
  rps=$(awk '/^Requests\/sec:/ {print $2}' "$1")
  p99=$(awk '$1 == "99%" {print $2}' "$1")
  total=$(awk '/requests in/ {print $1}' "$1")
  non=$(awk '/Non-2xx/ {print $5}' "$1")
  printf '%10s req/s   p99 %8s   %s answers, %s of them not 2xx' "$rps" "${p99:--}" "$total" "${non:-0}"
}

payer_summary() {  # file
  node -e 'const r=JSON.parse(require("fs").readFileSync(process.argv[1],"utf8"));console.log(`${r.paid}/${r.count} settled   p50 ${r.p50.toFixed(1)} ms   p99 ${r.p99.toFixed(1)} ms   max ${r.max.toFixed(1)} ms`)' "$1"
}

# Facilitator calls for one payer between two /stats answers.
calls() {  # before after payer
  node -e 'const [b,a,p]=process.argv.slice(1);const B=JSON.parse(b),A=JSON.parse(a),k=p.toLowerCase();const n=(s,op)=>(s[op][k]??0);console.log(`verify ${n(A,"verify")-n(B,"verify")}, settle ${n(A,"settle")-n(B,"settle")}`)' "$1" "$2" "$3"
}

cat >"$work/junk.lua" <<'LUA'
-- Cycles through the junk payments of the file named after "--", one request each.
local reqs, n = {}, 0
function init(args)
  for line in io.lines(args[1]) do
    reqs[#reqs + 1] = wrk.format("GET", nil, { ["PAYMENT-SIGNATURE"] = line })
  end
end
function request()
  n = n % #reqs + 1
  return reqs[n]
end
LUA

echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"

taskset -c 1 node bench/x402-stub-facilitator.mjs 50 >"$work/stub.out" 2>&1 &
pids+=($!)
stub=$(ready "$work/stub.out" url)
settle "$build/bench/paywall_serve"
taskset -c 0 "$build/bench/paywall_serve" 0 "$stub" >"$work/ours.out" 2>&1 &
pids+=($!)
ours_pid=$!
for _ in $(seq 100); do grep -q listening "$work/ours.out" && break; sleep 0.05; done
url="http://127.0.0.1:$(awk '/listening/ {print $2}' "$work/ours.out")/answer"
honest=0x19E7E376E7C213B7E7e7e46cc70A5dD086DAff2A
sleep 1
echo "paywall before:"
memory "$ours_pid" "paywall_serve"

echo "== alone"
before=$(curl -s "$stub/stats")
taskset -c 1 "$build/bench/paywall_load" pay "$url" 20 >"$work/alone.json" || true
after=$(curl -s "$stub/stats")
echo "  honest payer        $(payer_summary "$work/alone.json")"
echo "  facilitator calls for the payer: $(calls "$before" "$after" "$honest")"
taskset -c 1 wrk -t1 -c"$conns" -d"${unpaid_secs}s" --latency "$url" >"$work/unpaid-alone.out"
echo "  unpaid client     $(wrk_summary "$work/unpaid-alone.out")"

echo "== while one client sends junk payments for ${secs} s ($conns connections)"
taskset -c 1 "$build/bench/paywall_load" junk "$url" "$work/junk.txt" >"$work/junk.json"
junk_payer=$(ready "$work/junk.json" payer)
echo "  junk: $(ready "$work/junk.json" lines) payments in rotation, from $junk_payer"
before=$(curl -s "$stub/stats")
taskset -c 1 wrk -t1 -c"$conns" -d"${secs}s" --latency -s "$work/junk.lua" "$url" -- "$work/junk.txt" \
  >"$work/flood.out" &
flood=$!
sleep 1
taskset -c 1 "$build/bench/paywall_load" pay "$url" 20 >"$work/flood.json" || true
taskset -c 1 wrk -t1 -c"$conns" -d"${unpaid_secs}s" --latency "$url" >"$work/unpaid-flood.out"
wait "$flood"
after=$(curl -s "$stub/stats")
echo "  honest payer        $(payer_summary "$work/flood.json")"
echo "  unpaid client     $(wrk_summary "$work/unpaid-flood.out")"
echo "  junk client       $(wrk_summary "$work/flood.out")"
echo "  facilitator calls for the junk payer: $(calls "$before" "$after" "$junk_payer")"
echo "  facilitator calls for the honest payer: $(calls "$before" "$after" "$honest")"
node -e 'const f=require("fs");const a=JSON.parse(f.readFileSync(process.argv[1])),b=JSON.parse(f.readFileSync(process.argv[2]));console.log(`  honest p99 with the flood / alone: ${(b.p99/a.p99).toFixed(2)}x`)' \
  "$work/alone.json" "$work/flood.json"
sleep 1
echo "paywall after:"
memory "$ours_pid" "paywall_serve"
