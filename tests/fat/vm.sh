# Sourced by the runners that boot a test machine (tests/fat/run, tests/powercut/run): Debian's
# kernel, a busybox-static initramfs with the programs and their shared libraries, modules
# uncompressed for busybox insmod.

# Sets kernel and kver to the newest installed Debian kernel that ships the module driver.
vm_find_kernel() {
  local driver=$1 image v
  kernel=""
  kver=""
  for image in $(ls -1 /boot/vmlinuz-* 2>/dev/null | sort -V -r); do
    v=${image#/boot/vmlinuz-}
    if modinfo -k "$v" -F filename "$driver" >/dev/null 2>&1; then
      kernel=$image
      kver=$v
      return 0
    fi
  done
  return 1
}

# Copies an ELF file to root/dest with every shared library it loads, at their own paths.
vm_add_elf() {
  local root=$1 file=$2 dest=$3 lib
  install -D -m 0755 "$file" "$root$dest"
  while read -r lib; do
    [ -e "$root$lib" ] || install -D -m 0755 "$(readlink -f "$lib")" "$root$lib"
  done < <(ldd "$file" 2>/dev/null | grep -o '/[^ ]*' || true)
}

# Copies the modules of kernel kver, uncompressed, to root/lib/modules/NAME.ko.
vm_add_modules() {
  local root=$1 kver=$2 m src
  shift 2
  mkdir -p "$root/lib/modules"
  for m in "$@"; do
    src=$(modinfo -k "$kver" -F filename "$m") || { echo "module $m missing for $kver" >&2; return 1; }
    case "$src" in
      *.ko) cp "$src" "$root/lib/modules/$m.ko" ;;
      *.ko.xz) xz -dc "$src" >"$root/lib/modules/$m.ko" ;;
      *.ko.zst) zstd -qdc "$src" >"$root/lib/modules/$m.ko" ;;
      *.ko.gz) gzip -dc "$src" >"$root/lib/modules/$m.ko" ;;
      *) echo "module $src: unknown compression" >&2; return 1 ;;
    esac
  done
}

# Packs root into the newc archive out.
vm_pack() {
  local root=$1 out=$2
  (cd "$root" && find . | LC_ALL=C sort | cpio -o -H newc -R 0:0 --quiet) >"$out"
}
