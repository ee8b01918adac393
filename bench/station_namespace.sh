# Sourced by the measurement scripts inside their private mount namespace: temporary file
# systems over /home and /var/run, the station's files laid out from resources/, the two Redis
# servers on the station's sockets and the board its start-up updates settled (DCF_SYSTEM_ROOT).
# Needs $root (the source tree) and dcf_board_settle built; sets $home.
mount --make-rprivate /
mount -t tmpfs tmpfs /home
mount -t tmpfs tmpfs "$(realpath /var/run)"
home=/home/pi
mkdir -p "$home/ramdisk" "$home/logs" "$home/config" /var/run/redis/volatile \
  /var/run/redis/persistent
cp "$root/resources/config_static.cfg" "$home/config/config_static.cfg"
install -m 0600 "$root/resources/installation.cfg" "$home/config/installation.cfg"
# The application folder as the board has it (a release folder and the link to it), with the
# start-up updates' files at both roots and the set-up pages' templates and static files, without
# which the station does not start.
"$root/scripts/lay-out-app" "$home" >/dev/null

start_redis() {
  local dir=/var/run/redis/$1
  shift
  redis-server --port 0 --unixsocket "$dir/redis-server.sock" --dir "$dir" --daemonize yes \
    --pidfile "$dir/redis.pid" --logfile "$dir/redis.log" --save "" "$@"
  for _ in $(seq 100); do
    redis-cli -s "$dir/redis-server.sock" ping >/dev/null 2>&1 && return 0
    sleep 0.05
  done
  echo "redis $dir did not start" >&2
  exit 1
}
start_redis volatile --appendonly no
start_redis persistent --appendonly yes

# The system root as the station's previous start leaves it (a fresh board on which the updates
# ran once, no reboot filed), in the stand-ins' state folder that the scripts then use.
export DCF_SYSTEM_ROOT=/home/board/system-root
"$root/sim/board/lay-out" "$DCF_SYSTEM_ROOT"
mkdir -p /var/run/dc_faxon-sim/units
echo enabled >/var/run/dc_faxon-sim/units/faxon.service.enabled
if ! environment=emulator PATH="$root/sim/bin:$PATH" DCF_SIM_STATE=/var/run/dc_faxon-sim \
  "$root/build/release/dcf_board_settle" >"$home/ramdisk/board.log" 2>&1; then
  echo "the board could not be settled; see $home/ramdisk/board.log:" >&2
  tail -n 20 "$home/ramdisk/board.log" >&2
  exit 1
fi

# Starts the device simulator in /var/run/dc_faxon/devices with the models named (for example
# comm_module mfrc522) and waits for its answer; sets $sim_dir and $sim_pid, exports DCF_SIM_DIR
# and the stand-ins of the system tools first on PATH, and stops the simulator on exit.
start_device_simulator() {
  sim_dir=/var/run/dc_faxon/devices
  mkdir -p "$sim_dir"
  local models=() model
  for model in "$@"; do
    models+=(--model "$model")
  done
  "$root/build/release/dcf_device_sim" --dir "$sim_dir" "${models[@]}" \
    >"$home/ramdisk/simulator.log" 2>&1 &
  sim_pid=$!
  trap 'kill -TERM "$sim_pid" 2>/dev/null || true' EXIT
  for _ in $(seq 100); do
    "$root/build/release/dcf_device_sim_ctl" --dir "$sim_dir" ping >/dev/null 2>&1 && break
    sleep 0.05
  done
  export DCF_SIM_DIR=$sim_dir
  export PATH="$root/sim/bin:$PATH"
  export DCF_SIM_STATE=/var/run/dc_faxon-sim
}
