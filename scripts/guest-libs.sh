# Sourced by scripts/kernel-modules and scripts/board-run: copies an ARM program's run-time
# libraries and its loader into a guest's root folder.
#   guest_add_libraries ROOTFS PROGRAM [LIBDIR...]
# Libraries come from the given folders (a build's own first), the cross toolchain's run time of
# the board's armel ABI, or the armel packages scripts/install-deps unpacks (OpenSSL), and all go
# into ROOTFS/lib, where the loader looks. Prints what is missing and returns 1 then.
guest_add_libraries() {
  local rootfs=$1 program=$2; shift 2
  local armel_root=${TORVI_ARMEL_ROOT:-/var/cache/torvi-armel/root}
  local -a lib_dirs=("$@" /usr/arm-linux-gnueabi/lib "$armel_root/usr/lib/arm-linux-gnueabi"
    "$armel_root/lib/arm-linux-gnueabi")
  mkdir -p "$rootfs/lib"
  local -a pending=("$program") seen=()
  local elf lib found dir
  while [ ${#pending[@]} -gt 0 ]; do
    elf=${pending[0]}; pending=("${pending[@]:1}")
    for lib in $(readelf -d "$elf" | sed -nE 's/.*\(NEEDED\).*\[(.*)\]/\1/p'); do
      [[ " ${seen[*]} " == *" $lib "* ]] && continue
      seen+=("$lib"); found=""
      for dir in "${lib_dirs[@]}"; do
        if [ -e "$dir/$lib" ]; then found=$(readlink -f "$dir/$lib"); break; fi
      done
      [ -n "$found" ] || { echo "$program needs $lib, which is not installed"; return 1; }
      [ -e "$rootfs/lib/$lib" ] || cp "$found" "$rootfs/lib/$lib"
      pending+=("$rootfs/lib/$lib")
    done
  done
  local loader loader_file=""
  loader=$(readelf -l "$program" | sed -nE 's/.*interpreter: (.*)\]/\1/p')
  [ -n "$loader" ] || return 0
  for dir in "$(dirname "$loader")" "${lib_dirs[@]}"; do
    if [ -e "$dir/$(basename "$loader")" ]; then loader_file=$(readlink -f "$dir/$(basename "$loader")"); break; fi
  done
  [ -n "$loader_file" ] || { echo "the loader $loader of $program is not installed"; return 1; }
  mkdir -p "$rootfs$(dirname "$loader")"
  cp "$loader_file" "$rootfs$loader"
}
