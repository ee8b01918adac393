#!/usr/bin/env bash
# Measures the supervisor on this PC: time from start until all its children run, time from start
# until each connector's charging process is idle, time from SIGTERM until the program has ended,
# and the resident memory of each process (the charging processes named by connector).
# Runs the built program in a private mount namespace with temporary file systems over the
# station's fixed folders and its own two Redis servers, so the machine's folders are untouched.
# Usage (as root): bench/supervisor_measure.sh [program] [expected children] [runs]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
program=${1:-$root/build/release/dc_faxon}
children=${2:-3}
runs=${3:-5}

if [ -z "${DCF_MEASURE_IN_NAMESPACE:-}" ]; then
  export DCF_MEASURE_IN_NAMESPACE=1
  exec unshare --mount "$0" "$program" "$children" "$runs"
fi

# shellcheck source=bench/station_namespace.sh
source "$root/bench/station_namespace.sh"

# The device simulator with the communication module and the card reader, as scripts/run has it
# (a PIB file in the home folder, the module delivered holding its block); the stand-ins of the
# system tools first on PATH.
"$root/build/release/dcf_comm_module_files" pib "$home/station.pib" --region1 5a --region2 a5 \
  >/dev/null
start_device_simulator "comm_module:pib_file=$home/station.pib" mfrc522
n_conns=$(awk -F' *= *' '$1 == "n_connectors" {print $2}' "$home/config/config_static.cfg")
# DCF_MEASURE_OCPP=1: OCPP on, with the scripted central system on a free loopback port (the
# station registers there before the idle window; give DCF_MEASURE_SETTLE=35 to include the
# first smart-charging pass, 30 s after the start). Otherwise BASIC ocpp stays off.
central_pid=
if [ "${DCF_MEASURE_OCPP:-0}" = 1 ]; then
  central_dir=/var/run/dc_faxon/central_system
  mkdir -p "$central_dir"
  "$root/build/release/dcf_central_system" --dir "$central_dir" >"$central_dir/log" 2>&1 &
  central_pid=$!
  for _ in $(seq 100); do
    [ -s "$central_dir/port" ] && break
    sleep 0.05
  done
  persistent_sock=/var/run/redis/persistent/redis-server.sock
  redis-cli -s "$persistent_sock" HSET OCPP:keys URL "ws://127.0.0.1:$(cat "$central_dir/port")/" \
    ID measure >/dev/null
  redis-cli -s "$persistent_sock" SET cfg:BASIC.ocpp 1 >/dev/null
fi

now_ns() { date +%s%N; }
child_pids() { cat "/proc/$1/task/$1/children" 2>/dev/null || true; }
rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status" 2>/dev/null || echo "?"; }

export environment=emulator
for run in $(seq "$runs"); do
  t0=$(now_ns)
  "$program" >"$home/ramdisk/stdout.$run" 2>&1 &
  pid=$!
  while [ "$(child_pids "$pid" | wc -w)" -lt "$children" ]; do
    if ! kill -0 "$pid" 2>/dev/null; then
      echo "the program ended early; its output:" >&2
      cat "$home/ramdisk/stdout.$run" >&2
      exit 1
    fi
    sleep 0.002
  done
  t1=$(now_ns)
  line="run $run: children started after $(((t1 - t0) / 1000000)) ms"
  # The start-up updates' own time, as the updater logs it.
  line+=" ($(grep -o 'All updates applied ([0-9.]*s.)' "$home/ramdisk/stdout.$run" | head -1))"
  # Each connector's charging process: from the start to its first state, TIdle.
  for conn in $(seq 0 $((n_conns - 1))); do
    until grep -q "\]\[Evse-$conn\]\[.*Switching to state TIdle" "$home/ramdisk/stdout.$run"; do
      if ! kill -0 "$pid" 2>/dev/null; then
        echo "the program ended early; its output:" >&2
        cat "$home/ramdisk/stdout.$run" >&2
        exit 1
      fi
      sleep 0.002
    done
    line+=", Evse-$conn idle after $((($(now_ns) - t0) / 1000000)) ms"
  done
  line+=" (PIB regions written: $(grep -c 'Updating PIB' "$home/ramdisk/stdout.$run" || true))"
  sleep "${DCF_MEASURE_SETTLE:-1}"  # let the children settle before their memory is read
  # CPU share of one core while idle, over 5 s: the station's processes and the device simulator.
  cpu_ticks() {
    local p total=0
    for p in "$@"; do
      total=$((total + $(awk '{print $14 + $15}' "/proc/$p/stat" 2>/dev/null || echo 0)))
    done
    echo "$total"
  }
  station_pids() { echo "$pid" $(child_pids "$pid"); }
  station_before=$(cpu_ticks $(station_pids)) sim_before=$(cpu_ticks "$sim_pid")
  supervisor_before=$(cpu_ticks "$pid") idle_t0=$(now_ns)
  sleep 5
  hz=$(getconf CLK_TCK) idle_ns=$(($(now_ns) - idle_t0))
  line+="; idle CPU station $(awk -v t=$(($(cpu_ticks $(station_pids)) - station_before)) \
    -v hz="$hz" -v ns="$idle_ns" 'BEGIN {printf "%.2f", 100 * t / hz / (ns / 1e9)}') %"
  line+=" (supervisor alone $(awk -v t=$(($(cpu_ticks "$pid") - supervisor_before)) -v hz="$hz" \
    -v ns="$idle_ns" 'BEGIN {printf "%.2f", 100 * t / hz / (ns / 1e9)}') %)"
  line+=", simulator $(awk -v t=$(($(cpu_ticks "$sim_pid") - sim_before)) -v hz="$hz" \
    -v ns="$idle_ns" 'BEGIN {printf "%.2f", 100 * t / hz / (ns / 1e9)}') % of a core"
  if [ -n "$central_pid" ]; then
    line+="; central system's record: $(grep -c 'BootNotification' \
      "$central_dir/record.jsonl" || true) BootNotification requests"
  fi
  line+="; RSS supervisor $(rss_kb "$pid") kB"
  for child in $(child_pids "$pid"); do
    name=$(grep -o "\[$child\]\[CRITICAL\]\[[^]]*\].*Running [A-Za-z]* process" \
      "$home/ramdisk/stdout.$run" | head -1 | sed 's/^[^]]*\]\[CRITICAL\]\[\([^]]*\)\].*/\1/' ||
      true)
    line+=", ${name:-child $child} $(rss_kb "$child") kB"
  done
  t2=$(now_ns)
  kill -TERM "$pid"
  wait "$pid" && status=0 || status=$?
  t3=$(now_ns)
  echo "$line; SIGTERM to exit $(((t3 - t2) / 1000000)) ms, status $status"
done
if [ -n "$central_pid" ]; then
  kill -TERM "$central_pid" 2>/dev/null || true
  wait "$central_pid" 2>/dev/null || true
fi
