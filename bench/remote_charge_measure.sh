#!/usr/bin/env bash
# Measures one remotely started charge of the built program with the simulated car and the
# scripted central system on this PC. Reports:
# - the time from the central system's RemoteStartTransaction to the station's StartTransaction,
#   split by whose turn it was (from the module's trace: from a frame of the station to the car's
#   next notification the car is acting, otherwise the station), and the station's share; beside
#   it the car's own span from plug-in to energy transfer;
# - the outbound queue's sending rate after a backlog: the central system refuses the station for
#   a while during the charge (MeterValues every second pile up), then admits it again; the
#   queued calls' rate against the 2 messages per second of the pacing;
# - the central system's energy (meterStop - meterStart) over the car's own count.
# Runs the program in a private mount namespace with temporary file systems over the station's
# fixed folders and its own two Redis servers, so the machine's folders are untouched.
# Usage (as root): bench/remote_charge_measure.sh [program] [backlog seconds]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
program=${1:-$root/build/release/dc_faxon}
backlog_s=${2:-30}

if [ -z "${DCF_MEASURE_IN_NAMESPACE:-}" ]; then
  export DCF_MEASURE_IN_NAMESPACE=1
  exec unshare --mount "$0" "$program" "$backlog_s"
fi

# shellcheck source=bench/station_namespace.sh
source "$root/bench/station_namespace.sh"
persistent=/var/run/redis/persistent/redis-server.sock
redis-cli -s "$persistent" SET cfg:RFID.antenna_gain 4 >/dev/null

# The car: no card, a slow cable check, and a charge long enough for the backlog.
car=$home/ramdisk/car.json
charge_s=$((backlog_s + 60))
sed "s/\"seconds\": 75/\"seconds\": $charge_s/" "$root/sim/cars/remote_start.json" >"$car"

start_device_simulator comm_module mfrc522
ctl() { "$root/build/release/dcf_device_sim_ctl" --dir "$sim_dir" "$@"; }
ctl trace on >/dev/null
trace=$sim_dir/trace.log

central_dir=/var/run/dc_faxon/central_system
mkdir -p "$central_dir"
"$root/build/release/dcf_central_system" --dir "$central_dir" >"$home/ramdisk/central.log" 2>&1 &
central_pid=$!
trap 'kill -TERM "$sim_pid" "$central_pid" 2>/dev/null || true' EXIT
for _ in $(seq 100); do
  [ -s "$central_dir/port" ] && break
  sleep 0.05
done
cs() { "$root/build/release/dcf_central_system_ctl" --dir "$central_dir" "$@"; }
record=$central_dir/record.jsonl
redis-cli -s "$persistent" HSET OCPP:keys URL "ws://127.0.0.1:$(cat "$central_dir/port")/" \
  ID bench >/dev/null
redis-cli -s "$persistent" SET cfg:BASIC.ocpp 1 >/dev/null

export environment=emulator
out=$home/ramdisk/stdout
"$program" >"$out" 2>&1 &
pid=$!
alive() {
  kill -0 "$pid" 2>/dev/null && return 0
  echo "the program ended early; its output:" >&2
  tail -n 50 "$out" >&2
  exit 1
}
wait_for() {  # a pattern of the record, the program still running
  until grep -q "$1" "$record" 2>/dev/null; do
    alive
    sleep 0.1
  done
}
wait_for 'BootNotification'
until grep -q "\]\[Evse-0\]\[.*Switching to state TIdle" "$out"; do alive; sleep 0.1; done
cs call ChangeConfiguration '{"key": "MeterValueSampleInterval", "value": "1"}' >/dev/null

ctl model comm_module car scenario "$car" >/dev/null
wait_for '\\"connectorId\\":1,[^]]*\\"status\\":\\"Preparing\\"'
cs call RemoteStartTransaction '{"connectorId": 1, "idTag": "BENCH-0001",
  "chargingProfile": {"chargingProfileId": 11, "stackLevel": 0,
  "chargingProfilePurpose": "TxProfile", "chargingProfileKind": "Relative",
  "chargingSchedule": {"chargingRateUnit": "A",
  "chargingSchedulePeriod": [{"startPeriod": 0, "limit": 20, "numberPhases": 3}]}}}' >/dev/null
wait_for '\\"StartTransaction\\"'

# The backlog: the central system drops the station and refuses it for a while.
sleep 5
cs refuse 503 >/dev/null
cs drop >/dev/null
sleep "$backlog_s"
cs refuse 0 >/dev/null

until ctl model comm_module car summary | grep -q ended; do alive; sleep 0.5; done
summary=$(ctl model comm_module car summary | head -1)
wait_for '\\"StopTransaction\\"'
kill -TERM "$pid"
wait "$pid" && status=0 || status=$?

python3 - "$record" "$trace" "$summary" "$status" <<'PY'
import json, sys

record_path, trace_path, summary, status = sys.argv[1:]
lines = [json.loads(l) for l in open(record_path) if l.strip()]
frames = []
for line in lines:
    if line["event"] in ("in", "out"):
        frames.append((line["t"], line["event"], line["conn"], json.loads(line["text"])))

def first(direction, action):
    for t, event, conn, msg in frames:
        if event == direction and msg[0] == 2 and msg[2] == action:
            return t, msg[3]
    raise SystemExit(f"no {action} in the record")

t_remote, _ = first("out", "RemoteStartTransaction")
t_start, start = first("in", "StartTransaction")
_, stop = first("in", "StopTransaction")

trace = []
for text in open(trace_path, errors="replace"):
    parts = text.split()
    if len(parts) >= 4 and parts[1] in ("<", ">") and parts[2] == "27":
        trace.append((float(parts[0]), parts[1], int(parts[3], 16)))
# The car acts from a frame of the station to the car's next notification.
car_s = 0.0
waiting_since = None
for t, direction, sub in trace:
    if direction == ">":
        if waiting_since is None:
            waiting_since = t
    elif sub >= 0x80 and waiting_since is not None:
        lo, hi = max(waiting_since, t_remote), min(t, t_start)
        car_s += max(0.0, hi - lo)
        waiting_since = None
total = t_start - t_remote
notes = [(t, sub) for t, d, sub in trace if d == "<" and sub >= 0x80]
plug = notes[0][0] if notes else float("nan")
energy = next((t for t, sub in notes if sub == 0x89), float("nan"))  # the car's start request

# The calls of the connection that came back after the refusal: the backlog is the run of calls
# at its start that follow each other faster than the live samples (one a second) come.
conns = sorted({conn for _, _, conn, _ in frames})
back = conns[-1] if len(conns) > 1 else None
calls = [t for t, event, conn, msg in frames if conn == back and event == "in" and msg[0] == 2]
queued = calls[:1]
for t in calls[1:]:
    if t - queued[-1] >= 0.75:
        break
    queued.append(t)
rate = (len(queued) - 1) / (queued[-1] - queued[0]) if len(queued) > 1 else float("nan")

car = json.loads(summary)
central_wh = stop["meterStop"] - start["meterStart"]
print(f"RemoteStartTransaction to StartTransaction {total:.2f} s: car {car_s:.2f} s, "
      f"station {total - car_s:.2f} s (station's share {(total - car_s) / total:.3f}); "
      f"car's plug-in to energy transfer {energy - plug:.2f} s")
print(f"backlog of {len(queued)} calls after the refusal sent at {rate:.2f} messages/s = {rate / 2:.3f} of the 2 messages/s pacing")
print(f"energy central system {central_wh} Wh / car {car['energy_wh']:.2f} Wh = "
      f"{central_wh / car['energy_wh']:.4f}; car ended: {car['ended']}; status {status}")
PY
