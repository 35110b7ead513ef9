# shellcheck shell=bash
# Sourced by the checks of an unpacked package tree: a private X display,
# the window driven through it with xdotool the way a person would, and
# the reading of a card the firmware went onto.
# Needs: Xvfb, xdotool, xxhsum, mtools.

# Starts Xvfb on a free display (-displayfd picks it) and exports DISPLAY;
# XVFB_PID is the server's process. $1: a folder for its log and fifo.
start_display() {
  local fifo=$1/displayfd
  mkfifo "$fifo"
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$fifo" 2>"$1/xvfb.log" &
  XVFB_PID=$!
  local number
  if ! read -r -t 20 number <"$fifo"; then
    echo "Xvfb did not start: $(cat "$1/xvfb.log")" >&2
    return 1
  fi
  rm -f "$fifo"
  export DISPLAY=":$number"
}

# Prints the id of a visible window whose whole title is one of the given
# names, waiting up to $1 seconds; fails when none appears.
wait_for_window() {
  local seconds=$1; shift
  local pattern id
  pattern="^($(IFS='|'; echo "$*"))\$"
  local end=$((SECONDS + seconds))
  while [ "$SECONDS" -le "$end" ]; do
    id=$(xdotool search --onlyvisible --name "$pattern" 2>/dev/null | head -n 1 || true)
    if [ -n "$id" ]; then
      echo "$id"
      return 0
    fi
    sleep 0.2
  done
  return 1
}

# Chooses the first card of the list with a click on its row, types the
# firmware path into the upgrade file field and presses Install. From the
# list, Tab goes to Refresh, Install, then the file field; Shift+Tab goes
# back to Install.
choose_first_card_and_install() {
  local window=$1 firmware=$2
  xdotool windowfocus --sync "$window"
  # The first row, under the menu bar and the list's frame.
  xdotool mousemove --window "$window" 60 61 click 1
  sleep 0.2
  xdotool key --delay 100 Tab Tab Tab ctrl+a
  xdotool type --delay 5 "$firmware"
  xdotool key --delay 100 shift+Tab space
}

# Checks that the card image holds firmware as SYSTEM/KT4410.brn, byte for
# byte, as tavfs and mtools read it, and that the volume is sound. $1: tavfs.
check_card_holds() {
  local tavfs=$1 card=$2 firmware=$3 work=$4
  local status
  status=$("$tavfs" status "$card")
  echo "$status" | sed 's/^/    tavfs status: /'
  grep -qx 'firmware_files: 1' <<<"$status" || { echo "FAIL: tavfs status does not count one firmware file" >&2; return 1; }
  "$tavfs" get "$card" SYSTEM/KT4410.brn "$work/read-back.brn" --readonly >/dev/null
  local want got
  want=$(xxhsum -q -H2 "$firmware" | cut -d' ' -f1)
  got=$(xxhsum -q -H2 "$work/read-back.brn" | cut -d' ' -f1)
  echo "    xxh128 of the firmware $want, of SYSTEM/KT4410.brn read by tavfs get $got"
  [ -n "$want" ] && [ "$want" = "$got" ] || { echo "FAIL: the card's firmware differs from the host file" >&2; return 1; }
  mtype -i "$card@@1M" ::/SYSTEM/KT4410.brn | cmp -s - "$firmware" ||
    { echo "FAIL: mtype reads other bytes from SYSTEM/KT4410.brn" >&2; return 1; }
  echo "    mtype reads SYSTEM/KT4410.brn identical to the firmware"
  "$tavfs" check "$card" | sed 's/^/    tavfs check: /'
  "$tavfs" check "$card" >/dev/null || { echo "FAIL: tavfs check finds problems" >&2; return 1; }
}
