#!/usr/bin/env bash
# Builds the Debian package from a finished build (cpack -G DEB) and checks it: its name, its control fields
# and dependencies, the exact files with their modes and owners, stripped programs and module, an agent that
# links no GTK or WebKit (the settings window module does), the launcher, the autostart template and the
# manual pages, the same files from cmake --install under another prefix, lintian with no errors and no
# warnings, and hardening-check on every program and module.
#   check_package.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
out="$build/package"
deb="$out/orvanta-desktop_0.1.7_amd64.deb"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "check_package: $*" >&2; exit 1; }

rm -f "$deb"
if ! cpack --config "$build/CPackConfig.cmake" -G DEB -B "$out" >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log" >&2
  fail "cpack failed"
fi
[ -f "$deb" ] || fail "no $deb"

# Control fields: shlibdeps named the libraries the programs and the module link.
dpkg-deb -f "$deb" Package Version Architecture Section Priority Maintainer >"$work/control"
grep -qx "Package: orvanta-desktop" "$work/control" || fail "package name: $(cat "$work/control")"
grep -qx "Version: 0.1.7" "$work/control" || fail "version"
grep -qx "Architecture: amd64" "$work/control" || fail "architecture"
depends=$(dpkg-deb -f "$deb" Depends)
depended=$(sed 's/ ([^)]*)//g; s/, /\n/g' <<<"$depends")
# Alternatives are separated by "|".
for need in libgtk-3-0 libwebkit2gtk-4.1-0 libdbusmenu-glib4 "libsoup-3.0-0" \
            libsqlite3-0 libnettle8 libmicrohttpd12 libpulse0 libpng16-16 libbrotli1 libfmt9 libglib2.0-0 \
            libc6 libstdc++6; do
  found=""
  for lib in ${need//|/ }; do grep -qxF "$lib" <<<"$depended" && found=$lib; done
  [ -n "$found" ] || fail "Depends lacks $need: $depends"
done

# Files, modes and owners, exactly.
dpkg-deb -c "$deb" | awk '{ name = $6; if ($7 == "->") name = name " -> " $8; print $1, $2, name }' |
  sort >"$work/contents"
cat >"$work/expected" <<'LIST'
-rw-r--r-- root/root ./usr/share/applications/com.orvanta.desktop.desktop
-rw-r--r-- root/root ./usr/share/doc/orvanta-desktop/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/orvanta-desktop/copyright
-rw-r--r-- root/root ./usr/share/icons/hicolor/128x128/apps/orvanta-desktop.png
-rw-r--r-- root/root ./usr/share/icons/hicolor/256x256/apps/orvanta-desktop.png
-rw-r--r-- root/root ./usr/share/icons/hicolor/32x32/apps/orvanta-desktop.png
-rw-r--r-- root/root ./usr/share/man/man1/orvanta-desktop.1.gz
-rw-r--r-- root/root ./usr/share/man/man1/orvanta.1.gz
-rw-r--r-- root/root ./usr/share/orvanta-desktop/com.orvanta.desktop.desktop
-rwxr-xr-x root/root ./usr/lib/orvanta-desktop/cli/orvanta
-rwxr-xr-x root/root ./usr/lib/orvanta-desktop/orvanta-desktop
-rw-r--r-- root/root ./usr/lib/orvanta-desktop/modules/orvanta-settings-window.so
-rwxr-xr-x root/root ./usr/lib/orvanta-desktop/orvanta-volume
drwxr-xr-x root/root ./usr/
drwxr-xr-x root/root ./usr/bin/
drwxr-xr-x root/root ./usr/lib/
drwxr-xr-x root/root ./usr/lib/orvanta-desktop/
drwxr-xr-x root/root ./usr/lib/orvanta-desktop/cli/
drwxr-xr-x root/root ./usr/lib/orvanta-desktop/modules/
drwxr-xr-x root/root ./usr/share/
drwxr-xr-x root/root ./usr/share/applications/
drwxr-xr-x root/root ./usr/share/doc/
drwxr-xr-x root/root ./usr/share/doc/orvanta-desktop/
drwxr-xr-x root/root ./usr/share/icons/
drwxr-xr-x root/root ./usr/share/icons/hicolor/
drwxr-xr-x root/root ./usr/share/icons/hicolor/128x128/
drwxr-xr-x root/root ./usr/share/icons/hicolor/128x128/apps/
drwxr-xr-x root/root ./usr/share/icons/hicolor/256x256/
drwxr-xr-x root/root ./usr/share/icons/hicolor/256x256/apps/
drwxr-xr-x root/root ./usr/share/icons/hicolor/32x32/
drwxr-xr-x root/root ./usr/share/icons/hicolor/32x32/apps/
drwxr-xr-x root/root ./usr/share/man/
drwxr-xr-x root/root ./usr/share/man/man1/
drwxr-xr-x root/root ./usr/share/orvanta-desktop/
lrwxrwxrwx root/root ./usr/bin/orvanta -> ../lib/orvanta-desktop/cli/orvanta
lrwxrwxrwx root/root ./usr/bin/orvanta-desktop -> ../lib/orvanta-desktop/orvanta-desktop
LIST
sort -o "$work/expected" "$work/expected"
diff -u "$work/expected" "$work/contents" >&2 || fail "package contents differ (- expected, + packaged)"

# What is inside: stripped programs, the right icon sizes, the launcher, the entry the agent writes.
dpkg-deb -x "$deb" "$work/root"
for program in usr/lib/orvanta-desktop/orvanta-desktop usr/lib/orvanta-desktop/orvanta-volume \
               usr/lib/orvanta-desktop/cli/orvanta usr/lib/orvanta-desktop/modules/orvanta-settings-window.so; do
  file -b "$work/root/$program" | grep -q "ELF 64-bit.*, stripped" || fail "$program is not stripped"
done
# The agent maps GTK and WebKit only with its settings window: they are the module's, not the agent's.
agent_needs=$(readelf -d "$work/root/usr/lib/orvanta-desktop/orvanta-desktop" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
if grep -E '^lib(gtk|gdk|webkit|javascriptcore|ayatana)' <<<"$agent_needs"; then fail "the agent links a toolkit"; fi
readelf -d "$work/root/usr/lib/orvanta-desktop/modules/orvanta-settings-window.so" | grep -q 'NEEDED.*libwebkit2gtk-4.1' ||
  fail "the settings window module does not link WebKitGTK"
for size in 32 128 256; do
  file -b "$work/root/usr/share/icons/hicolor/${size}x${size}/apps/orvanta-desktop.png" |
    grep -q "PNG image data, $size x $size" || fail "icon ${size}x${size}"
done
launcher="$work/root/usr/share/applications/com.orvanta.desktop.desktop"
grep -qx "Exec=orvanta-desktop" "$launcher" || fail "launcher Exec"
grep -qx 'Exec="/usr/lib/orvanta-desktop/orvanta-desktop" --autostart' \
  "$work/root/usr/share/orvanta-desktop/com.orvanta.desktop.desktop" || fail "autostart template Exec"
for page in orvanta-desktop orvanta; do
  man_page="$work/root/usr/share/man/man1/$page.1.gz"
  gzip -t "$man_page" || fail "$page.1.gz is not gzip"
  zcat "$man_page" | grep -q "^\.TH ${page^^} 1" || fail "$page.1 has no title line"
done
agent="$work/root/usr/lib/orvanta-desktop/orvanta-desktop"
[ "$(readlink -f "$work/root/usr/bin/orvanta-desktop")" = "$agent" ] ||
  fail "usr/bin/orvanta-desktop does not lead to the agent"
if dpkg-deb -c "$deb" | grep -q orvanta-helper; then fail "the helper daemon is packaged"; fi

# cmake --install lays out the same files under any prefix, the autostart template naming the agent there.
prefix="$work/prefix"
if ! cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1; then
  cat "$work/install.log" >&2
  fail "cmake --install failed"
fi
entries() { (cd "$1" && find . -mindepth 1 \( -type l -printf 'l %p\n' -o -type f -printf 'f %p\n' \) | sort); }
entries "$prefix" >"$work/installed"
entries "$work/root/usr" >"$work/packaged"
diff -u "$work/packaged" "$work/installed" >&2 || fail "cmake --install differs from the package (- deb, + installed)"
grep -qxF "Exec=\"$prefix/lib/orvanta-desktop/orvanta-desktop\" --autostart" \
  "$prefix/share/orvanta-desktop/com.orvanta.desktop.desktop" || fail "installed autostart template Exec"

# Debian's hardening on every program and module: PIE, stack protector, fortified calls, RELRO, bind-now.
# Control-flow protection is compiled in but cannot show: Debian 12's own start files (crt1.o, crti.o) carry
# no CET properties, so the linker drops them from every program of the release.
for program in usr/lib/orvanta-desktop/orvanta-desktop usr/lib/orvanta-desktop/orvanta-volume \
               usr/lib/orvanta-desktop/cli/orvanta usr/lib/orvanta-desktop/modules/orvanta-settings-window.so; do
  if ! hardening-check --nocfprotection "$work/root/$program" >"$work/hardening" 2>&1; then
    cat "$work/hardening" >&2
    fail "hardening-check: $program"
  fi
done

# lintian: no errors and no warnings. Its notes (informational tags) are printed for people to read.
if ! lintian --fail-on error,warning --tag-display-limit 0 "$deb" >"$work/lintian" 2>&1; then
  cat "$work/lintian" >&2
  fail "lintian reports errors or warnings"
fi
cat "$work/lintian"
echo "check_package: $deb"
dpkg-deb -f "$deb" Depends
