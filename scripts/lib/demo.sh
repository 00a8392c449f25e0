# The demo's pieces, shared by scripts/run and the package's test: the
# stand-in service with a generated sample account, and the export a machine
# without a display does. Source it; it defines functions and runs nothing.
#
# The caller stops the service on every way out (trap stop_demo_service EXIT).

demo_service_pid=""

# start_demo_service DEVSERVER LOG_DIR FILES DIRS
# Starts the stand-in service on a free loopback port with a sample account
# of FILES photos and videos in DIRS nested folders, its log in
# LOG_DIR/service.log, and points the program at it: exports PIXMORA_AUTH_URL,
# PIXMORA_API_URL and a client secret made for this run (passed in the
# environment, never on a command line). Sets demo_service_url.
start_demo_service() {
  local devserver=$1 dir=$2 files=$3 dirs=$4
  PIXMORA_CLIENT_SECRET=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
  export PIXMORA_CLIENT_SECRET
  "$devserver" --port 0 --files "$files" --dirs "$dirs" --depth 3 \
    --min-size 2KiB --max-size 1MiB --video-fraction 0.15 --plain \
    >"$dir/service.url" 2>"$dir/service.log" &
  demo_service_pid=$!
  demo_service_url=""
  for _ in $(seq 300); do
    demo_service_url=$(head -n 1 "$dir/service.url" 2>/dev/null || true)
    [ -n "$demo_service_url" ] && break
    kill -0 "$demo_service_pid" 2>/dev/null || { cat "$dir/service.log" >&2; return 1; }
    sleep 0.1
  done
  [ -n "$demo_service_url" ] || { echo "the stand-in service did not start; see $dir/service.log" >&2; return 1; }
  export PIXMORA_AUTH_URL=$demo_service_url PIXMORA_API_URL=$demo_service_url
}

stop_demo_service() {
  if [ -n "$demo_service_pid" ]; then
    kill "$demo_service_pid" 2>/dev/null || true
    wait "$demo_service_pid" 2>/dev/null || true
    demo_service_pid=""
  fi
}

# demo_export CLI DESTINATION
# What the demo does without a display: signs in with the scripted browser,
# shows the account and exports it into DESTINATION (which must exist).
demo_export() {
  local cli=$1 destination=$2
  BROWSER=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/demo-browser "$cli" login &&
    "$cli" status &&
    "$cli" export "$destination"
}
