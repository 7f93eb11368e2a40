#!/usr/bin/env bash
# Shows the whole flow on one machine, with a throw-away profile:
#   1. starts glimmerdock-relay on loopback;
#   2. pairs glimmerdock-phone: the back end (glimmerdock-headless, in the
#      same profile the window will use) makes the pairing QR code as a PNG,
#      and the phone decodes that picture and pairs through the relay;
#   3. starts the Glimmerdock window on that profile (on a virtual X server
#      when there is no display) and lets the phone send sample photos to it;
#   4. prints where the photos landed and saves a screenshot of the window.
# The window cannot hand its QR code to a script, so the pairing is made by
# the same back end as a headless process before the window starts; the
# photos are then received by the window itself.
#
#   scripts/demo.sh [BUILD_DIR]     (default build/release; what it lacks is built)
#
# Every wait is bounded; a step that fails ends the demo with a message and
# a non-zero status.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}

fail() {
  echo "demo: $*" >&2
  exit 1
}

relay_bin=$build/tools/relay/glimmerdock-relay
phone_bin=$build/tools/phone/glimmerdock-phone
headless_bin=$build/tools/headless/glimmerdock-headless
app_bin=$build/glimmerdock
missing=()
for bin in "$app_bin" "$relay_bin" "$phone_bin" "$headless_bin"; do
  [[ -x "$bin" ]] || missing+=("$(basename "$bin")")
done
if ((${#missing[@]})); then
  echo "== building ${missing[*]} in $build"
  ./scripts/setup.sh
  [[ -f "$build/CMakeCache.txt" ]] || cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release
  cmake --build "$build" -j "$(nproc)" --target "${missing[@]}" || fail "could not build ${missing[*]}"
fi

work=$(mktemp -d /tmp/glimmerdock-demo-XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]+"${pids[@]}"}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT

echo "== demo folder: $work"
export HOME=$work/home
unset XDG_CONFIG_HOME XDG_DATA_HOME XDG_CACHE_HOME
destination=$work/Photos
mkdir -p "$HOME/.config/Glimmerdock" "$destination"

# 1. The relay; its first line of output is the URL it serves.
"$relay_bin" --listen 127.0.0.1:0 >"$work/relay.url" 2>"$work/relay.log" &
pids+=("$!")
for _ in $(seq 100); do [[ -s "$work/relay.url" ]] && break; sleep 0.1; done
[[ -s "$work/relay.url" ]] || fail "the relay did not start (log: $work/relay.log)"
read -r relay_url <"$work/relay.url"
echo "== relay listening at $relay_url"

receiver=$(openssl rand -hex 32)
cat >"$HOME/.config/Glimmerdock/config.json" <<JSON
{"receiverId":"$receiver","devices":[],"settings":{"destinationFolder":"$destination","confirmMode":"auto","relayAddress":"$relay_url"},"log":[]}
JSON

# 2. Pairing: the back end makes the QR code, the phone reads the picture.
coproc HEADLESS { exec "$headless_bin" 2>"$work/headless.log"; }
# shellcheck disable=SC2153 # HEADLESS_PID is set by coproc
headless_pid=$HEADLESS_PID
echo '{"id":1,"method":"StartPairing","args":["Demo Phone"]}' >&"${HEADLESS[1]}"
qr=""
while read -r -t 30 line <&"${HEADLESS[0]}"; do
  if [[ "$line" == '{"id":1,'* ]]; then
    qr=$(sed -n 's/.*"qrCodePngBase64":"\([^"]*\)".*/\1/p' <<<"$line")
    [[ -n "$qr" ]] || fail "StartPairing failed: $line"
    break
  fi
done
[[ -n "$qr" ]] || fail "the back end made no pairing code within 30 s (log: $work/headless.log)"
base64 -d <<<"$qr" >"$work/pairing-qr.png"
echo "== pairing QR code written to $work/pairing-qr.png"
timeout 60 "$phone_bin" pair --qr-png "$work/pairing-qr.png" --name "Demo Phone" \
  --state "$work/phone.json" || fail "the phone could not pair"
paired=""
while read -r -t 30 line <&"${HEADLESS[0]}"; do
  [[ "$line" == *'"pairing:paired"'* ]] && { paired=yes; break; }
done
[[ -n "$paired" ]] || fail "the back end never reported the pairing (log: $work/headless.log)"
echo "== phone paired"
# End of input ends the headless back end; the window takes the profile over.
eval "exec ${HEADLESS[1]}>&-"
for _ in $(seq 100); do kill -0 "$headless_pid" 2>/dev/null || break; sleep 0.1; done
kill "$headless_pid" 2>/dev/null && fail "the back end did not end (log: $work/headless.log)"
wait "$headless_pid" 2>/dev/null || true

# 3. The window on the same profile.
if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
  display=:$((100 + RANDOM % 400))
  Xvfb "$display" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
  pids+=("$!")
  export DISPLAY=$display
  for _ in $(seq 100); do [[ -e /tmp/.X11-unix/X${display#:} ]] && break; sleep 0.1; done
  [[ -e /tmp/.X11-unix/X${display#:} ]] || fail "the virtual X server $display did not start"
  echo "== no display: the window runs on virtual X server $display"
fi
"$app_bin" 2>"$work/glimmerdock.log" &
pids+=("$!")
echo "== Glimmerdock window started (log: $work/glimmerdock.log)"

samples=()
for i in 1 2 3; do
  colours=(x "#3050ff-#ffa040" "#20a060-#f0f0a0" "#a02060-#60c0ff")
  convert -size 640x480 "gradient:${colours[$i]}" "$work/sample-$i.jpg"
  samples+=("$work/sample-$i.jpg")
done
# The window registers with the relay a moment after it starts; the phone
# tries again until the receiver is there to acknowledge.
for attempt in $(seq 20); do
  if "$phone_bin" send --state "$work/phone.json" --timeout 5 "${samples[@]}"; then
    break
  fi
  [[ $attempt == 20 ]] && fail "the window never received the photos (log: $work/glimmerdock.log)"
  sleep 1
done

# 4. Where they landed.
echo "== photos received by the window, in $destination:"
ls -l "$destination"
if command -v import >/dev/null 2>&1 && [[ -n "${DISPLAY:-}" ]]; then
  sleep 1
  timeout 30 import -display "$DISPLAY" -window root "$work/window.png" 2>/dev/null &&
    echo "== screenshot of the screen: $work/window.png"
fi
echo "== done; the demo folder stays for a look: $work"
