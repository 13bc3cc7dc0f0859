# Shared helpers of the benchmark scripts (sourced).
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# Re-executes the calling script inside a private network namespace, so the
# panel can take port 3334 and nothing leaves loopback.
enter_netns() {
  if [ "${BENCH_IN_NETNS:-}" != 1 ]; then
    BENCH_IN_NETNS=1 exec "$root/tests/netns-run" "$0" "$@"
  fi
}

rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }

# wait_port PORT: until something accepts on 127.0.0.1:PORT (10 s at most).
wait_port() {
  for _ in $(seq 1 200); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "nothing listens on port $1" >&2
  return 1
}

# A project directory with the server binary copied in; prints its path.
make_project() {
  local dir
  dir=$(mktemp -d /tmp/bench-proj.XXXXXX)
  mkdir -p "$dir/bin" "$dir/webui/static" "$dir/data"
  cp "${WEBUI_SERVER_BIN:-$root/bin/webui-server}" "$dir/bin/webui-server"
  echo "$dir"
}

# start_panel DIR: starts the panel in DIR; sets PANEL_PID.
start_panel() {
  (cd "$1" && exec ./bin/webui-server >"$1/.out" 2>"$1/.err") &
  PANEL_PID=$!
  wait_port 3334
}
