#!/usr/bin/env bash
# x402 figures, side by side with the reference SDK and nginx, on this machine in one run:
#  - creating and signing one payment: bench_x402 BM_CreatePayment against the reference client
#    (x402-sign.mjs); goal: at least 20x faster;
#  - unpaid 402 answers per second and p99 latency of our server + middleware (paywall_serve),
#    the reference express middleware (tests/interop/x402/paywall.mjs) and nginx answering the
#    same 402 (same headers and body) as a static response: each server pinned to core 0 with
#    one worker, wrk pinned to core 1, same connections and duration; goal: at least 10x the
#    reference or 0.8x nginx, whichever is lower;
#  - idle private memory (Private_Dirty) of each serving process, before and after the load;
#    goal for ours: at most 4 MiB;
#  - latency of new payers' unpaid requests while 1,000 idle keep-alive connections and 100
#    one-byte-a-second clients are open (x402-slow-clients.py); goal: within 200 ms.
# Needs a Release build with -DZARN_BENCH=ON, node with tests/interop/node_modules, and wrk and
# nginx from Debian (apt-get install wrk nginx-light; for this bench only, not for CI).
# Usage: bench/x402-figures.sh [BUILD_DIR] [SECONDS] [CONNECTIONS] [PARTS]
# PARTS: some of sign,unpaid,slow, comma-separated (default: all three).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
secs=${2:-10}
conns=${3:-64}
parts=",${4:-sign,unpaid,slow},"
interop=tests/interop
work=$(mktemp -d /tmp/zarn-x402-figures-XXXXXX)
# shellcheck source=bench/x402-lib.sh
source bench/x402-lib.sh
trap cleanup EXIT
need wrk nginx node taskset

load() {  # label url
  taskset -c 1 wrk -t1 -c"$conns" -d"${secs}s" --latency "$2" >"$work/wrk.out"
  local rps p99 non
  rps=$(awk '/^Requests\/sec:/ {print $2}' "$work/wrk.out")
  p99=$(awk '$1 == "99%" {print $2}' "$work/wrk.out")
  non=$(awk '/Non-2xx/ {print $5}' "$work/wrk.out")
  printf '  %-12s %10s req/s   p99 %8s   (402 answers: %s)\n' "$1" "$rps" "$p99" "${non:-0}"
}

if [[ $parts == *,sign,* ]]; then
echo "== creating and signing one payment"
"$build/bench/bench_x402" --benchmark_filter=BM_CreatePayment --benchmark_min_time=3 \
  --benchmark_format=json >"$work/ours.json" 2>/dev/null
read -r ours_us ours_cpu < <(node -e 'const b=JSON.parse(require("fs").readFileSync(process.argv[1])).benchmarks[0];console.log((b.real_time/1000).toFixed(1), (b.cpu_time/1000).toFixed(1))' "$work/ours.json")
ref=$(node bench/x402-sign.mjs "$interop" 5)
read -r ref_us ref_cpu < <(node -e 'const r=JSON.parse(process.argv[1]);console.log(r.microseconds, r.cpuMicroseconds)' "$ref")
echo "  ours       $ours_us us per payment (CPU $ours_cpu us)"
echo "  reference  $ref_us us per payment (CPU $ref_cpu us)"
node -e 'console.log("  ours is " + (process.argv[2]/process.argv[1]).toFixed(1) + "x faster by wall time, " + (process.argv[4]/process.argv[3]).toFixed(1) + "x by CPU time")' "$ours_us" "$ref_us" "$ours_cpu" "$ref_cpu"

fi

echo "== unpaid 402 answers (wrk: 1 thread, $conns connections, ${secs} s, core 1; servers on core 0)"
settle "$build/bench/paywall_serve"
taskset -c 0 "$build/bench/paywall_serve" 0 >"$work/ours.out" 2>&1 &
pids+=($!)
ours_pid=$!
for _ in $(seq 100); do grep -q listening "$work/ours.out" && break; sleep 0.05; done
ours_port=$(awk '/listening/ {print $2}' "$work/ours.out")
ours_url="http://127.0.0.1:$ours_port/answer"

# nginx answers what ours answers, as a static 402.
curl -s -D "$work/ours.head" -o "$work/ours.body" -H 'Host: 127.0.0.1' "$ours_url"
required=$(awk 'tolower($1) == "payment-required:" {print $2}' "$work/ours.head" | tr -d '\r')
body=$(cat "$work/ours.body")
nginx_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
mkdir -p "$work/nginx"
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes 1;
worker_cpu_affinity 01;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 1000000;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    location = /answer {
      default_type "application/json; charset=utf-8";
      add_header PAYMENT-REQUIRED "$required" always;
      add_header Cache-Control "no-store" always;
      return 402 '$body';
    }
  }
}
CONF
taskset -c 0 nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" &
pids+=($!)
nginx_pid=$!

node bench/x402-stub-facilitator.mjs >"$work/stub.out" 2>&1 &
pids+=($!)
stub=$(ready "$work/stub.out" url)
taskset -c 0 node "$interop/x402/paywall.mjs" \
  "{\"facilitator\":\"$stub\",\"payTo\":\"0x1563915e194D8CfBA1943570603F7606A3115508\",\"price\":\"\$0.01\",\"path\":\"/answer\"}" \
  >"$work/ref.out" 2>&1 &
pids+=($!)
ref_pid=$!
ref_url="$(ready "$work/ref.out" url)/answer"
for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$nginx_port/answer" && break; sleep 0.05; done
nginx_worker=$(pgrep -P "$nginx_pid" | head -1)

sleep 1
echo "idle memory before load:"
memory "$ours_pid" "ours (paywall_serve)"
memory "$ref_pid" "reference (node + express)"
memory "$nginx_worker" "nginx worker"

if [[ $parts == *,unpaid,* ]]; then
load ours "$ours_url"
load reference "$ref_url"
load nginx "http://127.0.0.1:$nginx_port/answer"
sleep 2
echo "idle memory after load:"
memory "$ours_pid" "ours (paywall_serve)"
memory "$ref_pid" "reference (node + express)"
memory "$nginx_worker" "nginx worker"
fi

if [[ $parts == *,slow,* ]]; then
echo "== new payers while 1,000 connections idle and 100 trickle (ours)"
python3 bench/x402-slow-clients.py "$ours_port" /answer 200
memory "$ours_pid" "ours with 1,100 connections open"
fi
