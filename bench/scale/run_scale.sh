#!/usr/bin/env bash
# The scale runner: Hub Desk and the driver host against many simulated server boxes on the loopback
# network. For each size N it starts, in a fresh sysroot with the driver installed, N boxes of five
# devices (one tethra_serverbox process each, on 127.NET.0.1 upward, announcing once a second), the
# driver host and a headless Hub Desk, and measures:
#   tree      seconds from Hub Desk's start until its tree shows all N servers and 5N devices
#   threads   the driver host's threads, idle (before Hub Desk) and with every bus up, and per bus
#   RSS       its resident memory the same way (KiB per bus)
#   claim     claims of a device of the last box and their releases, 5 rounds through one handle on the
#             driver's control device (tethra_scale_claim); beside them a version request, the control
#             device's own round trip
#   soak      the boxes keep announcing for a while (a minute at the largest size, a few seconds at the
#             others, so the default run stays within 10 minutes): whether the driver host's threads or
#             memory grew meanwhile, that the tree still shows everything, and the driver host's CPU
#             time over it (% of a core, from /proc/PID/stat): an idle bus costs next to nothing
#   Exit      Hub Desk's Exit pressed (through --script): seconds until the program ended (under 3 s, the
#             time its signal watchdog gives a shut-down), and its status (0)
# Every wait is bounded; a step that times out or fails ends the run with status 1 and says which. The
# whole run has its own bound. The figures go to stdout as a Markdown table (and to --out FILE).
#
#   bench/scale/run_scale.sh [--quick] [--sizes "1 2 4"] [--soak S] [--soak-each S] [--bin BUILD] [--net OCTET]
#                            [--limit S] [--grow-kib K] [--out FILE] [--keep]
#     --quick       sizes 1 8 32, a 10 s soak at each, the whole run bounded at 120 s
#     --sizes LIST  the sizes (default 1 2 4 8 16 32 64 128; at most 250)
#     --soak S      seconds of soak at the largest size (default 60)
#     --soak-each S seconds of soak at the other sizes (default 15)
#     --bin BUILD   the build folder (default build/release)
#     --net OCTET   the boxes' second address byte (default 100-199, picked at random)
#     --limit S     bound of the whole run in seconds (default 600)
#     --grow-kib K  resident-memory growth over the soak counted as growth (default 1024)
#     --keep        keep the sysroots and logs (they are kept anyway when the run fails)
set -euo pipefail
cd "$(dirname "$0")/../.."

sizes="1 2 4 8 16 32 64 128"
soak=60
soak_each=15
limit=600
bin=build/release
net=$((100 + RANDOM % 100))
grow_kib=1024
out=
devices_per_box=5
claim_dev=2 # the box's mass-storage disk in the default device set
claim_rounds=5

die() { echo "scale: $*" >&2; exit 1; }
while [[ $# -gt 0 ]]; do
  case $1 in
    --quick) sizes="1 8 32"; soak=10; soak_each=10; limit=120 ;;
    --sizes) sizes=${2:?}; shift ;;
    --soak) soak=${2:?}; shift ;;
    --soak-each) soak_each=${2:?}; shift ;;
    --bin) bin=${2:?}; shift ;;
    --net) net=${2:?}; shift ;;
    --limit) limit=${2:?}; shift ;;
    --grow-kib) grow_kib=${2:?}; shift ;;
    --out) out=${2:?}; shift ;;
    --keep) keep_work=1 ;;
    -h | --help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) echo "scale: unknown option $1 (--help)" >&2; exit 2 ;;
  esac
  shift
done
for n in $sizes; do [[ $n =~ ^[0-9]+$ && $n -ge 1 && $n -le 250 ]] || { echo "scale: bad size $n" >&2; exit 2; }; done
[[ $soak =~ ^[0-9]+$ && $soak_each =~ ^[0-9]+$ && $limit =~ ^[0-9]+$ && $grow_kib =~ ^[0-9]+$ ]] || { echo "scale: numbers please" >&2; exit 2; }
[[ $net =~ ^[0-9]+$ && $net -ge 1 && $net -le 254 ]] || { echo "scale: --net takes 1-254" >&2; exit 2; }

box=$bin/testbed/serverbox/tethra_serverbox
driver=$bin/driver/host/tethra_client_driver
drvctl=$bin/testbed/drvctl/tethra_drvctl
regctl=$bin/testbed/regctl/tethra_regctl
install_tools=$bin/tools/tethra_install_tools
hubdesk=$bin/hubdesk/ui/hubdesk
claimer=$bin/bench/scale/tethra_scale_claim
for f in "$claimer" "$box" "$driver" "$drvctl" "$regctl" "$install_tools" "$hubdesk"; do
  [[ -x $f ]] || { echo "scale: $f is missing: build it first (cmake --build --preset release --target tethra_scale_programs)" >&2; exit 2; }
done

run_start=$EPOCHREALTIME
work="$(mktemp -d -t tethra-scale-XXXXXX)"
pids=()
stop_all() {  # stops what this run started: TERM, up to 5 s, then KILL
  local pid
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for _ in $(seq 100); do
    local alive=0
    for pid in "${pids[@]}"; do kill -0 "$pid" 2>/dev/null && alive=1 && break; done
    [[ $alive == 0 ]] && break
    sleep 0.05
  done
  for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  pids=()
}
cleanup() {
  [[ -n ${watchdog:-} ]] && { kill "$watchdog" 2>/dev/null || true; wait "$watchdog" 2>/dev/null || true; }
  exec 3>&- 2>/dev/null || true
  stop_all
  if [[ ${keep_work:-0} == 1 ]]; then echo "scale: logs kept in $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT
fail() { keep_work=1; die "$*"; }
trap 'fail "the whole run exceeded its bound of $limit s"' USR1
# The watchdog's sleep ends with it, so nothing of this run outlives it.
(
  sleep "$limit" &
  trap 'kill $! 2>/dev/null; exit 0' TERM
  wait $! && kill -USR1 $$
) 2>/dev/null &
watchdog=$!

now() { echo "$EPOCHREALTIME"; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b - a }'; }
ms() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.0f", (b - a) * 1000 }'; }
# until SECONDS COMMAND...: runs COMMAND every 50 ms until it succeeds; fails after SECONDS.
until_ok() {
  local bound=$1; shift
  local deadline
  deadline=$(awk -v t="$EPOCHREALTIME" -v s="$bound" 'BEGIN { printf "%.3f", t + s }')
  while ! "$@"; do
    awk -v t="$EPOCHREALTIME" -v d="$deadline" 'BEGIN { exit !(t > d) }' && return 1
    sleep 0.05
  done
}
threads_of() { awk '/^Threads:/ { print $2 }' "/proc/$1/status"; }
rss_of() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }
# User plus system time in clock ticks (fields 14 and 15 of /proc/PID/stat; the name in field 2 has no
# blanks here).
cpu_ticks_of() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
address() { echo "127.$net.$(($1 / 250)).$(($1 % 250 + 1))"; }  # box 0..N-1
listening_all() {
  local i
  for ((i = 0; i < $1; i++)); do grep -q '^listening' "$2/box$i.out" 2>/dev/null || return 1; done
}
tree_complete() {  # tree_complete FILE N: N server nodes and 5N device nodes
  [[ -f $1 ]] || return 1
  local servers devices
  servers=$(grep -c '^server ' "$1" || true)
  devices=$(grep -c '^  device ' "$1" || true)
  [[ $servers -ge $2 && $devices -ge $(($2 * devices_per_box)) ]]
}
bus_listed() { "$drvctl" buses 2>/dev/null | grep -qF "  $1 "; }
ended() { ! kill -0 "$1" 2>/dev/null; }
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }

max=0
for n in $sizes; do if ((n > max)); then max=$n; fi; done
for ((i = 0; i < max; i++)); do
  a=$(address "$i")
  if (exec 3<>"/dev/tcp/$a/20005") 2>/dev/null; then
    echo "scale: something already listens on $a:20005; pick another --net" >&2
    exit 1
  fi
done

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
cores="$(nproc) of $(getconf _NPROCESSORS_ONLN)"
rows=()
header="| boxes | devices | tree complete (s) | driver threads idle / all up / per bus | driver RSS idle / all up (MiB), per bus (KiB) | claim on the last box, min / median / max (ms) | release, median (ms) | version request (ms) | soak (s): threads, RSS (KiB) | driver idle CPU in the soak (% of a core) | Hub Desk threads, RSS (MiB) | Exit (s), status |"
echo "scale: sizes $sizes; soak $soak s at the largest, $soak_each s at the others; boxes on 127.$net.x.y; build $bin; load average $load_before on $cores cores"

for n in $sizes; do
  dir=$work/n$n
  mkdir -p "$dir/sys"
  export TETHRA_SYSROOT="$dir/sys"
  printf '%s\n' \
    'HKLM\SOFTWARE\Microsoft\Windows NT\CurrentVersion | CurrentMajorVersionNumber | REG_DWORD | 10' \
    'HKLM\SYSTEM\CurrentControlSet\Control\Session Manager\Environment | PROCESSOR_ARCHITECTURE | REG_SZ | AMD64' \
    'HKLM\SYSTEM\CurrentControlSet\Control\ComputerName\ActiveComputerName | ComputerName | REG_SZ | SCALE-PC' |
    "$regctl" load - >"$dir/install.log" 2>&1 || fail "N=$n: the registry fixture failed ($dir/install.log)"
  "$install_tools" --install >>"$dir/install.log" 2>&1 || fail "N=$n: the installation failed ($dir/install.log)"
  port=$((20000 + RANDOM % 20000))

  # The boxes first: Hub Desk then hears each within a second of its start.
  t0=$(now)
  for ((i = 0; i < n; i++)); do
    "$box" --address "$(address "$i")" --port 20005 --devices default --name "Scale$i" --keep-alive-ms 5000 \
      --mac "02:54:53:00:$(printf '%02x:%02x' $((i / 256)) $((i % 256)))" \
      --announce-to "127.255.255.255:$port" --announce-every 1 --quiet >"$dir/box$i.out" 2>"$dir/box$i.log" &
    pids+=("$!")
  done
  until_ok 30 listening_all "$n" "$dir" || fail "N=$n: not every box listened within 30 s"
  boxes_up=$(elapsed "$t0" "$(now)")

  "$driver" --log "$dir/driver.log" >"$dir/driver.out" 2>&1 &
  driver_pid=$!
  pids+=("$driver_pid")
  until_ok 15 grep -q '^ready' "$dir/driver.out" || fail "N=$n: the driver host was not ready within 15 s"
  threads_idle=$(threads_of "$driver_pid")
  rss_idle=$(rss_of "$driver_pid")

  mkdir -p "$dir/sys/machine" "$dir/sys/Program Files/Tethra/res"
  echo "eth-lo 6 02:54:48:00:00:01 lo 127.0.0.1/255.0.0.0" >"$dir/sys/machine/network-adapters"
  sed "s/^port=.*/port=$port/" hubdesk/core/res/HubDesk_Setting.ini >"$dir/sys/Program Files/Tethra/res/HubDesk_Setting.ini"
  mkfifo "$dir/steps"
  t0=$(now)
  DISPLAY="" "$hubdesk" --tree-file "$dir/tree.txt" --script "$dir/steps" >"$dir/hubdesk.out" 2>"$dir/hubdesk.log" &
  hubdesk_pid=$!
  pids+=("$hubdesk_pid")
  # Read and write, so the open never waits for Hub Desk to open its end.
  exec 3<>"$dir/steps"
  until_ok 60 tree_complete "$dir/tree.txt" "$n" ||
    fail "N=$n: Hub Desk's tree did not show $n servers and $((n * devices_per_box)) devices within 60 s"
  tree_s=$(elapsed "$t0" "$(now)")

  # Every bus is up once its devices are in the tree; the driver's list says so too.
  last=$(address $((n - 1)))
  until_ok 10 bus_listed "$last" || fail "N=$n: the driver does not list the bus to $last"
  buses=$("$drvctl" buses | grep -c "127\.$net\." || true)
  [[ $buses -ge $n ]] || fail "N=$n: the driver lists $buses buses to the boxes"
  threads_up=$(threads_of "$driver_pid")
  rss_up=$(rss_of "$driver_pid")

  # Claim and release in rounds through one handle on the control device, timed inside the program.
  "$claimer" "$last" "$claim_dev" "$claim_rounds" >"$dir/claim.txt" 2>&1 &
  claimer_pid=$!
  until_ok 60 ended "$claimer_pid" || { kill "$claimer_pid"; fail "N=$n: the claims on $last did not end within 60 s"; }
  wait "$claimer_pid" || fail "N=$n: the claim of $last device $claim_dev failed ($(cat "$dir/claim.txt"))"
  read -r _ version_ms _ claim_min claim_med claim_max _ _ release_med _ <"$dir/claim.txt"

  # Soak: the boxes keep announcing and sending keep-alives; nothing should pile up.
  threads_a=$(threads_of "$driver_pid")
  rss_a=$(rss_of "$driver_pid")
  threads_peak=$threads_a
  rss_peak=$rss_a
  cpu_a=$(cpu_ticks_of "$driver_pid")
  soak_t0=$(now)
  soak_s=$soak_each
  if ((n == max)); then soak_s=$soak; fi
  for ((s = 0; s < soak_s; s++)); do
    sleep 1
    kill -0 "$driver_pid" 2>/dev/null || fail "N=$n: the driver host ended during the soak"
    kill -0 "$hubdesk_pid" 2>/dev/null || fail "N=$n: Hub Desk ended during the soak"
    t=$(threads_of "$driver_pid")
    if ((t > threads_peak)); then threads_peak=$t; fi
    r=$(rss_of "$driver_pid")
    if ((r > rss_peak)); then rss_peak=$r; fi
  done
  threads_b=$(threads_of "$driver_pid")
  rss_b=$(rss_of "$driver_pid")
  # The driver host's CPU while idle (keep-alives and announcements only), in % of one core.
  idle_cpu=$(awk -v a="$cpu_a" -v b="$(cpu_ticks_of "$driver_pid")" -v hz="$(getconf CLK_TCK)" \
    -v s="$(elapsed "$soak_t0" "$(now)")" 'BEGIN { printf "%.2f", 100 * (b - a) / hz / s }')
  tree_complete "$dir/tree.txt" "$n" || fail "N=$n: after the soak Hub Desk's tree no longer shows everything"
  soak_note="$soak_s: $((threads_b - threads_a)) (peak $threads_peak), $((rss_b - rss_a)) (peak +$((rss_peak - rss_a)))"
  if ((threads_b > threads_a || rss_b - rss_a > grow_kib)); then
    soak_note="GREW: $soak_note"
    grew=1
  fi
  hd_threads=$(threads_of "$hubdesk_pid")
  hd_rss=$(rss_of "$hubdesk_pid")

  # Exit as a person presses it; Hub Desk ends by itself. A shut-down that needs 3 s is a failure: on a
  # signal, Hub Desk's own watchdog would end it then, with status 1.
  t0=$(now)
  echo exit >&3
  until_ok 10 ended "$hubdesk_pid" || fail "N=$n: Hub Desk did not end within 10 s of Exit"
  exit_s=$(elapsed "$t0" "$(now)")
  status=0
  wait "$hubdesk_pid" || status=$?
  exec 3>&-
  [[ $status == 0 ]] || fail "N=$n: Hub Desk's Exit ended with status $status after $exit_s s"
  awk -v s="$exit_s" 'BEGIN { exit !(s < 3) }' || fail "N=$n: Hub Desk's Exit took $exit_s s, not within 3 s"

  per_bus_threads=$(awk -v a="$threads_idle" -v b="$threads_up" -v n="$n" 'BEGIN { printf "%.2f", (b - a) / n }')
  per_bus_kib=$(awk -v a="$rss_idle" -v b="$rss_up" -v n="$n" 'BEGIN { printf "%.0f", (b - a) / n }')
  row="| $n | $((n * devices_per_box)) | $tree_s | $threads_idle / $threads_up / $per_bus_threads | $(mib "$rss_idle") / $(mib "$rss_up"), $per_bus_kib | $claim_min / $claim_med / $claim_max | $release_med | $version_ms | $soak_note | $idle_cpu | $hd_threads, $(mib "$hd_rss") | $exit_s, $status |"
  rows+=("$row")
  echo "scale: N=$n boxes up in $boxes_up s; $row"
  stop_all
done

load_after=$(cut -d' ' -f1-3 /proc/loadavg)
total=$(elapsed "$run_start" "$(now)")
{
  echo "load average $load_before before, $load_after after, $cores cores; run took $total s; build $bin"
  echo
  echo "$header"
  echo "|---|---|---|---|---|---|---|---|---|---|---|"
  printf '%s\n' "${rows[@]}"
} | tee ${out:+"$out"}
if [[ ${grew:-0} == 1 ]]; then
  keep_work=1
  die "the driver host's threads or memory grew during a soak (marked GREW above)"
fi
