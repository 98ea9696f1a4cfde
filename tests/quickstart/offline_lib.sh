# Shared by the scripts that follow the README on a machine without network; sourced.

# Runs the calling script again in a private network namespace (`unshare -n`, as root) whose
# only interface is loopback, unless it runs in one already ($1 names the variable that says
# so); the rest are the script's path and arguments.
enter_private_network() {
  local flag="$1"
  shift
  if [ "${!flag:-}" != 1 ]; then
    exec unshare -n env "$flag=1" bash "$@"
  fi
  ip link set lo up
}

# Waits until run.sh, started as $run_pid with its output in $1, prints the endpoint lines; a
# run.sh that ends first, or 90 s without them, fails with $2 before the reason.
wait_for_endpoint() {
  local out="$1" label="$2"
  for _ in $(seq 1 900); do
    grep -q '^zorv: use another terminal' "$out" 2>/dev/null && return 0
    kill -0 "$run_pid" 2>/dev/null || fail "${label}run.sh ended before it printed the endpoint"
    sleep 0.1
  done
  fail "${label}no endpoint within 90 s"
}
