#!/usr/bin/env bash
# Makes the Debian package of a built Quarn.app:
#   quarn-desktop_VERSION_amd64.deb installs
#     /opt/Quarn.app                                          the bundle, marked package-managed
#     /usr/share/applications/dev.quarn.desktop.desktop       its desktop entry
#     /usr/share/icons/hicolor/NxN/apps/dev.quarn.desktop.png its icons
#   and depends on the libraries its programs (and the runtime's node) link,
#   as dpkg-shlibdeps finds them, plus python3 for the daemon's terminal
#   holders. A user installs it with: sudo apt install ./quarn-desktop_*.deb
# The package has no maintainer scripts: the icon cache and the application
# menu follow through the system's own triggers, and removing the package
# leaves every user's data (~/.quarn, the web data) alone.
# Usage: package.sh [BUILD_DIR [OUT_DIR]]   (default: build/release, BUILD_DIR/package)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(dirname "$here")
build_dir=$(cd "${1:-$source_dir/build/release}" && pwd)
out=${2:-$build_dir/package}
app="$build_dir/Quarn.app"
plist="$app/Contents/Info.plist"
[ -f "$plist" ] || { echo "package.sh: no bundle at $app (build it first)" >&2; exit 1; }

plist_string() {
  tr -d '\n' < "$plist" | sed -n "s:.*<key>$1</key>[[:space:]]*<string>\([^<]*\)</string>.*:\1:p"
}
version=$(plist_string CFBundleShortVersionString)
identifier=$(plist_string CFBundleIdentifier)
[ -n "$version" ] || { echo "package.sh: no version in $plist" >&2; exit 1; }
[ "$identifier" = "dev.quarn.desktop" ] || { echo "package.sh: $app is not dev.quarn.desktop" >&2; exit 1; }
arch=$(dpkg --print-architecture)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
root="$work/root"
mkdir -p "$root/opt" "$root/DEBIAN" "$root/usr/share/applications"

# The bundle, as built (links kept), owned by root and writable by root only.
cp -a "$app" "$root/opt/Quarn.app"
bundle="$root/opt/Quarn.app"
# Our own programs without their debugging information, as packages ship
# them (the build keeps it); the runtime's node is shipped as it came.
strip --strip-unneeded "$bundle/Contents/MacOS/quarn-desktop" \
  "$bundle/Contents/Resources/runtime/Quarn Agent.app/Contents/MacOS/quarn-agent"
# The mark that tells the program its package manager updates it.
printf 'dpkg quarn-desktop\n' > "$bundle/Contents/Resources/package-managed"
chmod -R u+rwX,go+rX,go-w "$bundle"

cat > "$root/usr/share/applications/$identifier.desktop" <<ENTRY
[Desktop Entry]
Type=Application
Name=Quarn
Comment=Run your coding agents in terminal sessions on your project folders
Exec=/opt/Quarn.app/Contents/MacOS/quarn-desktop
Icon=$identifier
Terminal=false
Categories=Development;
StartupNotify=true
StartupWMClass=$identifier
ENTRY

for pair in 32:32x32.png 128:128x128.png 256:128x128@2x.png 512:icon.png; do
  size=${pair%%:*}
  file=${pair#*:}
  dir="$root/usr/share/icons/hicolor/${size}x${size}/apps"
  mkdir -p "$dir"
  install -m 0644 "$source_dir/icons/$file" "$dir/$identifier.png"
done

# The libraries the bundle's programs link, as package dependencies.
elves=()
while IFS= read -r -d '' f; do
  if [ "$(head -c 4 "$f" | od -An -c | tr -d ' ')" = '177ELF' ]; then elves+=("$f"); fi
done < <(find "$bundle" -type f -perm -u+x -print0)
[ ${#elves[@]} -gt 0 ] || { echo "package.sh: no programs in $app" >&2; exit 1; }
mkdir -p "$work/shlibs/debian"
printf 'Source: quarn-desktop\n\nPackage: quarn-desktop\nArchitecture: %s\n' "$arch" > "$work/shlibs/debian/control"
shlibs=$(cd "$work/shlibs" && dpkg-shlibdeps -O "${elves[@]}" 2>/dev/null | sed -n 's/^shlibs:Depends=//p')
[ -n "$shlibs" ] || { echo "package.sh: dpkg-shlibdeps found no libraries" >&2; exit 1; }

size=$(du -sk --exclude=DEBIAN "$root" | cut -f1)
cat > "$root/DEBIAN/control" <<CONTROL
Package: quarn-desktop
Version: $version
Architecture: $arch
Maintainer: Quarn <quarn@quarn.dev>
Installed-Size: $size
Depends: $shlibs, python3
Recommends: xdg-utils, pkexec
Section: devel
Priority: optional
Homepage: https://quarn.dev
Description: Quarn desktop: your coding agents in terminal sessions
 Quarn runs your coding agents in terminal sessions on your project folders.
 This package installs the desktop application in /opt/Quarn.app with the
 daemon it runs; the package manager keeps it up to date.
CONTROL

mkdir -p "$out"
deb="$out/quarn-desktop_${version}_${arch}.deb"
# gzip's default level: -9 (dpkg-deb's default) takes three times as long
# for a package 1% smaller.
dpkg-deb --root-owner-group -Zgzip -z6 --build "$root" "$deb.tmp" >/dev/null
mv -f "$deb.tmp" "$deb"
echo "$deb"
