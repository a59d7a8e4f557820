#!/usr/bin/env bash
# Start-up of `zarn-agent version` against a trivial C++ program (goal: at most 2x, as a
# position-independent executable):
#  - 200 pairs that alternate which program runs first (bench/startup-pairs.c): medians of wall
#    time, CPU time and minor page faults, and the median of the per-pair wall-time ratios;
#  - hyperfine's medians of the two, run one after the other;
#  - what the dynamic loader has to do: relative relocations and the pages they write.
# Usage: bench/startup-figures.sh [BUILD_DIR|EXECUTABLE]   (a Release build; placeholder
# deployment settings are fine for `version`)
# Figures: bench/README.md, "Start-up of zarn-agent version".
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
target=${1:-build/release}
agent=$target
[[ -d $target ]] && agent=$target/zarn-agent
work=$(mktemp -d /tmp/zarn-startup-XXXXXX)
trap 'rm -rf "$work"' EXIT

printf '#include <cstdio>\nint main() { std::puts("zarn-agent 0.5.0"); }\n' >"$work/trivial.cpp"
c++ -O2 -o "$work/trivial" "$work/trivial.cpp"
cc -O2 -o "$work/pairs" "$here/startup-pairs.c"

echo "== $agent version against a trivial C++ program (load average: $(cut -d' ' -f1-3 /proc/loadavg))"
"$work/pairs" 200 20 -- "$agent" version -- "$work/trivial"
hyperfine -N --warmup 20 --runs 200 --export-json "$work/h.json" \
  "$agent version" "$work/trivial" >/dev/null
python3 - "$work/h.json" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))["results"]
a, t = r[0]["median"] * 1000, r[1]["median"] * 1000
print(f"hyperfine: median {a:.2f} ms against {t:.2f} ms, ratio {a / t:.2f}x")
PY
python3 - "$agent" <<'PY'
import re, subprocess, sys
out = subprocess.run(["readelf", "-r", "-W", sys.argv[1]], capture_output=True, text=True).stdout
offs = [int(l.split()[0], 16) for l in out.splitlines() if "R_X86_64_RELATIVE" in l]
print(f"relative relocations: {len(offs)} on {len({o >> 12 for o in offs})} pages")
PY
