# Sourced by the measurement scripts inside their private mount namespace: temporary file
# systems over /home and /var/run, the station's files laid out from resources/, and the two
# Redis servers on the station's sockets. Needs $root (the source tree); sets $home.
mount --make-rprivate /
mount -t tmpfs tmpfs /home
mount -t tmpfs tmpfs "$(realpath /var/run)"
home=/home/pi
mkdir -p "$home/ramdisk" "$home/logs" "$home/config" "$home/dc_faxon" \
  /var/run/redis/volatile /var/run/redis/persistent
cp "$root/resources/config_static.cfg" "$home/config/config_static.cfg"
install -m 0600 "$root/resources/installation.cfg" "$home/config/installation.cfg"
cp "$root/resources/VERSION" "$home/dc_faxon/VERSION"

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
