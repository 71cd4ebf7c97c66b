#!/usr/bin/env bash
# check_package.sh BUILD_DIR SOURCE_DIR [EXPECTED_BINARY [BUILD_TYPE]]: runs cpack -G DEB on the
# build and checks the package's files, its dependencies and the desktop metadata validators.
# A build that is not optimised must be refused with a clear message and no package.
set -euo pipefail
build=$1 src=$2 expect_bin=${3:-} build_type=${4:-}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

if [[ ! $build_type =~ ^(Release|RelWithDebInfo|MinSizeRel)$ ]]; then
  if (cd "$build" && cpack -G DEB -B "$out/pkg" >"$out/cpack.log" 2>&1); then
    fail "cpack packed a '$build_type' build"
  fi
  grep -q "the package is made from an optimised build" "$out/cpack.log" ||
    { cat "$out/cpack.log" >&2; fail "cpack's refusal does not say why"; }
  ! ls "$out"/pkg/*.deb >/dev/null 2>&1 || fail "a .deb was left behind"
  echo "package refused for the '$build_type' build, as it should be"
  exit 0
fi

(cd "$build" && cpack -G DEB -B "$out/pkg" >"$out/cpack.log" 2>&1) || { cat "$out/cpack.log" >&2; fail "cpack"; }
deb=$(ls "$out"/pkg/norvo-pos-app_*_*.deb 2>/dev/null | head -n1)
[ -n "$deb" ] || fail "no .deb produced"

dpkg-deb -c "$deb" | awk '{print $NF}' | sed 's|^\./|/|' >"$out/files"
want=(
  /usr/share/applications/com.norvo.pos.app.desktop
  /usr/share/metainfo/com.norvo.pos.app.metainfo.xml
  /usr/lib/udev/rules.d/70-norvo-pos-printers.rules
  /usr/lib/systemd/user/norvo-pos.service
  /usr/share/wayland-sessions/norvo-pos-kiosk.desktop
  /usr/libexec/norvo-pos/kiosk-session
)
for size in 16 22 24 32 48 64 128 256 512; do
  want+=("/usr/share/icons/hicolor/${size}x${size}/apps/com.norvo.pos.app.png")
done
[ -n "$expect_bin" ] && want+=("/usr/bin/$expect_bin")
for f in "${want[@]}"; do
  grep -qxF "$f" "$out/files" || fail "$f missing from the package"
done

[ "$(dpkg-deb -f "$deb" Package)" = norvo-pos-app ] || fail "package name"
depends=$(dpkg-deb -f "$deb" Depends)
for dep in libwebkit2gtk-4.1-0 libgtk-3-0 libusb-1.0-0 libcurl4 libidn2-0 libpng16-16 \
           libjpeg62-turbo libgif7 libwebp7 libtiff6 libopenexr-3-1-30 libcups2; do
  [[ ", $depends," == *", $dep"[,\ ]* ]] || fail "Depends lacks $dep: $depends"
  dpkg-query -W "$dep" >/dev/null 2>&1 || fail "Depends names $dep, which is not a Debian package here"
done

# A print server is the admin's choice: suggested, never required.
[[ ", $depends," != *", cups"[,\ -]* ]] || fail "Depends names a print server: $depends"
[[ ", $(dpkg-deb -f "$deb" Suggests)," == *", cups"[,\ ]* ]] ||
  fail "Suggests lacks cups: $(dpkg-deb -f "$deb" Suggests)"

for needed in cage xwayland; do
  [[ ", $(dpkg-deb -f "$deb" Recommends)," == *", $needed"[,\ ]* ]] ||
    fail "Recommends lacks $needed: $(dpkg-deb -f "$deb" Recommends)"
done

dpkg-deb -x "$deb" "$out/root"
desktop-file-validate "$out/root/usr/share/applications/com.norvo.pos.app.desktop" ||
  fail "desktop-file-validate"
appstreamcli validate --no-net --pedantic "$out/root/usr/share/metainfo/com.norvo.pos.app.metainfo.xml" ||
  fail "appstreamcli validate"
grep -q 'version="'"$(dpkg-deb -f "$deb" Version)"'"' \
  "$out/root/usr/share/metainfo/com.norvo.pos.app.metainfo.xml" || fail "metainfo release version"

# The kiosk session and the user unit, checked by their own tools; any warning is a failure.
session="$out/root/usr/share/wayland-sessions/norvo-pos-kiosk.desktop"
desktop-file-validate "$session" || fail "desktop-file-validate (kiosk session)"
exec_path=$(sed -n 's/^Exec=//p' "$session")
[ -x "$out/root$exec_path" ] || fail "the kiosk session runs $exec_path, which the package lacks"
grep -qx 'TryExec=cage' "$session" || fail "the kiosk session is offered without cage"
sh -n "$out/root$exec_path" || fail "kiosk-session is not a valid shell script"
unit="$out/root/usr/lib/systemd/user/norvo-pos.service"
mkdir -m 700 "$out/run"
client=/bin/true
[ -n "$expect_bin" ] && client="$out/root/usr/bin/$expect_bin"
sed "s|^ExecStart=/usr/bin/norvo-pos\$|ExecStart=$client|" "$unit" >"$out/norvo-pos.service"
grep -q "^ExecStart=$client\$" "$out/norvo-pos.service" || fail "unit: ExecStart is not /usr/bin/norvo-pos"
verify=$(XDG_RUNTIME_DIR="$out/run" systemd-analyze verify --user "$out/norvo-pos.service" 2>&1) ||
  fail "systemd-analyze verify: $verify"
[ -z "$verify" ] || fail "systemd-analyze verify warns: $verify"
for key in Restart=on-failure StartLimitIntervalSec=300 StartLimitBurst=5; do
  grep -qx "$key" "$unit" || fail "unit lacks $key"
done

# Each icon is a PNG of its directory's size.
for size in 16 22 24 32 48 64 128 256 512; do
  png="$out/root/usr/share/icons/hicolor/${size}x${size}/apps/com.norvo.pos.app.png"
  dims=$(python3 -c 'import struct,sys; d=open(sys.argv[1],"rb").read(24); assert d[:8]==b"\x89PNG\r\n\x1a\n"; print("%dx%d" % struct.unpack(">II", d[16:24]))' "$png") ||
    fail "$png is not a PNG"
  [ "$dims" = "${size}x${size}" ] || fail "$png is $dims"
done

# The udev rule tags printer-class devices for the seat user, before 73-seat-late applies it.
rule=$(grep -v '^#' "$out/root/usr/lib/udev/rules.d/70-norvo-pos-printers.rules" | grep .)
[[ $rule == *'ENV{ID_USB_INTERFACES}=="*:07????:*"'* && $rule == *'TAG+="uaccess"'* ]] ||
  fail "udev rule: $rule"
[[ "70-norvo-pos-printers.rules" < "73-seat-late.rules" ]] || fail "rule sorts after 73-seat-late"
echo "package ok: $(basename "$deb"), $(wc -l <"$out/files") entries"
