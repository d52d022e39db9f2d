#!/bin/sh
# Run by torvi-sim inside chroot_run.sh: the preset devices are there, and the simulated terminal's
# own /sys does not show in the mount namespace outside.
test -d /sys/bus/usb/devices/1-1:1.0 || { echo "no USB device"; exit 1; }
test -c "$(readlink /dev/ttyS1)" || { echo "no serial line"; exit 1; }
if grep -q " $CHROOT_RUN_ROOT/sys " "$CHROOT_RUN_OUTSIDE_MOUNTS"; then
  echo "the simulated terminal's /sys shows outside its namespace"
  exit 1
fi
