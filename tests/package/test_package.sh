#!/usr/bin/env bash
# The Debian package, checked as an administrator would meet it:
#   1. build it with CPack from BUILD_DIR (the daemon and the tool built);
#   2. its fields, maintainer scripts and file list (tests/package/contents.txt);
#   3. lintian: no errors (warnings and notes are printed);
#   4. dpkg -i on this machine: files, state directories, the enabled unit,
#      systemd-analyze verify, the tool and the packaged daemon's directories;
#   5. dpkg -r: the package's files go, the daemon's state stays;
#   6. dpkg --purge: nothing of the package is left anywhere.
# Needs root. Where systemd runs as PID 1 the maintainer scripts would start
# the service for real, so steps 4-6 are left out there (with a notice).
#
#   tests/package/test_package.sh BUILD_DIR
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?usage: test_package.sh BUILD_DIR}" && pwd)
unit=/lib/systemd/system/vexlord.service
wants=/etc/systemd/system/multi-user.target.wants/vexlord.service
boot_unit=/lib/systemd/system/vexlord-boot.service
boot_wants=/etc/systemd/system/sysinit.target.wants/vexlord-boot.service
passed=0 failed=0

ok() { passed=$((passed + 1)); echo "ok: $*"; }
fail() { failed=$((failed + 1)); echo "FAIL: $*"; }
check() {  # check DESCRIPTION COMMAND...
  local what=$1; shift
  if "$@"; then ok "$what"; else fail "$what"; fi
}
finish() {
  echo "$passed passed, $failed failed"
  [ "$failed" -eq 0 ]
  exit
}

if [ "$(id -u)" -ne 0 ]; then echo "skipped: needs root"; exit 77; fi
for tool in cpack dpkg-deb lintian systemd-analyze; do
  command -v "$tool" >/dev/null || { fail "$tool is missing (scripts/setup installs it)"; finish; }
done

# 1. Build.
cmake --build "$build" --target vexlord vexlord-boot tarnwick-vexlor packaging_files -j2 >/dev/null ||
  { fail "building the installed targets"; finish; }
rm -f "$build"/package/vexlord_*.deb
(cd "$build" && cpack -G DEB >"$build/cpack.log" 2>&1) || { cat "$build/cpack.log"; fail "cpack"; finish; }
deb=$(ls "$build"/package/vexlord_*.deb 2>/dev/null | head -n 1)
[ -n "$deb" ] || { fail "cpack made no package"; finish; }
ok "package built: $(basename "$deb")"

# 2. Fields, maintainer scripts, contents.
field() { dpkg-deb -f "$deb" "$1"; }
check "Package, Architecture" test "$(field Package) $(field Architecture)" = "vexlord $(dpkg --print-architecture)"
check "Version is a release (no devel build)" bash -c '[[ $1 =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]]' _ "$(field Version)"
depends=$(field Depends)
echo "Depends: $depends"
for lib in libc6 libcurl4 libssl3 libstdc++6 libarchive13 libyaml-cpp0.7 libre2-9 libjemalloc2; do
  check "Depends names $lib (computed from the binaries)" grep -q "\b$lib\b" <<<"$depends"
done
control=$(mktemp -d)
dpkg-deb -e "$deb" "$control"
check "maintainer scripts postinst, prerm, postrm and no conffiles" \
  test "$(cd "$control" && ls | grep -v -e '^control$' -e '^md5sums$' | sort | paste -sd' ')" = "postinst postrm prerm"
for s in postinst prerm postrm; do
  check "$s is a valid shell script" sh -n "$control/$s"
done
check "postinst enables the unit through deb-systemd-helper" grep -q "deb-systemd-helper enable vexlord.service" "$control/postinst"
check "postinst enables the boot unit through deb-systemd-helper" \
  grep -q "deb-systemd-helper enable vexlord-boot.service" "$control/postinst"
rm -rf "$control"
actual=$(dpkg-deb --contents "$deb" | awk '{print $1, $2, $6}')
if diff -u "$here/contents.txt" - <<<"$actual"; then ok "dpkg-deb --contents matches contents.txt"; else
  fail "dpkg-deb --contents differs from tests/package/contents.txt (above)"; fi

# 3. lintian.
lintian_out=$(lintian --pedantic -I "$deb" 2>&1)
lintian_rc=$?
echo "$lintian_out" | grep -v "running with root privileges"
check "lintian ran" test "$lintian_rc" -eq 0 -o "$lintian_rc" -eq 2 -o "$lintian_rc" -eq 1
check "lintian: no errors" bash -c '! grep -q "^E: " <<<"$1"' _ "$lintian_out"

# 4-6. Install, remove, purge.
if [ -d /run/systemd/system ]; then
  echo "NOTICE: systemd runs here; dpkg -i would start vexlord.service for real: install steps left out"
  finish
fi
if dpkg-query -W -f='${db:Status-Status}' vexlord 2>/dev/null | grep -qv '^not-installed$'; then
  fail "a vexlord package is already on this machine; remove it first (dpkg --purge vexlord)"
  finish
fi
purge_on_exit() { dpkg --purge vexlord >/dev/null 2>&1 || true; }
trap purge_on_exit EXIT
files=$(awk '$1 !~ /^d/ {sub(/^\./, "", $3); print $3}' "$here/contents.txt")

check "dpkg -i" dpkg -i "$deb"
check "installed state" test "$(dpkg-query -W -f='${db:Status-Status}' vexlord)" = installed
for f in $files; do check "installed: $f" test -f "$f"; done
check "/var/lib/vexlord/data is 0755, common 0700" \
  test "$(stat -c '%a %U' /var/lib/vexlord/data /var/lib/vexlord/common | paste -sd' ')" = "755 root 700 root"
check "unit enabled (wanted by multi-user.target)" test "$(readlink "$wants")" = "$unit"
check "boot unit enabled (wanted by sysinit.target)" test "$(readlink "$boot_wants")" = "$boot_unit"
verify_out=$(systemd-analyze verify "$unit" "$boot_unit" 2>&1)
check "systemd-analyze verify $unit $boot_unit" test -z "$verify_out"
[ -z "$verify_out" ] || echo "$verify_out"
for line in "Type=oneshot" "DefaultDependencies=no" "Before=network-pre.target sysinit.target vexlord.service" \
            "Wants=network-pre.target" "PrivateNetwork=yes" "CapabilityBoundingSet=CAP_SYS_MODULE" \
            "ExecStart=/usr/libexec/vexlord/vexlord-boot"; do
  check "boot unit: $line" grep -qx "$line" "$boot_unit"
done
systemd-analyze security --offline=yes "$boot_unit" 2>&1 | tail -n 1
for line in "Type=notify" "Restart=on-failure" "SyslogLevelPrefix=yes" "NotifyAccess=main" \
            "ExecStart=/usr/sbin/vexlord" \
            "Environment=PLIX_DATA=/var/lib/vexlord/data PLIX_COMMON=/var/lib/vexlord/common"; do
  check "unit: $line" grep -qx "$line" "$unit"
done
systemd-analyze security --offline=yes "$unit" 2>&1 | tail -n 1
check "man vexlord(8) and tarnwick-vexlor(1) render" \
  bash -c 'for p in /usr/share/man/man8/vexlord.8.gz /usr/share/man/man1/tarnwick-vexlor.1.gz; do
             out=$(MANWIDTH=80 man -l "$p" 2>&1 >/dev/null); [ -z "$out" ] || { echo "$out"; exit 1; }; done'
check "bash completion completes the commands" \
  bash -c 'source /usr/share/bash-completion/bash_completion 2>/dev/null
           source /usr/share/bash-completion/completions/tarnwick-vexlor
           COMP_WORDS=(tarnwick-vexlor con); COMP_CWORD=1; COMP_LINE="tarnwick-vexlor con"; COMP_POINT=${#COMP_LINE}
           _tarnwick_vexlor tarnwick-vexlor con tarnwick-vexlor; [ "${COMPREPLY[*]}" = config ]'
check "tarnwick-vexlor --version" test "$(/usr/bin/tarnwick-vexlor --version)" = "tarnwick-vexlor v$(field Version)"
# The packaged tool looks where the unit puts the daemon's sockets.
tool_err=$(env -u PLIX_DATA /usr/bin/tarnwick-vexlor status 2>&1)
tool_rc=$?
check "tarnwick-vexlor without PLIX_DATA looks in /var/lib/vexlord/data" test "$tool_rc:$tool_err" = \
  "3:cannot connect to vexlord at /var/lib/vexlord/data/vexlord.sock: is the daemon running?"
# The packaged daemon never falls back to $TMPDIR.
daemon_err=$(env -u PLIX_DATA -u PLIX_COMMON TMPDIR=/tmp timeout 10 /usr/sbin/vexlord 2>&1)
daemon_rc=$?
check "vexlord without PLIX_COMMON refuses to start (no TMPDIR fallback)" test "$daemon_rc:$daemon_err" = \
  "2:cannot set up working directory, either build with ldflags or provide PLIX_COMMON environment variable"

# What the daemon leaves in its state directories stays until purge.
echo token >/var/lib/vexlord/common/machine-token
echo '{}' >/var/lib/vexlord/data/status
check "dpkg -r" dpkg -r vexlord
for f in $files; do check "removed: $f" test ! -e "$f"; done
check "state kept after dpkg -r" test -f /var/lib/vexlord/common/machine-token -a -f /var/lib/vexlord/data/status
check "dpkg --purge" dpkg --purge vexlord
check "not known to dpkg after purge" test -z "$(dpkg-query -W -f='${db:Status-Status}' vexlord 2>/dev/null | grep -v '^not-installed$')"
check "no /var/lib/vexlord after purge" test ! -e /var/lib/vexlord
left=$(find /etc/systemd /lib/systemd/system /var/lib/systemd/deb-systemd-helper-enabled \
            /var/lib/systemd/deb-systemd-helper-masked /usr/share/man /usr/share/doc/vexlord \
            /usr/share/bash-completion -name '*vexlor*' 2>/dev/null)
check "no unit, link, helper state, page or completion left after purge" test -z "$left"
[ -z "$left" ] || echo "$left"
trap - EXIT
finish
