# Sourced by tests that need a real systemd user manager for a plain user.
# user_manager_start WORK USER: starts `systemd --user` for USER with its runtime directory in
# WORK/run and its home in WORK/home, in a private mount namespace (so that the manager finds
# /run/systemd/system) and in a cgroup of its own under WORK's name. Sets user_manager_run,
# user_manager_home and user_manager_cgroup; returns 77 where no manager can run here.
# user_manager_stop: ends the manager and removes its cgroup. ctl ARGS...: systemctl --user.
# Needs root.

user_manager_start() {
  local work=$1
  user_manager_user=$2
  user_manager_run=$work/run
  user_manager_home=$work/home
  mkdir -p "$user_manager_home/.config/systemd/user" "$user_manager_run"
  chown -R "$user_manager_user" "$user_manager_home" "$user_manager_run"
  chmod 700 "$user_manager_run"
  [ -d /sys/fs/cgroup/unified ] || [ -f /sys/fs/cgroup/cgroup.controllers ] || return 77
  local cgroot=/sys/fs/cgroup/unified
  [ -d $cgroot ] || cgroot=/sys/fs/cgroup
  user_manager_cgroup=$cgroot/$(basename "$work")
  mkdir "$user_manager_cgroup" || return 77
  chown -R "$user_manager_user" "$user_manager_cgroup"
  user_manager_log=$work/manager.log
  unshare -m bash -c '
    mount -t tmpfs tmpfs /run/systemd && mkdir -p /run/systemd/system || exit 1
    echo $$ >"'"$user_manager_cgroup"'/cgroup.procs" || exit 1
    exec runuser -u '"$user_manager_user"' -- env HOME="'"$user_manager_home"'" \
      XDG_RUNTIME_DIR="'"$user_manager_run"'" /usr/lib/systemd/systemd --user --log-target=console
  ' >"$user_manager_log" 2>&1 &
  user_manager_pid=$!
  # (is-system-running says "offline" out here: only the manager's namespace looks booted.)
  local _
  for _ in $(seq 100); do ctl show-environment >/dev/null 2>&1 && return 0; sleep 0.1; done
  cat "$user_manager_log" >&2
  return 77
}

ctl() {
  runuser -u "$user_manager_user" -- env XDG_RUNTIME_DIR="$user_manager_run" systemctl --user "$@"
}

user_manager_stop() {
  [ -n "${user_manager_pid:-}" ] || return 0
  if [ -S "$user_manager_run/systemd/private" ]; then ctl exit >/dev/null 2>&1 || true; fi
  local _
  for _ in $(seq 20); do kill -0 "$user_manager_pid" 2>/dev/null || break; sleep 0.1; done
  kill "$user_manager_pid" 2>/dev/null || true
  wait "$user_manager_pid" 2>/dev/null || true
  sleep 0.3
  # Whatever the manager left in its cgroup goes with it, then the cgroups, deepest first.
  [ -f "$user_manager_cgroup/cgroup.kill" ] && echo 1 >"$user_manager_cgroup/cgroup.kill" 2>/dev/null
  sleep 0.2
  find "$user_manager_cgroup" -depth -type d -exec rmdir {} + 2>/dev/null || true
  user_manager_pid=
}

# wait_for SECONDS COMMAND...: polls every 0.1 s until COMMAND succeeds (then once more).
wait_for() {
  local limit=$1 _
  shift
  for _ in $(seq $((limit * 10))); do "$@" && return 0; sleep 0.1; done
  "$@"
}
