#!/usr/bin/env bash
# Hub Desk's main window as a picture: starts a virtual display, a simulated server box with the
# default devices of the catalogue broadcasting on the loopback network, the driver host and hubdesk, and saves
# the window as a PNG once the tree shows the box's devices.
#   tools/hubdesk_screenshot.sh OUT.png [BUILD_FOLDER]   (default build folder: build/debug)
# The box listens on 127.0.0.3 unless TETHRA_SCREENSHOT_ADDRESS names another 127.x.y.z address.
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:?usage: tools/hubdesk_screenshot.sh OUT.png [BUILD_FOLDER]}
bin=${2:-build/debug}
box=$bin/testbed/serverbox/tethra_serverbox
driver=$bin/driver/host/tethra_client_driver
hubdesk=$bin/hubdesk/ui/hubdesk
server=${TETHRA_SCREENSHOT_ADDRESS:-127.0.0.3}
[[ $server =~ ^127\.[0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3}$ ]] || { echo "the address must be 127.x.y.z" >&2; exit 2; }
[[ $out = /* ]] || out="$PWD/$out"

sysroot="$(mktemp -d -t tethra-screenshot-XXXXXX)"
export TETHRA_SYSROOT="$sysroot"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$sysroot"
}
trap cleanup EXIT

# A display number nobody uses.
display=
for n in $(seq 90 140); do
  if [[ ! -e /tmp/.X11-unix/X$n && ! -e /tmp/.X$n-lock ]]; then display=":$n"; break; fi
done
[[ -n $display ]] || { echo "no free display number" >&2; exit 1; }
Xvfb "$display" -screen 0 1280x1024x24 -nolisten tcp -noreset >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 100); do [[ -e /tmp/.X11-unix/X${display#:} ]] && break; sleep 0.05; done

# The computer's one adapter: Ethernet on the loopback network; a discovery port of its own.
port=$(( 20000 + RANDOM % 20000 ))
mkdir -p "$sysroot/machine"
echo "eth-lo 6 02:54:48:00:00:01 lo 127.0.0.1/255.0.0.0" >"$sysroot/machine/network-adapters"

# The driver host runs only from an installation: the tools and the driver package go into the
# program folder, and Install installs the driver as on Windows.
"$bin/tools/tethra_install_tools" --install >"$sysroot/install.out" 2>&1
"$driver" --log "$sysroot/driver.log" >"$sysroot/driver.out" 2>&1 &
pids+=($!)
for _ in $(seq 200); do grep -q ready "$sysroot/driver.out" 2>/dev/null && break; sleep 0.05; done

# The default set of catalogue devices.
"$box" --address "$server" --port 20005 --devices default --name Office --model HB-4 --keep-alive-ms 5000 \
  --announce-to "127.255.255.255:$port" --announce-every 1 >"$sysroot/box.out" 2>"$sysroot/box.log" &
pids+=($!)

# The installation's settings with the discovery port; hubdesk adds the other resource files.
mkdir -p "$sysroot/Program Files/Tethra/res"
sed "s/^port=.*/port=$port/" hubdesk/core/res/HubDesk_Setting.ini >"$sysroot/Program Files/Tethra/res/HubDesk_Setting.ini"

DISPLAY=$display "$hubdesk" --screenshot "$out" >"$sysroot/hubdesk.log" 2>&1 &
hubdesk_pid=$!
pids+=($hubdesk_pid)
if ! timeout 90 tail --pid="$hubdesk_pid" -f /dev/null || ! wait "$hubdesk_pid"; then
  echo "hubdesk_screenshot: no picture; hubdesk said:" >&2
  tail -n 20 "$sysroot/hubdesk.log" >&2
  exit 1
fi
echo "hubdesk_screenshot: $out"
