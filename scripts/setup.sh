#!/usr/bin/env bash
# Installs every Debian package Glimmerdock needs to build, run and test.
# Idempotent: packages that are already installed are skipped, so a second
# run does no network work at all.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev libutfcpp-dev
  libssl-dev ca-certificates openssl
  libqrcodegencpp-dev libpng-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # clang for the fuzz targets and for scripts/thread-safety.sh (which reads
  # the build's compile commands with jq).
  clang-16 libclang-rt-16-dev jq
  libnotify-bin libglib2.0-dev dbus-daemon dbus-bin tzdata
  systemd
  zbar-tools libzbar-dev
  nodejs npm
  chromium
  libgtk-3-dev libwebkit2gtk-4.1-dev xvfb xauth x11-utils imagemagick
  # The tests make real WebP, HEIC and AVIF pictures.
  webp libheif-examples ffmpeg
  # scripts/package.sh builds the .deb packages (dpkg-deb, and dpkg-shlibdeps
  # to compute their dependencies; file to find the executables in them) and
  # the tests check them with lintian, appstreamcli (the AppStream metainfo)
  # and desktop-file-validate (the .desktop entry).
  dpkg-dev file lintian appstream desktop-file-utils
  # Previews of photos (libvips, shrinking while it decodes); the preview
  # tests make their images with ImageMagick, cwebp, heif-enc and ffmpeg, and
  # the benchmark compares with vipsthumbnail and heif-thumbnailer.
  libvips-dev libvips-tools webp libheif-examples heif-thumbnailer ffmpeg zlib1g-dev
  # The relay's tests run the READMEs' reverse-proxy example with a real nginx.
  nginx-light
  # Relay nodes share their routing through NATS (the server for the tests
  # and the cluster recipe, the C client in the relay); HAProxy balances the
  # nodes in the recipe and its tests.
  nats-server libnats-dev haproxy
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# Node may come from elsewhere than Debian (a newer release); only install
# Debian's when no node is on the PATH at all.
if command -v node >/dev/null 2>&1; then
  filtered=()
  for p in "${missing[@]}"; do
    [[ "$p" == nodejs || "$p" == npm ]] || filtered+=("$p")
  done
  missing=("${filtered[@]+"${filtered[@]}"}")
fi

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
else
  echo "setup: all packages present"
fi

# The desktop page (frontend/) and the phone web app (phone-web/) are built,
# and their browser tests run, with the npm packages pinned in each folder's
# package-lock.json. They are installed again only when the lock file differs
# from the one node_modules was installed from.
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
for project in frontend phone-web; do
  dir="$root/$project"
  installed_lock="$dir/node_modules/.package-lock.json"
  stamp="$dir/node_modules/.glimmerdock-lock"
  if [[ ! -f "$installed_lock" || ! -f "$stamp" ]] || ! cmp -s "$dir/package-lock.json" "$stamp"; then
    echo "setup: installing npm packages of $project/"
    npm ci --prefix "$dir" --no-audit --no-fund --loglevel=error
    cp "$dir/package-lock.json" "$stamp"
  else
    echo "setup: npm packages of $project/ present"
  fi
done
