#!/usr/bin/env bash
# The window's privileged path, end to end, with Debian's own pkexec and
# polkitd: the window from an unpacked package tree, run as an unprivileged
# user, starts the tree's disk helper through the real pkexec, which asks the
# real polkitd on a private system bus; a polkit rule of this test lets that
# user run org.holvik.helper without a password. The window is driven to
# install a firmware onto a card image that the helper (root) writes: the
# image belongs to the user but is read-only for it, so the write was root's.
# A second user, whom the rule does not name, is refused by pkexec: the
# window says so and that user's card stays byte-identical.
#
# Everything happens in private mount, PID and network namespaces: the
# tree's files, the test users, the rule, the bus socket and the X display
# are mounts and sockets of those namespaces only, and end with them, even
# when the script is killed. Must run as root.
#
# Usage: pkexec_e2e.sh ROOT
# HOLVIK_E2E_WITHOUT_RULE=1 leaves the rule out: the allowed user is then
# refused too, and the check fails (to see that it can).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

if [ "${1:-}" != --inside ]; then
  [ $# -eq 1 ] || { echo "usage: $0 ROOT" >&2; exit 2; }
  [ "$(id -u)" -eq 0 ] || { echo "pkexec_e2e: must run as root (for its namespaces)" >&2; exit 2; }
  root=$(cd "$1" && pwd)
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  chmod 755 "$work"
  # --kill-child: the namespace's processes end with this script.
  status=0
  unshare --mount --propagation private --pid --fork --kill-child --mount-proc --net \
    bash "$here/pkexec_e2e.sh" --inside "$root" "$work" || status=$?
  exit "$status"
fi

# ---- inside the namespaces ---------------------------------------------------
root=$2
work=$3
. "$here/window_drive.sh"
start=$SECONDS

user=holviktest uid=4711
other=holvikother other_uid=4712
helper=/usr/libexec/holvik/holvik-helper
holvik=$root/usr/bin/holvik
tavfs=$root/usr/bin/tavfs
for f in "$holvik" "$tavfs" "$root$helper" "$root/usr/share/polkit-1/actions/org.holvik.helper.policy"; do
  [ -e "$f" ] || { echo "FAIL: $f is not in the tree" >&2; exit 1; }
done

pids=()
cleanup() {
  local status=$?
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill "${pids[i]}" 2>/dev/null || true
    wait "${pids[i]}" 2>/dev/null || true
  done
  exit "$status"
}
trap cleanup EXIT
trap 'exit 1' INT TERM
fail() {
  echo "FAIL: $*" >&2
  exit 1
}


# The test users, in copies of the account files.
mkdir -p "$work/etc"
for f in passwd group shadow; do cp -p "/etc/$f" "$work/etc/$f"; done
cat >>"$work/etc/passwd" <<USERS
$user:x:$uid:$uid:Holvik test:/nonexistent:/bin/sh
$other:x:$other_uid:$other_uid:Holvik test, not allowed:/nonexistent:/bin/sh
USERS
printf '%s:x:%s:\n%s:x:%s:\n' "$user" "$uid" "$other" "$other_uid" >>"$work/etc/group"
printf '%s:!:19000::::::\n%s:!:19000::::::\n' "$user" "$other" >>"$work/etc/shadow"
for f in passwd group shadow; do mount --bind "$work/etc/$f" "/etc/$f"; done

# The tree's helper where its polkit action names it, and the action.
mkdir -p "$work/libexec/holvik" "$work/actions"
: >"$work/libexec/holvik/holvik-helper"
mount -t overlay overlay -o "lowerdir=$work/libexec:/usr/libexec" /usr/libexec
mount --bind "$root$helper" "$helper"
cp -p /usr/share/polkit-1/actions/* "$work/actions/"
for policy in org.holvik.helper.policy org.holvik.holvik.policy; do : >"$work/actions/$policy"; done
mount --bind "$work/actions" /usr/share/polkit-1/actions
for policy in org.holvik.helper.policy org.holvik.holvik.policy; do
  mount --bind "$root/usr/share/polkit-1/actions/$policy" "/usr/share/polkit-1/actions/$policy"
done

# The rule: the test user may run the helper without a password; every
# question about the helper is logged.
mkdir -p "$work/rules.d"
if [ -z "${HOLVIK_E2E_WITHOUT_RULE:-}" ]; then
  cat >"$work/rules.d/10-holvik-e2e.rules" <<RULE
polkit.addRule(function(action, subject) {
    if (action.id != "org.holvik.helper")
        return polkit.Result.NOT_HANDLED;
    if (subject.user == "$user") {
        polkit.log("holvik-e2e: " + action.id + " allowed for " + subject.user);
        return polkit.Result.YES;
    }
    polkit.log("holvik-e2e: " + action.id + " not allowed here for " + subject.user);
    return polkit.Result.NOT_HANDLED;
});
RULE
fi
chmod -R a+rX "$work/rules.d"
mount --bind "$work/rules.d" /etc/polkit-1/rules.d

# A private system bus and polkitd on it.
mount -t tmpfs -o mode=755 tmpfs /run/dbus
dbus-daemon --system --nofork --nopidfile 2>"$work/dbus.log" &
pids+=($!)
for _ in $(seq 50); do [ -S /run/dbus/system_bus_socket ] && break; sleep 0.1; done
[ -S /run/dbus/system_bus_socket ] || fail "the private system bus did not start: $(cat "$work/dbus.log")"
# Without --no-debug: that option sends polkitd's standard output, where its
# messages and the rules' polkit.log lines go without a journal, to /dev/null.
/usr/lib/polkit-1/polkitd >"$work/polkitd.log" 2>&1 &
pids+=($!)
polkit_up() {
  dbus-send --system --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.PolicyKit1 2>/dev/null | grep -q 'boolean true'
}
for _ in $(seq 100); do polkit_up && break; sleep 0.1; done
polkit_up || fail "polkitd did not take its bus name: $(cat "$work/polkitd.log")"
echo "pkexec e2e: private system bus and polkitd $(dpkg-query -W -f='${Version}' polkitd) up; helper $helper and its action from $root"

# A private X display: its socket in a folder of this namespace.
mkdir -p -m 1777 /tmp/.X11-unix
mount -t tmpfs -o mode=1777 tmpfs /tmp/.X11-unix
start_display "$work"
pids+=("$XVFB_PID")

# The cards: each its user's, read-only for it, in a folder of root's.
mkdir -p -m 755 "$work/cards"
head -c 300000 /dev/urandom >"$work/firmware.brn"
chmod 644 "$work/firmware.brn"
for who in "$user" "$other"; do
  "$tavfs" mkcard "$work/cards/$who.img" --size 64M >/dev/null
  chown "$who:$who" "$work/cards/$who.img"
  chmod 444 "$work/cards/$who.img"
  mkdir -p -m 700 "$work/home-$who"
  chown "$who:$who" "$work/home-$who"
done
if setpriv --reuid="$uid" --regid="$uid" --clear-groups sh -c ": >>'$work/cards/$user.img'" 2>/dev/null; then
  fail "$user can write its card image itself: the check would prove nothing"
fi
echo "    $user cannot write $work/cards/$user.img itself (mode $(stat -c %a "$work/cards/$user.img"))"

# Runs the window as a test user with the card through the helper; the
# window's pid in window_pid, its output in window-USER.log.
start_window() {
  local who=$1 who_uid=$2
  setpriv --reuid="$who_uid" --regid="$who_uid" --clear-groups \
    env -i PATH=/usr/bin:/bin HOME="$work/home-$who" SHELL=/bin/sh USER="$who" LOGNAME="$who" \
    DISPLAY="$DISPLAY" LANG=C.UTF-8 LANGUAGE=de GDK_BACKEND=x11 NO_AT_BRIDGE=1 \
    "$holvik" --helper-image "$work/cards/$who.img" >"$work/window-$who.log" 2>&1 &
  window_pid=$!
  pids+=("$window_pid")
  window=$(wait_for_window 30 Holvik) || fail "the window of $who did not appear: $(cat "$work/window-$who.log")"
}
end_window() {
  kill "$window_pid" 2>/dev/null || true
  wait "$window_pid" 2>/dev/null || true
}

# HOLVIK_E2E_SHOTS=DIR keeps screenshots of the display there.
shoot() {
  [ -n "${HOLVIK_E2E_SHOTS:-}" ] && import -window root "$HOLVIK_E2E_SHOTS/$1.png" || true
}

# ---- allowed: the install goes through pkexec and the helper ---------------
start_window "$user" "$uid"
# The first listing starts the helper through pkexec; then the card is listed.
for _ in $(seq 100); do pgrep -x holvik-helper >/dev/null && break; sleep 0.1; done
pgrep -x holvik-helper >/dev/null || fail "no helper was started: $(cat "$work/window-$user.log")"
helper_pid=$(pgrep -x holvik-helper | head -n 1)
echo "    the window of $user started the helper through pkexec: pid $helper_pid, uid $(ps -o uid= -p "$helper_pid" | tr -d ' '), PKEXEC_UID=$(tr '\0' '\n' <"/proc/$helper_pid/environ" | sed -n 's/^PKEXEC_UID=//p')"
sleep 1.5
choose_first_card_and_install "$window" "$work/firmware.brn"
dialog=$(wait_for_window 40 Erfolg Fehler Success Error) || fail "the install ended in no message box"
title=$(xdotool getwindowname "$dialog")
echo "    the install ended with the message box \"$title\""
[ "$title" = Erfolg ] || fail "the install through the helper failed: $(cat "$work/window-$user.log")"
shoot "$user-installed"
end_window
check_card_holds "$tavfs" "$work/cards/$user.img" "$work/firmware.brn" "$work"
[ "$(stat -c '%U %a' "$work/cards/$user.img")" = "$user 444" ] || fail "the card image's owner or mode changed"
grep -q "holvik-e2e: org.holvik.helper allowed for $user" "$work/polkitd.log" ||
  fail "polkitd logged no authorization: $(cat "$work/polkitd.log")"
grep "holvik-e2e" "$work/polkitd.log" | sed 's/^/    polkitd: /'

# ---- not allowed: pkexec refuses, the card stays as it was -----------------
before=$(sha256sum <"$work/cards/$other.img")
start_window "$other" "$other_uid"
sleep 3
pgrep -x holvik-helper >/dev/null && fail "a helper runs for $other"
shoot "$other-refused"
choose_first_card_and_install "$window" "$work/firmware.brn"
dialog=$(wait_for_window 20 Erfolg Fehler Success Error) || fail "the refused install ended in no message box"
shoot "$other-install-pressed"
title=$(xdotool getwindowname "$dialog")
echo "    $other's window listed no card; its Install ended with the message box \"$title\""
[ "$title" = Fehler ] || fail "the install of $other, whom the rule does not allow, did not fail"
end_window
sed 's/^/    window of '"$other"': /' "$work/window-$other.log"
# With no authentication agent pkexec tries a text one, which has no
# terminal here, and refuses.
grep -Eq "Not authorized|authentication agent" "$work/window-$other.log" || fail "pkexec did not refuse $other"
grep -q "holvik-e2e: org.holvik.helper not allowed here for $other" "$work/polkitd.log" ||
  fail "polkitd was not asked about $other"
[ "$(sha256sum <"$work/cards/$other.img")" = "$before" ] || fail "the refused user's card changed"
echo "    $other's card is byte-identical"
echo "pkexec e2e: passed in $((SECONDS - start)) s"
