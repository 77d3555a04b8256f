#!/usr/bin/env bash
# The first ./scripts/run on a fresh Debian 12 machine, package installation
# included, for two revisions in the same run.  A minimal Debian 12 root is
# made with debootstrap once (kept as a tarball, $PELK_FRESH_ROOT, default
# /var/tmp/pelk-debian12-root.tar) and unpacked afresh for each revision; the
# revision's files go to /root/pelk in it, and ./scripts/run starts there in
# a chroot, which shares this machine's network but starts no services.  The
# time until /status first answers is measured from outside; the log's time
# stamps split it into installing and configuring (up to the first compile
# step) and building.  Prints both runs and the ratio (revision / base).
#
# Needs root, debootstrap, and the network (apt and npm registries as this
# machine reaches them: the root gets this machine's apt sources and npm
# settings).
# Usage: bench/first_run/fresh.sh BASE_REV [REV (default HEAD)]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
base_rev=${1:?usage: $0 BASE_REV [REV]}
rev=${2:-HEAD}
cache=${PELK_FRESH_ROOT:-/var/tmp/pelk-debian12-root.tar}
[ "$(id -u)" -eq 0 ] || { echo "fresh.sh: needs root (debootstrap, chroot, mounts)" >&2; exit 1; }
. "$here/common.sh"

work=$(mktemp -d /var/tmp/pelk-fresh.XXXXXX)
mounted=()
job=""
cleanup() {
  if [ -n "$job" ]; then kill "$job" 2>/dev/null || true; wait "$job" 2>/dev/null || true; fi
  local i
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do umount -l "${mounted[$i]}" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

if [ ! -f "$cache" ]; then
  command -v debootstrap >/dev/null || { echo "fresh.sh: install debootstrap first" >&2; exit 1; }
  mirror=$(sed -n 's/^URIs: *//p' /etc/apt/sources.list.d/debian.sources 2>/dev/null | head -n 1)
  [ -n "$mirror" ] || mirror=$(awk '$1 == "deb" {print $2; exit}' /etc/apt/sources.list)
  echo "== debootstrap (once, into $cache)"
  debootstrap --variant=minbase bookworm "$work/made" "$mirror" >"$work/debootstrap.log" 2>&1 ||
    { tail -n 20 "$work/debootstrap.log" >&2; exit 1; }
  tar -C "$work/made" -cf "$cache.tmp" . && mv "$cache.tmp" "$cache"
  rm -rf "$work/made"
fi

# One fresh root: unpacked, given this machine's apt sources and name
# resolution, the revision's files, and the demo on a free port.
prepare() {
  local root=$1 r=$2 port=$3
  mkdir -p "$root"
  tar -C "$root" -xf "$cache"
  cp /etc/resolv.conf "$root/etc/resolv.conf"
  if [ -d /etc/apt/sources.list.d ]; then cp -r /etc/apt/sources.list.d/. "$root/etc/apt/sources.list.d/"; fi
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then rm -f "$root/etc/apt/sources.list"; fi
  # npm's settings as this machine has them, with a copy of the CA file they
  # name (the root's own CA bundle is made afresh when ca-certificates installs).
  if [ -f /etc/npmrc ]; then
    local ca
    ca=$(sed -n 's/^cafile *= *//p' /etc/npmrc | head -n 1)
    if [ -n "$ca" ] && [ -f "$ca" ]; then
      mkdir -p "$root/usr/local/share/pelk-fresh"
      cp "$ca" "$root/usr/local/share/pelk-fresh/npm-ca.crt"
      sed 's|^cafile *=.*|cafile=/usr/local/share/pelk-fresh/npm-ca.crt|' /etc/npmrc >"$root/etc/npmrc"
    else
      cp /etc/npmrc "$root/etc/npmrc"
    fi
  fi
  mkdir -p "$root/root/pelk"
  git -C "$repo" archive "$r" | tar -C "$root/root/pelk" -x
  use_port "$root/root/pelk" "$port"
  local m
  for m in proc sys dev dev/pts; do
    mkdir -p "$root/$m"
    case $m in
      proc) mount -t proc proc "$root/proc" ;;
      sys) mount -t sysfs sys "$root/sys" ;;
      *) mount --bind "/$m" "$root/$m" ;;
    esac
    mounted+=("$root/$m")
  done
}

# Seconds from the start to the first answer of /status, and the share up
# to the first compile step; "failed" when the run ends first.
measure() {
  local label=$1 r=$2 root="$work/$1" port t0 t_answer
  port=$(free_port)
  prepare "$root" "$r" "$port"
  echo "== $label ($(git -C "$repo" rev-parse --short "$r")): ./scripts/run in a fresh Debian 12 root; $(load)"
  t0=$EPOCHREALTIME
  chroot "$root" /usr/bin/env -i HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    LANG=C.UTF-8 /bin/bash -c 'cd /root/pelk && exec ./scripts/run' > >(stamp >"$work/$label.log") 2>&1 &
  job=$!
  t_answer=$(wait_status "$job" "$port" 3600) || { tail -n 30 "$work/$label.log" >&2; echo "$label: failed" >&2; exit 1; }
  kill "$job"; wait "$job" 2>/dev/null || true; job=""
  local first_step
  first_step=$(awk '$2 ~ /^\[1\// {print $1; exit}' "$work/$label.log")
  report "$label" "$t0" "$t_answer" "$first_step"
  echo "   after: $(load)"
  local i
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do umount -l "${mounted[$i]}"; done
  mounted=()
  rm -rf "$root"
}

measure base "$base_rev"
measure head "$rev"
ratio base head
