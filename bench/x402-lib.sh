# Helpers of the x402 figure scripts; sourced, not run. A script sets work (its scratch
# folder) and adds the PIDs of what it starts to pids; cleanup stops them by PID.
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}

need() {  # tool...
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }
  done
}

# Waits for a JSON line in a file (a peer's ready line) and prints the named member.
ready() {  # file member
  for _ in $(seq 300); do
    if [[ -s $1 ]] && grep -q '^{' "$1"; then
      node -e 'const l=require("fs").readFileSync(process.argv[1],"utf8").split("\n").find(x=>x.startsWith("{"));console.log(JSON.parse(l)[process.argv[2]])' "$1" "$2"
      return
    fi
    sleep 0.1
  done
  echo "no ready line in $1: $(cat "$1")" >&2
  exit 1
}

# Private_Dirty and RSS of a process. A freshly linked executable's pages stay dirty in the page
# cache until they are written back, and count as its Private_Dirty: call settle on it first.
settle() {  # file...
  sync "$@"
}

memory() {  # pid label
  local pd rss
  pd=$(awk '/^Private_Dirty/ {print $2}' "/proc/$1/smaps_rollup")
  rss=$(awk '/^Rss/ {print $2}' "/proc/$1/smaps_rollup")
  printf '  %-34s Private_Dirty %6d KiB   RSS %6d KiB\n' "$2" "$pd" "$rss"
}
