#!/usr/bin/env bash
# Checks the Debian packages that scripts/package.sh made in build/packages:
# their control fields and dependencies, the exact files each holds, the
# relay's unit (installed, naming the installed relay, not enabled), then
# lintian (no errors), appstreamcli on the AppStream metainfo and
# desktop-file-validate on the menu entry, both as installed.
set -euo pipefail
cd "$(dirname "$0")/.."

failures=0
fail() {
  echo "check-packages: $*" >&2
  failures=$((failures + 1))
}

version=$(sed -n '1s/^glimmerdock (\([^)]*\)).*/\1/p' packaging/debian/changelog)
arch=$(dpkg --print-architecture)
app=build/packages/glimmerdock_${version}_${arch}.deb
relay=build/packages/glimmerdock-relay_${version}_${arch}.deb
for deb in "$app" "$relay"; do
  [[ -f "$deb" ]] || { echo "check-packages: $deb is missing (run scripts/package.sh)" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

field() { dpkg-deb -f "$1" "$2"; }

# Every file (not folder) a package holds, as installed paths, sorted.
files_of() { dpkg-deb -c "$1" | awk '$1 !~ /^d/ { print substr($6, 2) }' | sort; }

expect_files() {
  local deb=$1
  shift
  local want got
  want=$(printf '%s\n' "$@" | sort)
  got=$(files_of "$deb")
  if [[ "$got" != "$want" ]]; then
    fail "$(basename "$deb") holds other files than expected:"
    diff <(echo "$want") <(echo "$got") | sed -n 's/^[<>]/  &/p' >&2 || true
  fi
}

expect_files "$app" \
  /usr/bin/glimmerdock \
  /usr/bin/glimmerdock-headless \
  /usr/share/applications/glimmerdock.desktop \
  /usr/share/icons/hicolor/scalable/apps/glimmerdock.svg \
  /usr/share/metainfo/app.glimmerdock.Glimmerdock.metainfo.xml \
  /usr/share/man/man1/glimmerdock.1.gz \
  /usr/share/man/man1/glimmerdock-headless.1.gz \
  /usr/share/doc/glimmerdock/copyright \
  /usr/share/doc/glimmerdock/changelog.gz
expect_files "$relay" \
  /usr/bin/glimmerdock-relay \
  /usr/lib/systemd/system/glimmerdock-relay.service \
  /usr/share/man/man8/glimmerdock-relay.8.gz \
  /usr/share/doc/glimmerdock-relay/copyright \
  /usr/share/doc/glimmerdock-relay/changelog.gz

# Control fields. The dependencies come from dpkg-shlibdeps: each names the
# libraries its own executables load, with versions.
for row in "$app:glimmerdock:graphics" "$relay:glimmerdock-relay:net"; do
  IFS=: read -r deb package section <<<"$row"
  name=$(basename "$deb")
  [[ "$(field "$deb" Package)" == "$package" ]] || fail "$name: Package is not $package"
  [[ "$(field "$deb" Version)" == "$version" ]] || fail "$name: Version is not $version"
  [[ "$(field "$deb" Architecture)" == "$arch" ]] || fail "$name: Architecture is not $arch"
  [[ "$(field "$deb" Section)" == "$section" ]] || fail "$name: Section is not $section"
  for key in Maintainer Homepage Description; do
    [[ -n "$(field "$deb" "$key")" ]] || fail "$name: no $key"
  done
  [[ "$(field "$deb" Depends)" =~ libc6\ \(\>=\ [0-9] ]] || fail "$name: Depends has no versioned libc6"
  # No maintainer scripts: installing changes nothing beyond the files.
  for script in preinst postinst prerm postrm; do
    dpkg-deb --info "$deb" "$script" >/dev/null 2>&1 && fail "$name: has a $script"
  done
done
app_depends=$(field "$app" Depends)
relay_depends=$(field "$relay" Depends)
for library in libgtk-3-0 libwebkit2gtk-4.1-0 libssl3; do
  [[ "$app_depends" == *"$library"* ]] || fail "glimmerdock: Depends lacks $library: $app_depends"
done
[[ "$relay_depends" == *libssl3* ]] || fail "glimmerdock-relay: Depends lacks libssl3: $relay_depends"
if grep -Eiq 'gtk|webkit|javascriptcore|soup' <<<"$relay_depends"; then
  fail "glimmerdock-relay depends on the desktop's libraries: $relay_depends"
fi

# What the packages install.
dpkg-deb -x "$app" "$work/root"
dpkg-deb -x "$relay" "$work/root"
unit="$work/root/usr/lib/systemd/system/glimmerdock-relay.service"
grep -q '^ExecStart=/usr/bin/glimmerdock-relay ' "$unit" || fail "the unit does not start /usr/bin/glimmerdock-relay"
for program in glimmerdock glimmerdock-headless glimmerdock-relay; do
  file -b "$work/root/usr/bin/$program" | grep -q 'ELF.*, stripped' || fail "/usr/bin/$program is not a stripped executable"
done

# The man pages format without a warning from groff (lintian only warns).
for page in "$work"/root/usr/share/man/man*/*.gz; do
  warnings=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null)
  [[ -z "$warnings" ]] || fail "${page#"$work/root"}: $warnings"
done
[[ $(find "$work/root/usr/share/man" -name '*.gz' | wc -l) == 3 ]] || fail "not three man pages"

echo "== appstreamcli validate"
appstreamcli validate --no-net "$work/root/usr/share/metainfo/app.glimmerdock.Glimmerdock.metainfo.xml" ||
  fail "appstreamcli: the metainfo is not valid"
echo "== desktop-file-validate"
desktop-file-validate "$work/root/usr/share/applications/glimmerdock.desktop" ||
  fail "desktop-file-validate: the menu entry is not valid"

echo "== lintian"
# Warnings are shown; errors fail.
lintian --fail-on error --display-info "$app" "$relay" || fail "lintian reports errors"

if ((failures)); then
  echo "check-packages: $failures problem(s)" >&2
  exit 1
fi
echo "check-packages: both packages are fine"
