#!/usr/bin/env bash
# till.sh MODE CLIENT [OUT]: the till as it runs in a shop, on this machine, in a network namespace
# of its own (the page on 127.0.0.1:8081 is this test's), as the plain user "norvo-test".
#
#   weston-gl, weston-pixman  the client alone under weston (headless, Mesa's software GL or its
#                             pixman renderer) on a 1280x720 output: the page covers the output.
#   session                   the kiosk session of the package, whole: a real systemd user manager
#                             with the package's unit (its ExecStart pointed at CLIENT), the
#                             session script, cage on its X11 backend in Xvfb with the pixman
#                             renderer. The page appears full screen; a crash brings it back;
#                             systemctl stop and exit_app end the session with the unit inactive;
#                             a client that keeps crashing is given up and the session ends.
#   soak MINUTES              the session with the demo page selling by itself for MINUTES; prints
#                             the session's memory every minute (docs/till.md).
#
# Screenshots and logs go to OUT (default: a temporary folder, removed on success). Lines starting
# with "[figures]" are the measurements of docs/till.md. Needs root; exits 77 (skipped) where a
# piece cannot run here.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
mode=$1
client=$(realpath "$2")
shift 2
minutes=0
if [ "$mode" = soak ]; then
  minutes=$1
  shift
fi
out=${1:-}
user=norvo-test
skip() {
  echo "SKIPPED: $*"
  exit 77
}
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
[ "$(id -u)" = 0 ] || skip "needs root (a network namespace, a user manager, runuser)"
id $user >/dev/null 2>&1 || skip "no user $user (scripts/test creates it)"
/usr/bin/python3 -c "import PIL" 2>/dev/null || skip "no python3-pil to read screenshots"
if [ -z "${NORVO_TILL_NETNS:-}" ]; then
  exec unshare -n env NORVO_TILL_NETNS=1 bash "$0" "$mode" "$client" \
    $([ "$mode" = soak ] && echo "$minutes") ${out:+"$out"}
fi
ip link set lo up

work=$(mktemp -d /tmp/norvo-till-XXXXXX)
chmod 755 "$work"
keep=${out:-}
[ -n "$out" ] || out=$work/out
mkdir -p "$out" "$work/bin" "$work/page" "$work/client-tmp"
cp "$client" "$work/bin/norvo-pos"
cp "$root/packaging/linux/kiosk-session" "$work/bin/kiosk-session"
cp "$here/page/index.html" "$work/page/index.html"
chown -R $user "$work" "$out"

# shellcheck source=../../support/user_manager.sh
. "$root/tests/support/user_manager.sh"

started=()  # PIDs this script started, ended in reverse order
descendants() {  # descendants PID: PID and every process below it
  ps -e -o pid=,ppid= | awk -v root="$1" '
    { parent[$1] = $2 }
    END {
      out[root] = 1; printf "%s", root
      do { more = 0
        for (p in parent) if (!(p in out) && (parent[p] in out)) { out[p] = 1; printf " %s", p; more = 1 }
      } while (more)
      print ""
    }'
}
end_tree() {  # end_tree PID: SIGTERM to PID and every process below it, then SIGKILL
  local pids
  pids=$(descendants "$1")
  # shellcheck disable=SC2086
  kill $pids 2>/dev/null || true
  sleep 0.5
  # shellcheck disable=SC2086
  kill -KILL $pids 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}
cleanup() {
  local status=$?
  local i
  for ((i = ${#started[@]} - 1; i >= 0; i--)); do end_tree "${started[$i]}"; done
  user_manager_stop
  if [ $status != 0 ] || [ -n "$keep" ]; then
    cp "$work"/*.log "$work"/*.jsonl "$work"/client-tmp/*.log "$out"/ 2>/dev/null || true
    [ -n "$keep" ] || { mv "$out" "$work.out" && out=$work.out; }
    echo "logs and screenshots: $out"
  fi
  rm -rf "$work"
}
trap cleanup EXIT

now_ms() { date +%s%3N; }
as_user() { runuser -u $user -- env -i PATH="$work/bin:/usr/bin:/bin" HOME="$work/home" "$@"; }
pss_kib() {  # pss_kib PID...: the summed PSS of the processes (KiB)
  local sum=0 p v
  for p in "$@"; do
    v=$(awk '/^Pss:/ {print $2}' "/proc/$p/smaps_rollup" 2>/dev/null || true)
    sum=$((sum + ${v:-0}))
  done
  echo $sum
}

# The page server of the development address, with a record of what the page says.
start_page_server() {  # start_page_server ROOT [serve.py options]
  local page_root=$1
  shift
  python3 "$root/tools/demo/serve.py" --port 8081 --bind 127.0.0.1 --root "$page_root" \
    --record "$work/page.jsonl" "$@" >"$work/page-server.log" 2>&1 &
  started+=($!)
  wait_for 10 bash -c 'exec 3<>/dev/tcp/127.0.0.1/8081' 2>/dev/null || fail "the page server did not start"
}
readies() { grep -c '"event": *"ready"' "$work/page.jsonl" 2>/dev/null || echo 0; }
loaded() { [ "$(readies)" -ge "$1" ]; }  # loaded N: the page has said it is ready N times

shots=0
shot_ok() {  # shot_ok COMMAND...: takes a screenshot with COMMAND (writes $work/shot.png), checks it
  shots=$((shots + 1))
  rm -f "$work/shot.png"
  "$@" >/dev/null 2>&1 || return 1
  [ -s "$work/shot.png" ] || return 1
  cp "$work/shot.png" "$out/last.png"
  /usr/bin/python3 "$here/shot.py" "$work/shot.png" >"$work/shot.txt" 2>&1
}

# ---- the client alone under weston ----
weston_shot() {
  (cd "$work" && as_user XDG_RUNTIME_DIR="$work/run" WAYLAND_DISPLAY=wayland-till timeout 10 \
    weston-screenshooter && f=$(ls -t wayland-screenshot-*.png | head -1) && mv "$f" shot.png)
}
run_weston() {
  local renderer=$1
  command -v weston >/dev/null || skip "no weston"
  mkdir -p "$work/run" "$work/home"
  chmod 700 "$work/run"
  chown $user "$work/run" "$work/home"
  start_page_server "$work/page"
  as_user XDG_RUNTIME_DIR="$work/run" weston --backend=headless-backend.so "$renderer" --debug \
    --socket=wayland-till --width=1280 --height=720 --idle-time=0 >"$work/weston.log" 2>&1 &
  started+=($!)
  wait_for 10 test -S "$work/run/wayland-till" || fail "weston did not start: $(cat "$work/weston.log")"
  as_user XDG_RUNTIME_DIR="$work/run" WAYLAND_DISPLAY=wayland-till GDK_BACKEND=wayland \
    TMPDIR="$work/client-tmp" norvo-pos >"$work/client.log" 2>&1 &
  started+=($!)
  wait_for 30 loaded 1 || fail "the page did not load under weston"
  # The splash closes and the main window is shown 2.5 s after the start.
  wait_for 20 shot_ok weston_shot || fail "weston $renderer: the page does not cover the output: $(cat "$work/shot.txt" 2>/dev/null)"
  echo "weston $renderer: $(cat "$work/shot.txt")"
}

# ---- the kiosk session ----
cage_socket() { ls "$user_manager_run" 2>/dev/null | grep -m1 '^wayland-[0-9]*$'; }
cage_shot() {
  local socket
  socket=$(cage_socket) || return 1
  as_user XDG_RUNTIME_DIR="$user_manager_run" WAYLAND_DISPLAY="$socket" timeout 10 grim "$work/shot.png"
}
main_pid() { ctl show -P MainPID norvo-pos.service; }
unit_state() { echo "$(ctl show -P ActiveState norvo-pos.service)/$(ctl show -P Result norvo-pos.service)"; }
unit_report() {  # what the unit saw last, for failure messages
  echo "$(unit_state), $(ctl show -P NRestarts norvo-pos.service) restarts, last exit $(ctl show -P ExecMainCode norvo-pos.service)/$(ctl show -P ExecMainStatus norvo-pos.service)"
}

start_session_stack() {
  command -v cage >/dev/null || skip "no cage"
  command -v grim >/dev/null || skip "no grim"
  command -v Xvfb >/dev/null || skip "no Xvfb"
  user_manager_start "$work" $user || skip "no user manager can run here"
  local units=$user_manager_home/.config/systemd/user
  mkdir -p "$units/norvo-pos.service.d"
  cp "$root/packaging/linux/norvo-pos.service" "$units/"
  cat >"$units/norvo-pos.service.d/till-test.conf" <<CONF
[Service]
ExecStart=
ExecStart=$work/bin/norvo-pos
Environment=TMPDIR=$work/client-tmp
StandardOutput=append:$work/client.log
StandardError=append:$work/client.log
CONF
  chown -R $user "$user_manager_home"
  ctl daemon-reload
  # The till's screen: an X server for cage's X11 backend (1024x768 output: not the window's
  # configured size).
  as_user Xvfb -displayfd 1 -screen 0 1280x800x24 -nolisten tcp >"$work/display" 2>"$work/xvfb.log" &
  started+=($!)
  wait_for 10 test -s "$work/display" || fail "Xvfb did not start"
  display=:$(head -1 "$work/display")
}
session_pid=
start_session() {
  rm -f "$work/page/command.txt"
  t_session=$(now_ms)
  as_user XDG_RUNTIME_DIR="$user_manager_run" DISPLAY="$display" WLR_BACKENDS=x11 \
    WLR_RENDERER=pixman WLR_LIBINPUT_NO_DEVICES=1 XDG_SESSION_TYPE=wayland \
    kiosk-session >>"$work/session.log" 2>&1 &
  session_pid=$!
  started+=($session_pid)
}
session_ended() { ! kill -0 "$session_pid" 2>/dev/null; }
page_on_screen() {  # page_on_screen READIES: the page has loaded READIES times and is seen
  loaded "$1" && shot_ok cage_shot
}

run_session() {
  start_session_stack
  start_page_server "$work/page"

  # 1. The session starts: the POS page, full screen.
  start_session
  wait_for 60 page_on_screen 1 || fail "the page is not on screen, full screen: $(cat "$work/shot.txt" 2>/dev/null)"
  local t_page
  t_page=$(now_ms)
  echo "session start: $(cat "$work/shot.txt")"
  echo "[figures] session start to page on screen: $((t_page - t_session)) ms"
  local cage_pss client_pss
  cage_pss=$(pss_kib $(descendants "$session_pid"))
  client_pss=$(pss_kib $(descendants "$(main_pid)"))
  echo "[figures] session PSS with the page shown: $(((cage_pss + client_pss) / 1024)) MiB (session and cage $((cage_pss / 1024)) MiB, client and its web processes $((client_pss / 1024)) MiB)"

  # 2. A crash: the unit starts the client again and the page comes back.
  local pid
  pid=$(main_pid)
  local t_crash
  t_crash=$(now_ms)
  kill -SEGV "$pid"
  wait_for 30 page_on_screen 2 || fail "the page did not come back after a crash: $(unit_report)"
  local t_back
  t_back=$(now_ms)
  [ "$(main_pid)" != "$pid" ] || fail "the same client after a crash?"
  echo "after a crash: $(cat "$work/shot.txt")"
  echo "[figures] crash to page on screen again: $((t_back - t_crash)) ms"

  # 3. systemctl stop (SIGTERM, 143): the unit ends inactive, not failed, and so does the session.
  ctl stop norvo-pos.service
  wait_for 10 session_ended || fail "the session goes on after systemctl stop"
  [ "$(unit_state)" = inactive/success ] || fail "systemctl stop left the unit $(unit_state)"
  echo "systemctl stop: unit $(unit_state), session ended: ok"

  # 4. exit_app from the page: the same.
  start_session
  wait_for 60 page_on_screen 3 || fail "the page is not on screen in the second session"
  echo exit >"$work/page/command.txt"
  wait_for 15 session_ended || fail "the session goes on after exit_app"
  [ "$(unit_state)" = inactive/success ] || fail "exit_app left the unit $(unit_state)"
  echo "exit_app: unit $(unit_state), session ended: ok"

  # 5. A client that keeps crashing: given up at the start limit, and the session ends.
  start_session
  local crashes=0 last=0
  crashed_out() {
    local now
    now=$(main_pid)
    if [ "$now" != 0 ] && [ "$now" != "$last" ] && kill -SEGV "$now" 2>/dev/null; then
      crashes=$((crashes + 1))
      last=$now
    fi
    [ "$(ctl show -P ActiveState norvo-pos.service)" = failed ]
  }
  wait_for 90 crashed_out || fail "a client that keeps crashing is not given up: $(unit_state), $crashes crashes"
  wait_for 10 session_ended || fail "the session goes on after the client was given up"
  [ "$crashes" = "$(ctl show -P StartLimitBurst norvo-pos.service)" ] ||
    fail "$crashes crashes before the unit was given up"
  echo "a client that keeps crashing: given up after $crashes starts ($(unit_state)), session ended: ok"
}

run_soak() {
  start_session_stack
  local printer_port=9100
  "$(dirname "$client")/norvo-virtual-printer" --listen 127.0.0.1:$printer_port --out "$work/receipts" \
    >"$work/printer.log" 2>&1 &
  started+=($!)
  start_page_server "$root/tools/demo" --soak-sales 100000000 --soak-seconds $((minutes * 60 + 120)) \
    --printer-port $printer_port --record-max-entries 10000000 --record-max-bytes $((1 << 30))
  start_session
  printed() { ls "$work/receipts" 2>/dev/null | grep -q '^job-.*\.bin$'; }
  wait_for 60 printed || fail "nothing printed a minute after the session started"
  local start=$SECONDS next=0 cage_pss client_pss sales
  while :; do
    kill -0 "$session_pid" 2>/dev/null || fail "the session ended during the soak"
    cage_pss=$(pss_kib $(descendants "$session_pid"))
    client_pss=$(pss_kib $(descendants "$(main_pid)"))
    sales=$(ls "$work/receipts" 2>/dev/null | grep -c '^job-.*\.bin$' || true)
    echo "[figures] minute $(((SECONDS - start) / 60)): $sales printer jobs, session PSS $(((cage_pss + client_pss) / 1024)) MiB (session and cage $((cage_pss / 1024)) MiB, client tree $((client_pss / 1024)) MiB), restarts $(ctl show -P NRestarts norvo-pos.service)"
    next=$((next + 60))
    [ $next -le $((minutes * 60)) ] || break
    sleep $((start + next - SECONDS > 0 ? start + next - SECONDS : 0))
  done
}

case $mode in
  weston-gl) run_weston --use-gl ;;
  weston-pixman) run_weston --use-pixman ;;
  session) run_session ;;
  soak) run_soak ;;
  *) fail "unknown mode $mode" ;;
esac
echo "till $mode: ok"
