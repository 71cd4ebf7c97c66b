#!/usr/bin/env bash
# user_unit_restart.sh UNIT_FILE: runs a real systemd user manager for a plain user and checks the
# client's unit: a client that crashes is started again, one that ends normally is not, and one
# that keeps crashing is given up after the start limit. The client is a stand-in script (the
# unit's ExecStart replaced by a drop-in), so no display is needed.
# Needs root (a private mount namespace, a delegated cgroup, runuser) and the user "norvo-test"
# (scripts/test creates it); exits 77 (skipped) when either is missing.
set -euo pipefail
unit=$1
user=norvo-test
skip() { echo "SKIPPED: $*"; exit 77; }
fail() { echo "FAIL: $*" >&2; exit 1; }
[ "$(id -u)" = 0 ] || skip "needs root to start a user manager here"
id "$user" >/dev/null 2>&1 || skip "no user $user (scripts/test creates it)"

work=$(mktemp -d /tmp/norvo-unit-XXXXXX)
# shellcheck source=../../support/user_manager.sh
. "$(dirname "$0")/../../support/user_manager.sh"
cleanup() {
  user_manager_stop
  rm -rf "$work"
}
trap cleanup EXIT
home=$work/home
mkdir -p "$home/.config/systemd/user/norvo-pos.service.d"

cp "$unit" "$home/.config/systemd/user/norvo-pos.service"
# The stand-in client: records each start, then does what $work/mode says.
cat >"$work/client" <<'SCRIPT'
#!/bin/sh
echo start >>"$WORK/starts"
mode=$(cat "$WORK/mode")
case $mode in
  crash-once) echo keep-running >"$WORK/mode"; kill -SEGV $$ ;;
  crash) kill -SEGV $$ ;;
  exit-ok) exit 0 ;;
  exit-*) exit "${mode#exit-}" ;;
  stop-143) trap 'exit 143' TERM; sleep 600 & wait ;;
  *) exec sleep 600 ;;
esac
SCRIPT
chmod 755 "$work/client"
cat >"$home/.config/systemd/user/norvo-pos.service.d/stand-in.conf" <<CONF
[Service]
Environment=WORK=$work
ExecStart=
ExecStart=$work/client
RestartSec=100ms
CONF
chown -R $user "$work"
user_manager_start "$work" $user || skip "no user manager can run in this container"

starts() { [ -f "$work/starts" ] && wc -l <"$work/starts" || echo 0; }
state() { ctl show -P ActiveState norvo-pos.service; }
is_state() { [ "$(state)" = "$1" ]; }
started_at_least() { [ "$(starts)" -ge "$1" ]; }
set_mode() { echo "$1" >"$work/mode"; chown $user "$work/mode"; }

# 1. A crash: started again, and then it stays up.
set_mode crash-once
ctl start --no-block norvo-pos.service
wait_for 20 started_at_least 2 || fail "the crashed client was not started again ($(starts) starts)"
wait_for 5 is_state active || fail "unit not active after the restart: $(state)"
sleep 1
[ "$(starts)" = 2 ] || fail "expected 2 starts, saw $(starts)"
echo "crashed client started again: ok"

# 2. A normal end (status 0): not started again.
ctl stop norvo-pos.service
: >"$work/starts"
set_mode exit-ok
ctl start --no-block norvo-pos.service
wait_for 10 is_state inactive || fail "unit did not end with the client: $(state)"
sleep 1
[ "$(starts)" = 1 ] || fail "a client that ended normally was started again ($(starts) starts)"
echo "normal end not restarted: ok"

# 3. Each end of the client and what the unit does with it: an orderly end (the exit through the
# page, SIGTERM, SIGINT, SIGHUP: 0, 143, 130, 129) leaves the unit inactive and is not restarted;
# the crash status (101) and any other error are restarted.
for case in "exit-0 inactive 1" "exit-143 inactive 1" "exit-130 inactive 1" "exit-129 inactive 1" \
            "exit-101 restarted 2" "exit-1 restarted 2"; do
  set -- $case
  ctl stop norvo-pos.service 2>/dev/null || true
  ctl reset-failed norvo-pos.service 2>/dev/null || true
  : >"$work/starts"
  set_mode "$1"
  ctl start --no-block norvo-pos.service
  if [ "$2" = inactive ]; then
    wait_for 10 is_state inactive || fail "$1: unit not inactive after the client ended: $(state)"
    sleep 1
    is_state inactive || fail "$1: unit $(state) a second after the client ended"
  else
    wait_for 10 started_at_least 2 || fail "$1: the client was not started again ($(starts) starts)"
  fi
  [ "$(starts)" -ge "$3" ] && { [ "$2" != inactive ] || [ "$(starts)" = 1 ]; } ||
    fail "$1: expected $3 starts, saw $(starts)"
  echo "$1: $2: ok"
done

# 4. systemctl stop: the client ends with 143 on the SIGTERM it is sent; the unit ends inactive
# (not failed) and is not started again.
ctl stop norvo-pos.service 2>/dev/null || true
ctl reset-failed norvo-pos.service 2>/dev/null || true
: >"$work/starts"
set_mode stop-143
ctl start norvo-pos.service
sleep 0.5
ctl stop norvo-pos.service
sleep 1
is_state inactive || fail "systemctl stop left the unit $(state)"
[ "$(ctl show -P Result norvo-pos.service)" = success ] ||
  fail "systemctl stop: result $(ctl show -P Result norvo-pos.service)"
[ "$(starts)" = 1 ] || fail "started again after systemctl stop ($(starts) starts)"
echo "systemctl stop: inactive: ok"

# 5. A client that always crashes: given up after the start limit (5 starts).
: >"$work/starts"
set_mode crash
ctl reset-failed norvo-pos.service 2>/dev/null || true
ctl start --no-block norvo-pos.service
wait_for 20 is_state failed || fail "a client that keeps crashing is restarted forever: $(state)"
[ "$(starts)" = 5 ] || fail "expected 5 starts before the limit, saw $(starts)"
sleep 2
[ "$(starts)" = 5 ] && is_state failed || fail "restarted after the start limit: $(starts) starts"
echo "start limit: ok"
