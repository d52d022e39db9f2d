#!/bin/sh
# Runs a program inside a chroot whose root directory is not a mount point, as package builders'
# chroots are: a temporary directory with the system's directories and the program's build tree
# bound into it, in a mount namespace of its own whose "/" is shared as a host's is. Fails when the
# program fails. The program finds the chroot's directory outside in CHROOT_RUN_ROOT and the mount
# table outside in CHROOT_RUN_OUTSIDE_MOUNTS, to check that its mounts stay in its own namespace.
# Needs root (skips otherwise, with status 77).
#   chroot_run.sh SOURCE_DIR BUILD_DIR PROGRAM [ARGS...]
set -u
[ "$(id -u)" -eq 0 ] || { echo "needs root"; exit 77; }
command -v unshare >/dev/null && command -v chroot >/dev/null || { echo "needs unshare and chroot"; exit 77; }
source=$1
build=$2
shift 2
if [ "${CHROOT_RUN_INSIDE:-}" != 1 ]; then
  root=$(mktemp -d "${TMPDIR:-/tmp}/chroot-run.XXXXXX") || exit 1
  CHROOT_RUN_INSIDE=1 CHROOT_RUN_ROOT=$root unshare -m "$0" "$source" "$build" "$@"
  rc=$?
  # The binds lived only in the namespace that just ended; what is left are empty directories and
  # copied links.
  rm -rf --one-file-system "$root"
  exit $rc
fi

root=$CHROOT_RUN_ROOT
mount --make-rshared / || exit 1
for d in bin sbin lib lib32 lib64 libx32 usr etc; do
  [ -e "/$d" ] || continue
  if [ -L "/$d" ]; then
    cp -P "/$d" "$root/$d"
  else
    mkdir -p "$root/$d" && mount --rbind "/$d" "$root/$d" || exit 1
  fi
done
mkdir -p "$root/proc" "$root/tmp" "$root/dev" || exit 1
mount -t proc proc "$root/proc" || exit 1
for d in "$source" "$build"; do
  mkdir -p "$root$d" && mount --rbind "$d" "$root$d" || exit 1
done
if mountpoint -q "$root"; then echo "the chroot's root is a mount point"; exit 1; fi
CHROOT_RUN_OUTSIDE_MOUNTS=/proc/$$/mountinfo chroot "$root" "$@"
