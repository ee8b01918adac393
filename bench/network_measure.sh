#!/usr/bin/env bash
# Measures the station's network side on this PC, with the modem model of the device simulator
# kept searching for a network (so the 4G set-up waits for its registration): the share of one
# core that the network tasks take (the threads named "network-task", reset threads included)
# over a quiet period, the supervisor's resident memory, and the time from SIGTERM to the
# program's end during that registration wait, also as a multiple of the nmcli time limit (120 s).
# Runs the built program in a private mount namespace as bench/supervisor_measure.sh does.
# Usage (as root): bench/network_measure.sh [program] [quiet seconds]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
program=${1:-$root/build/release/dc_faxon}
quiet_s=${2:-60}

if [ -z "${DCF_MEASURE_IN_NAMESPACE:-}" ]; then
  export DCF_MEASURE_IN_NAMESPACE=1
  exec unshare --mount "$0" "$program" "$quiet_s"
fi

# shellcheck source=bench/station_namespace.sh
source "$root/bench/station_namespace.sh"

start_device_simulator comm_module mfrc522 modem
"$root/build/release/dcf_device_sim_ctl" --dir "$sim_dir" model modem set registration \
  '[{"creg": 2, "cereg": 2, "cgreg": 2}]' >/dev/null
export environment=emulator

now_ns() { date +%s%N; }
cpu_ns() {  # nanoseconds on a CPU of the process's threads named $2 (the scheduler's count)
  local sum=0 task
  for task in /proc/"$1"/task/*; do
    [ "$(cat "$task/comm" 2>/dev/null)" = "$2" ] || continue
    read -r run _ <"$task/schedstat" 2>/dev/null || continue
    sum=$((sum + run))
  done
  echo "$sum"
}

out="$home/ramdisk/stdout"
"$program" >"$out" 2>&1 &
pid=$!
until grep -q "Checking network registration" "$out"; do
  kill -0 "$pid" 2>/dev/null || { echo "the program ended early" >&2; cat "$out" >&2; exit 1; }
  sleep 0.2
done
t0=$(now_ns)
c0=$(cpu_ns "$pid" network-task)
sleep "$quiet_s"
c1=$(cpu_ns "$pid" network-task)
t1=$(now_ns)
share=$(awk -v c=$((c1 - c0)) -v ns=$((t1 - t0)) 'BEGIN {printf "%.4f", 100 * c / ns}')
rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status")
grep -q "Checking network registration" "$out"
t2=$(now_ns)
kill -TERM "$pid"
wait "$pid" && status=0 || status=$?
t3=$(now_ns)
ms=$(((t3 - t2) / 1000000))
echo "network tasks: $share % of one core over ${quiet_s} s; supervisor RSS $rss kB;" \
  "SIGTERM to exit during the registration wait $ms ms" \
  "($(awk -v ms="$ms" 'BEGIN {printf "%.4f", ms / 1000 / 120}') x the nmcli limit), status $status"
if [ -n "${DCF_MEASURE_KEEP:-}" ]; then
  cp "$out" "$DCF_MEASURE_KEEP"
fi
