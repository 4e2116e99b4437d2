#!/usr/bin/env bash
# Runs a command in a clone of this checkout on a fresh Debian 12 (bookworm)
# system: a minimal root file system made anew with mmdebstrap (Debian's
# essential packages and apt, nothing more: no compiler, no CMake, no Python,
# no git), with the checkout's committed HEAD cloned into /root/project by
# this machine's git. Whatever the command needs, the project's own scripts
# must install. CI runs the README's first command with it:
#
#   bash scripts/fresh-debian.sh [--] COMMAND [ARG...]
#   bash scripts/fresh-debian.sh -- bash scripts/quickstart.sh out
#
# Needs root (mmdebstrap, mounts, chroot); installs mmdebstrap through apt-get
# when it is missing. The root is made under /var/tmp and removed afterwards,
# also when a step or the command fails or the script is stopped by a signal.
# Its folder names the script as its owner; should the script be killed with
# SIGKILL, the command dies with it, and a later run removes the root (only
# roots whose owner is gone: another run's root stays while it runs).
# Uncommitted changes of the checkout are not in the clone.
#
# The command runs as root in /root/project, in a mount and process namespace
# of its own: the root's /proc, /dev and /sys are mounted there only and go
# with it, and no process of it outlives it or the script. It gets this script's standard
# input, Debian's default PATH and none of this shell's variables but the
# package clients': PIP_*, the proxy variables and the CA bundle variables.
# The package clients inside reach the same registries as this machine: apt
# uses its sources (when it is a Debian 12 system itself) and its Acquire
# proxy and validity settings; its certificate authorities, resolv.conf and
# system-wide pip settings (/etc/pip.conf, /etc/xdg/pip/) are copied in.
#
# Exit status: the command's; 2 when a step of making, entering or removing
# the root failed, with one line on stderr naming the step and what to do;
# 130 when interrupted (Ctrl-C), 143 when stopped by SIGTERM, 129 by SIGHUP,
# with one line naming the step (Ctrl-C during the command: the command's own).
set -euo pipefail
root=$(cd -P "$(dirname "$0")/.." && pwd -P)
. "$root/scripts/steps.sh" fresh-debian
usage="usage: bash scripts/fresh-debian.sh [--] COMMAND [ARG...]"

step "reading the arguments" "$usage"
[ "${1:-}" != -- ] || shift
[ $# -gt 0 ]
[[ "$1" != -* ]]

step "finding the committed HEAD of the checkout $root (git)" \
  "run it from a git checkout of the project holding at least one commit"
[ "$(git -C "$root" rev-parse --show-toplevel)" = "$root" ]
commit=$(git -C "$root" rev-parse --verify --quiet 'HEAD^{commit}')
if [ -n "$(git -C "$root" status --porcelain --untracked-files=no)" ]; then
  echo "fresh-debian: the checkout has uncommitted changes; the clone holds its committed HEAD ${commit:0:12}" >&2
fi

step "checking for root" "run it as root: making the system, mounting and chroot need it"
[ "$(id -u)" = 0 ]
step "checking that mount and process namespaces can be made (unshare)" \
  "run it where root may make namespaces (a container needs the capability SYS_ADMIN)"
setpriv --pdeathsig KILL unshare --mount --pid --fork --kill-child --propagation private true

if ! command -v mmdebstrap >/dev/null; then
  steps_tempfile log apt
  step "installing mmdebstrap (apt-get)" "see apt-get's messages above (the whole output is in $log)"
  step_log "$log"
  echo "fresh-debian: installing mmdebstrap (apt-get)" >&2
  steps_run env DEBIAN_FRONTEND=noninteractive LC_ALL=C apt-get update -q >"$log" 2>&1
  steps_run env DEBIAN_FRONTEND=noninteractive LC_ALL=C \
    apt-get install -y -q --no-install-recommends -o Dpkg::Use-Pty=0 mmdebstrap >>"$log" 2>&1
  rm -f "$log"
fi

# The long steps (making the system, the command) run in mount and PID
# namespaces of their own: the namespace's first process, a shell, is their
# parent, and when it ends the kernel ends every process left in it. That
# shell dies with unshare (--kill-child), and unshare with this script, even
# when the script is killed with SIGKILL: setpriv gives it the parent-death
# signal before it runs unshare. They run in the background (with this
# script's standard input), so that a signal stops the script at once.
# unshare's own messages are dropped: it says "sigprocmask unblock failed"
# whenever its child is killed with SIGKILL, as stop_child does (whether
# namespaces can be made at all was checked above). The namespace's shell
# takes this script's stderr back from descriptor 3 first.
namespaced=(setpriv --pdeathsig KILL unshare --mount --pid --fork --kill-child --propagation private --)
child=""
fresh=""
in_background() {
  "$@" <&0 3>&2 2>/dev/null &
  child=$!
  local status=0
  wait "$child" || status=$?
  child=""
  return "$status"
}
# Ends a namespace started by in_background: SIGKILL to its first process
# (the kernel then ends the rest), and unshare's exit, which waits for it,
# says every process of it is gone.
stop_child() {
  local first=""
  read -r first _ <"/proc/$child/task/$child/children" 2>/dev/null || true
  kill -s KILL "${first:-$child}" 2>/dev/null || true
  wait "$child" 2>/dev/null || true
  child=""
}

# Mounts at or below the folder $1 as this namespace sees them, the deepest first.
mounts_below() {
  awk -v r="$1" '$5 == r || index($5, r "/") == 1 { print $5 }' /proc/self/mountinfo | sort -r
}
# Removes the root $1. Its namespaces kept every mount of it from this one;
# anything found here came from elsewhere and is unmounted before a file is
# deleted, and nothing is deleted while something stays mounted.
remove_root() {
  local m
  for m in $(mounts_below "$1"); do umount "$m" 2>/dev/null || umount -l "$m" 2>/dev/null || true; done
  [ -z "$(mounts_below "$1")" ] && rm -rf --one-file-system "$1"
}

finish() {
  local status=$? left
  set +e
  exec 2>&"$steps_stderr"
  trap - INT TERM HUP
  [ -z "$steps_job" ] || steps_stop_group "$steps_job" "${steps_signal:-TERM}"
  [ -z "$child" ] || stop_child
  if [ -n "$fresh" ] && [ -d "$fresh" ]; then
    if ! remove_root "$fresh"; then
      left=$(mounts_below "$fresh")
      trap - EXIT
      echo "fresh-debian: failed while removing the root $fresh (still mounted: ${left:-nothing}):" \
        "unmount what findmnt lists below it, then rm -rf --one-file-system $fresh" >&2
      exit 2
    fi
    echo "fresh-debian: removed $fresh" >&2
  fi
  # The command's own status, unless SIGTERM or SIGHUP ended it (a command
  # under Ctrl-C says itself that it was interrupted).
  if [ "$ran" = 1 ] && [ "${steps_signal:-INT}" = INT ]; then
    trap - EXIT
    exit "$status"
  fi
  (exit "$status")
  steps_exit
}
ran=0
trap finish EXIT
trap 'steps_signal=HUP; exit 129' HUP
trap 'steps_signal=INT; steps_interrupted=1; exit 130' INT
trap 'steps_signal=TERM; exit 143' TERM

# A root's folder names its owner: this boot, the PID namespace, the pid and
# the start time of the script that made it. A run removes the roots whose
# owner is gone (killed with SIGKILL, or the machine stopped); a root whose
# owner it cannot see (another PID namespace of this boot) it leaves alone.
start_of() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 0
  stat=${stat##*) }
  set -- $stat
  echo "${20}"
}
step "looking for roots of runs that are gone in /var/tmp" "see the message above"
boot=$(tr -d '-' </proc/sys/kernel/random/boot_id | cut -c 1-16)
pidns=$(readlink /proc/self/ns/pid)
pidns=${pidns//[^0-9]/}
owner="$boot-$pidns-$$-$(start_of $$)"
for old in /var/tmp/quorvex-fresh-debian.*; do
  [[ ${old#/var/tmp/quorvex-fresh-debian.} =~ ^([0-9a-f]+)-([0-9]+)-([0-9]+)-([0-9]+)\.[A-Za-z0-9]+$ ]] || continue
  [ -d "$old" ] && [ ! -L "$old" ] && [ "$(stat -c %u "$old")" = 0 ] || continue
  if [ "${BASH_REMATCH[1]}" = "$boot" ]; then
    [ "${BASH_REMATCH[2]}" = "$pidns" ] && [ "$(start_of "${BASH_REMATCH[3]}")" != "${BASH_REMATCH[4]}" ] || continue
  fi
  if remove_root "$old"; then
    echo "fresh-debian: removed $old, the root of a run that is gone" >&2
  else
    echo "fresh-debian: could not remove $old, the root of a run that is gone (still mounted: $(mounts_below "$old"))" >&2
  fi
done

step "making a folder for the root in /var/tmp" "make room in /var/tmp, where the root is made"
fresh=$(mktemp -d "/var/tmp/quorvex-fresh-debian.$owner.XXXXXX")
chmod 755 "$fresh"

# This machine's apt sources when it is a Debian 12 system itself (mmdebstrap
# pastes them into the root), else mmdebstrap's default: deb.debian.org with
# the updates and security suites. Its Acquire settings go with them (kept in
# the root's apt configuration).
sources=()
if [ "$(. /etc/os-release && echo "${VERSION_CODENAME:-}")" = bookworm ]; then
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
    if [ -f "$f" ] && grep -q '^[[:space:]]*[^#[:space:]]' "$f"; then sources+=("$f"); fi
  done
fi
aptopts=()
while IFS= read -r line; do aptopts+=("--aptopt=$line"); done < <(
  apt-config dump | grep -E '^Acquire::([A-Za-z]+::Proxy|Check-Valid-Until|Check-Date)( |::)' || true)

step "making a minimal Debian 12 in $fresh (mmdebstrap)" \
  "see mmdebstrap's messages above; check the network and apt's sources (/etc/apt/sources.list*)"
echo "fresh-debian: making a minimal Debian 12 in $fresh (mmdebstrap)" >&2
in_background "${namespaced[@]}" /bin/bash -c 'exec 2>&3 3>&-
  "$@"
  exit $?' bash mmdebstrap --quiet --variant=minbase "${aptopts[@]}" bookworm "$fresh" "${sources[@]}" </dev/null

step "copying this machine's settings of the package clients into the root" "see the message above"
# Keyrings the sources name that the root lacks (those of other archives than Debian's).
if [ ${#sources[@]} -gt 0 ]; then
  for k in $(sed -nE 's/^Signed-By:[[:space:]]*(\/[^[:space:]]+).*/\1/p; s/.*signed-by=(\/[^] ,]+).*/\1/p' "${sources[@]}"); do
    if [ -f "$k" ] && [ ! -e "$fresh$k" ]; then
      mkdir -p "$fresh$(dirname "$k")"
      cp "$k" "$fresh$k"
    fi
  done
fi
# The certificate authorities: the bundle as it is here, and the local ones,
# kept should a package in the root run update-ca-certificates.
for p in /etc/ssl/certs/ca-certificates.crt /usr/local/share/ca-certificates /etc/pip.conf /etc/xdg/pip; do
  if [ -e "$p" ]; then
    mkdir -p "$fresh$(dirname "$p")"
    cp -RL "$p" "$fresh$(dirname "$p")/"
  fi
done
# Name resolution as here; an installed system names localhost in /etc/hosts.
rm -f "$fresh/etc/resolv.conf"
cp -L /etc/resolv.conf "$fresh/etc/resolv.conf"
[ -e "$fresh/etc/hosts" ] || printf '127.0.0.1\tlocalhost\n::1\t\tlocalhost ip6-localhost ip6-loopback\n' >"$fresh/etc/hosts"
carried=()
for v in $(compgen -e); do
  case "$v" in
    PIP_* | [Hh][Tt][Tt][Pp]_[Pp][Rr][Oo][Xx][Yy] | [Hh][Tt][Tt][Pp][Ss]_[Pp][Rr][Oo][Xx][Yy] | \
      [Nn][Oo]_[Pp][Rr][Oo][Xx][Yy] | [Aa][Ll][Ll]_[Pp][Rr][Oo][Xx][Yy] | \
      SSL_CERT_FILE | SSL_CERT_DIR | REQUESTS_CA_BUNDLE | CURL_CA_BUNDLE) carried+=("$v=${!v}") ;;
  esac
done

step "cloning the committed HEAD ${commit:0:12} into the root (git clone)" "see git's messages above"
git clone -q --no-local --no-checkout "$root" "$fresh/root/project"
git -C "$fresh/root/project" checkout -q --detach "$commit"

echo "fresh-debian: running in /root/project: $*" >&2
step "running $* in /root/project of the root" ""
ran=1
status=0
in_background "${namespaced[@]}" /bin/bash -c 'exec 2>&3 3>&-
  fresh=$1
  shift
  mount -t proc proc "$fresh/proc" && mount --rbind /dev "$fresh/dev" && mount --rbind /sys "$fresh/sys" ||
    { echo "fresh-debian: failed while mounting /proc, /dev and /sys in the root" >&2; exit 2; }
  "$@"
  exit $?' bash "$fresh" \
  chroot "$fresh" /usr/bin/env -i HOME=/root TERM="${TERM:-dumb}" LANG=C.UTF-8 \
  PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin "${carried[@]}" \
  /bin/bash -c 'cd /root/project && exec "$@"' bash "$@" || status=$?
echo "fresh-debian: exit status $status" >&2
exit "$status"
