#!/usr/bin/env bash
# Builds the Debian packages (cargolane, cargolane-cli, cargolane-server) from a copy of this
# tree with "dpkg-buildpackage -b -us -uc", checks them with lintian, installs them with dpkg into
# a scratch root (maintainer scripts included: the service's user, its data directory) and checks
# what landed there: the three programs run, the unit has an exposure of at most 2.0, the
# settings file is a conffile, the metainfo and the menu entry validate.
# Usage: scripts/package.sh [OUTDIR]   (default build/packages; the .deb files stay there)
#   CARGOLANE_PACKAGE_JOBS   parallel compile jobs (the number of processors)
set -euo pipefail
cd "$(dirname "$0")/.."
OUT=${1:-build/packages}
JOBS=${CARGOLANE_PACKAGE_JOBS:-$(nproc)}
mkdir -p "$OUT"
OUT=$(cd "$OUT" && pwd)

fail() {
  echo "package: $*" >&2
  exit 1
}

# dpkg-buildpackage writes its results beside the source tree: build in a copy of the tree's
# files (tracked ones and new ones not ignored), never in the tree itself.
rm -rf "$OUT/work"
mkdir -p "$OUT/work/cargolane"
git ls-files -z --cached --others --exclude-standard |
  tar --null --ignore-failed-read -T - -cf - 2>/dev/null | tar -xf - -C "$OUT/work/cargolane"
(
  cd "$OUT/work/cargolane"
  DEB_BUILD_OPTIONS="nocheck parallel=$JOBS ${DEB_BUILD_OPTIONS:-}" \
    dpkg-buildpackage -b -us -uc >"$OUT/work/build.log" 2>&1
) || { tail -40 "$OUT/work/build.log" >&2; fail "dpkg-buildpackage failed (log: $OUT/work/build.log)"; }
rm -f "$OUT"/*.deb "$OUT"/*.changes "$OUT"/*.buildinfo
mv "$OUT"/work/*.deb "$OUT"/work/*.changes "$OUT"/work/*.buildinfo "$OUT"/
CHANGES=$(ls "$OUT"/cargolane_*.changes)
echo "package: built $(cd "$OUT" && ls ./*.deb | tr '\n' ' ')"

# lintian: no error; the warnings and notes are printed.
lintian --fail-on error --tag-display-limit 0 --display-info "$CHANGES" || fail "lintian reports errors"

# Install into a scratch root with dpkg itself. The maintainer scripts run outside the root with
# DPKG_ROOT set, as systemd-sysusers, systemd-tmpfiles and deb-systemd-helper expect.
ROOT="$OUT/work/root"
rm -rf "$ROOT"
mkdir -p "$ROOT/var/lib/dpkg/info" "$ROOT/var/lib/dpkg/updates" "$ROOT/etc"
touch "$ROOT/var/lib/dpkg/status" "$ROOT/var/lib/dpkg/available"
: >"$ROOT/etc/passwd"
: >"$ROOT/etc/group"
dpkg --root="$ROOT" --force-script-chrootless --force-depends --force-not-root --log=/dev/null \
  -i "$OUT"/cargolane_*.deb "$OUT"/cargolane-cli_*.deb "$OUT"/cargolane-server_*.deb \
  >"$OUT/work/install.log" 2>&1 || { cat "$OUT/work/install.log" >&2; fail "dpkg -i into $ROOT failed"; }

for program in cargolane cargolane-cli cargolane-server; do
  [[ -x "$ROOT/usr/bin/$program" ]] || fail "no program /usr/bin/$program"
  "$ROOT/usr/bin/$program" --version | grep -q 1.80 || fail "$program --version does not say 1.80"
done
UNIT="$ROOT/lib/systemd/system/cargolane-server.service"
[[ -f "$UNIT" ]] || fail "no unit /lib/systemd/system/cargolane-server.service"
grep -qx 'ExecStart=/usr/bin/cargolane-server --data /var/lib/cargolane --config /etc/cargolane/cargolane-server.conf' "$UNIT" ||
  fail "the unit does not start /usr/bin/cargolane-server on /var/lib/cargolane and /etc/cargolane/cargolane-server.conf"
grep -qx 'Type=notify' "$UNIT" || fail "the unit is not Type=notify"
EXPOSURE=$(systemd-analyze security --offline=yes "$UNIT" 2>/dev/null |
  sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')
[[ -n "$EXPOSURE" ]] || fail "systemd-analyze security rated nothing"
awk -v e="$EXPOSURE" 'BEGIN { exit !(e <= 2.0) }' || fail "the unit's exposure is $EXPOSURE, above 2.0"
echo "package: unit exposure $EXPOSURE"
grep -qx '/etc/cargolane/cargolane-server.conf' "$ROOT/var/lib/dpkg/info/cargolane-server.conffiles" ||
  fail "/etc/cargolane/cargolane-server.conf is not a conffile"
grep -q '^cargolane:' "$ROOT/etc/passwd" || fail "the postinst made no user cargolane"
[[ -d "$ROOT/var/lib/cargolane" ]] || fail "the postinst made no /var/lib/cargolane"
[[ "$(stat -c '%a %U' "$ROOT/var/lib/cargolane" 2>/dev/null)" == "700 "* ]] || fail "/var/lib/cargolane is not mode 0700"
[[ -f "$ROOT/usr/share/applications/cargolane.desktop" ]] || fail "no cargolane.desktop"
if command -v desktop-file-validate >/dev/null; then
  desktop-file-validate "$ROOT/usr/share/applications/cargolane.desktop" || fail "the menu entry does not validate"
fi
appstreamcli validate --no-net "$ROOT/usr/share/metainfo/net.cargolane.Cargolane.metainfo.xml" >/dev/null ||
  fail "appstreamcli validate refuses the metainfo"
for page in man1/cargolane.1 man1/cargolane-cli.1 man8/cargolane-server.8; do
  [[ -f "$ROOT/usr/share/man/$page.gz" ]] || fail "no man page $page"
done
# The packages hold nothing else of the build tree.
for deb in "$OUT"/cargolane_*.deb "$OUT"/cargolane-cli_*.deb "$OUT"/cargolane-server_*.deb; do
  if dpkg-deb -c "$deb" | grep -E ' \./(usr/include|usr/lib/[^/]+\.a|usr/local)/'; then
    fail "$deb holds headers, static libraries or /usr/local"
  fi
done
echo "package: installed into $ROOT and checked"
