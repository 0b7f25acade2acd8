#!/usr/bin/env bash
# Runs a command (a test) as root beside a polkit authority of its own, with nothing of
# it reaching the machine: in a mount, process and network namespace of their own, a
# system bus on a private /run, polkitd with polkit's actions and rules folders bound over
# the system's ones, /var/lib and /tmp private (where root's install journal goes, and
# the X servers' lock files and sockets), a loopback of its own, and a user
# "quorvane-test" (and a second one, "quorvane-test2") that exist only in the sandbox's
# /etc/passwd. Everything ends with the
# namespace: when the command ends, the process namespace takes polkitd, the bus and
# any daemon the command left along, and the mounts go with the mount namespace.
#
# The command learns:
#   QUORVANE_POLKIT_SANDBOX=1             it runs in the sandbox
#   QUORVANE_POLKIT_RULES=<folder>        polkit's rules folder, which the command fills
#   QUORVANE_TEST_USER / _UID / _GID      the unprivileged user
#   QUORVANE_TEST_USER2 / _UID2 / _GID2   a second one
#
# Where the machine cannot give this (not root, no namespaces, polkit missing) it says so
# and fails: a test of the privileged route that cannot run must not pass.
set -euo pipefail

fail() {
  echo "polkit sandbox: $*" >&2
  exit 1
}

if [[ -z ${QUORVANE_POLKIT_SANDBOX:-} ]]; then
  [[ $(id -u) == 0 ]] || fail "needs root to make its namespaces (CI runs as root); the privileged route was not tested"
  for tool in unshare ip dbus-daemon dbus-send /usr/lib/polkit-1/polkitd /usr/bin/pkexec /usr/bin/pkcheck; do
    command -v "$tool" >/dev/null || fail "$tool is missing (scripts/setup installs polkitd, pkexec and iproute2)"
  done
  export QUORVANE_POLKIT_SANDBOX=1
  # libmount keeps a table under /run: it goes to a file of the sandbox's own.
  export LIBMOUNT_UTAB=/dev/null
  unshare --mount --pid --net --fork --propagation private true 2>/dev/null ||
    fail "the machine gives no mount, process and network namespaces; the privileged route was not tested"
  exec unshare --mount --pid --net --fork --kill-child --mount-proc --propagation private -- "$0" "$@"
fi

# An X server takes a display whose lock file (/tmp/.X<n>-lock) names a process that is
# gone, and from inside this process namespace every other server's process looks gone
# (as this one's does from outside): sharing /tmp, the sandbox's X servers and the
# machine's would delete each other's lock files and take each other's displays. The
# sandbox's servers get a /tmp of their own, and a network of their own for the abstract
# sockets that X servers and buses also listen on (and the ports the command uses).
# The command and its working folder may themselves lie under /tmp (a build in a clone
# there): their top folders there are held open, and bound back over the private /tmp
# through the open folder (not canonicalised: its path now names the new, empty one).
kept=()
for path in "$(realpath -m -- "$1")" "$PWD"; do
  if [[ $path == /tmp/?* ]]; then
    rest=${path#/tmp/}
    top=/tmp/${rest%%/*}
    [[ " ${kept[*]} " == *" $top "* ]] || kept+=("$top")
  fi
done
held=()
for top in "${kept[@]}"; do
  exec {fd}<"$top" || fail "cannot hold $top open"
  held+=("$fd")
done
mount -t tmpfs -o mode=1777 sandbox-tmp /tmp
for i in "${!kept[@]}"; do
  mkdir -p "${kept[$i]}"
  mount --no-canonicalize --bind "/proc/self/fd/${held[$i]}" "${kept[$i]}" || fail "cannot bind ${kept[$i]} back over the private /tmp"
  eval "exec ${held[$i]}<&-"
done
if [[ -n ${TMPDIR:-} && ! -d $TMPDIR ]]; then
  mkdir -p -m 1777 "$TMPDIR"
fi
ip link set lo up || fail "the sandbox's loopback did not come up"

work=$(mktemp -d /tmp/quorvane-polkit-sandbox.XXXXXX)
chmod 755 "$work"
cleanup() {
  # The bound folders are this namespace's; what they showed lives in $work.
  umount /usr/share/polkit-1/actions /etc/polkit-1/rules.d /etc/passwd /etc/group 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mount -t tmpfs -o mode=755 sandbox-run /run
mkdir -p /run/dbus /run/lock
mount -t tmpfs -o mode=755 sandbox-var-lib /var/lib

mkdir "$work/actions" "$work/rules"
cp -a /usr/share/polkit-1/actions/. "$work/actions/"
chmod 755 "$work/rules"
mount --bind "$work/actions" /usr/share/polkit-1/actions
mount --bind "$work/rules" /etc/polkit-1/rules.d

uid=47110
uid2=47112
cp /etc/passwd "$work/passwd"
cp /etc/group "$work/group"
echo "quorvane-test:x:$uid:$uid:quorvane test user:/nonexistent:/usr/sbin/nologin" >>"$work/passwd"
echo "quorvane-test:x:$uid:" >>"$work/group"
echo "quorvane-test2:x:$uid2:$uid2:second quorvane test user:/nonexistent:/usr/sbin/nologin" >>"$work/passwd"
echo "quorvane-test2:x:$uid2:" >>"$work/group"
chmod 644 "$work/passwd" "$work/group"
mount --bind "$work/passwd" /etc/passwd
mount --bind "$work/group" /etc/group

dbus-daemon --system --fork >/dev/null
/usr/lib/polkit-1/polkitd --no-debug >"$work/polkitd.log" 2>&1 &
owned=false
for _ in $(seq 300); do
  if dbus-send --system --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.PolicyKit1 2>/dev/null | grep -q "boolean true"; then
    owned=true
    break
  fi
  sleep 0.1
done
$owned || fail "polkitd did not come up on the sandbox's system bus: $(cat "$work/polkitd.log")"

mkdir -m 700 "$work/runtime"
export XDG_RUNTIME_DIR=$work/runtime
export QUORVANE_POLKIT_RULES=/etc/polkit-1/rules.d
export QUORVANE_TEST_USER=quorvane-test QUORVANE_TEST_UID=$uid QUORVANE_TEST_GID=$uid
export QUORVANE_TEST_USER2=quorvane-test2 QUORVANE_TEST_UID2=$uid2 QUORVANE_TEST_GID2=$uid2
# Not `exec`: pkexec refuses a caller whose parent is the namespace's first process.
"$@"
