#!/usr/bin/env bash
# Measures one whole charge of the built program with the simulated car on this PC: the car
# charges for 60 s at 400 V / 100 A after an idle spell of the connector. Reports the largest
# gap between the station's DC updates as the car saw them (as a fraction of the module's 500 ms
# watchdog), the station's energy over the car's, the charging process's resident memory during
# current demand and its CPU share while the connector is idle.
# Runs the program in a private mount namespace with temporary file systems over the station's
# fixed folders and its own two Redis servers, so the machine's folders are untouched.
# Usage (as root): bench/whole_charge_measure.sh [program] [charge seconds] [idle seconds]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
program=${1:-$root/build/release/dc_faxon}
charge_s=${2:-60}
idle_s=${3:-10}

if [ -z "${DCF_MEASURE_IN_NAMESPACE:-}" ]; then
  export DCF_MEASURE_IN_NAMESPACE=1
  exec unshare --mount "$0" "$program" "$charge_s" "$idle_s"
fi

# shellcheck source=bench/station_namespace.sh
source "$root/bench/station_namespace.sh"
volatile=/var/run/redis/volatile/redis-server.sock
persistent=/var/run/redis/persistent/redis-server.sock
redis-cli -s "$persistent" HSET registered_rfid:04a23b1c tag_id 04a23b1c tag_name Bench \
  reg_timestamp "2024-05-01 10:20:30" >/dev/null
redis-cli -s "$persistent" SET cfg:RFID.antenna_gain 4 >/dev/null

# The normal car, charging for the given time (its battery large enough not to fill up).
car=$home/ramdisk/car.json
cat >"$car" <<JSON
{"protocol": "ISO", "evcc_id": "0a0b0c0d0e0f", "session_id": "0102030405060708",
 "battery": {"capacity_wh": 100000, "voltage": 400, "initial_soc": 20, "target_soc": 90},
 "limits": {"max_voltage": 450, "max_current": 125, "max_power": 50000},
 "current_demand": 100, "energy_transfer_mode": 2, "plug_in_s": 0, "unplug_s": 1,
 "stop": {"at": "duration", "seconds": $charge_s},
 "cards": [{"uid": "04a23b1c", "phase": "authorization"}]}
JSON

sim_dir=/var/run/dc_faxon/devices
mkdir -p "$sim_dir"
DCF_SIM_CAR='' "$root/build/release/dcf_device_sim" --dir "$sim_dir" --model comm_module \
  --model mfrc522 >"$home/ramdisk/simulator.log" 2>&1 &
sim_pid=$!
trap 'kill -TERM "$sim_pid" 2>/dev/null || true' EXIT
ctl() { "$root/build/release/dcf_device_sim_ctl" --dir "$sim_dir" "$@"; }
for _ in $(seq 100); do
  ctl ping >/dev/null 2>&1 && break
  sleep 0.05
done
export DCF_SIM_DIR=$sim_dir
export PATH="$root/sim/bin:$PATH"
export DCF_SIM_STATE=/var/run/dc_faxon-sim
export environment=emulator

out=$home/ramdisk/stdout
"$program" >"$out" 2>&1 &
pid=$!
wait_for() {  # a line of the log, the program still running
  until grep -q "$1" "$out"; do
    if ! kill -0 "$pid" 2>/dev/null; then
      echo "the program ended early; its output:" >&2
      cat "$out" >&2
      exit 1
    fi
    sleep 0.05
  done
}
wait_for "\]\[Evse-0\]\[.*Switching to state TIdle"
evse_pid=$(grep -o "\[[0-9]*\]\[CRITICAL\]\[Evse-0\].*Running Evse process" "$out" | head -1 |
  sed 's/^\[\([0-9]*\)\].*/\1/')
cpu_ticks() { awk '{print $14 + $15}' "/proc/$evse_pid/stat"; }
rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$evse_pid/status"; }

# The idle connector's CPU share, then the charge.
sleep 1
ticks0=$(cpu_ticks)
t0=$(date +%s%N)
sleep "$idle_s"
ticks1=$(cpu_ticks)
t1=$(date +%s%N)
hz=$(getconf CLK_TCK)
idle_share=$(awk -v d=$((ticks1 - ticks0)) -v hz="$hz" -v ns=$((t1 - t0)) \
  'BEGIN {printf "%.4f", d / hz / (ns / 1e9)}')

ctl model comm_module car scenario "$car" >/dev/null
wait_for "\]\[Evse-0\]\[.*Switching to state T10"
sleep $((charge_s / 2))
rss=$(rss_kb)
until ctl model comm_module car summary | grep -q ended; do
  kill -0 "$pid" 2>/dev/null || { echo "the program ended early" >&2; exit 1; }
  sleep 0.5
done
summary=$(ctl model comm_module car summary | head -1)
wait_for "Restarting charge. Normal charge completed"
# The saved record is named by the session's id, which the module gives each session (the car's
# summary names it), not by the scenario's.
session_id=$(sed 's/.*"session_id": *"\([0-9a-f]*\)".*/\1/' <<<"$summary")
station_wh=$(redis-cli -s "$persistent" HGET "charge-0:$session_id" energy)
kill -TERM "$pid"
wait "$pid" && status=0 || status=$?

car_wh=$(sed 's/.*"energy_wh": *\([0-9.]*\).*/\1/' <<<"$summary")
gap_ms=$(sed 's/.*"largest_gap_ms": *\([0-9.]*\).*/\1/' <<<"$summary")
ended=$(sed 's/.*"ended": *"\([^"]*\)".*/\1/' <<<"$summary")
awk -v gap="$gap_ms" -v st="$station_wh" -v car="$car_wh" -v rss="$rss" -v idle="$idle_share" \
  -v ended="$ended" -v secs="$charge_s" -v status="$status" 'BEGIN {
    printf "charge of %d s (car ended: %s): largest DC update gap %.1f ms = %.3f of 500 ms; ", secs, ended, gap, gap / 500
    printf "energy station %.2f Wh / car %.2f Wh = %.4f; ", st, car, st / car
    printf "Evse-0 RSS during current demand %d kB; idle connector CPU %.2f %% of one core; ", rss, idle * 100
    printf "status %d\n", status
  }'
