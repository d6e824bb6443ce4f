#!/usr/bin/env bash
# The files of the working directory and of devsim-flash in the shapes that
# used to lose data or hang: images that cannot be read, read-only images,
# images longer than the flash, FIFOs in place of any file (pictures too), leftovers of
# interrupted saves, names inside another file's span, endless input and a
# full disk for the recording.
set -u
devsim=$1
tool=$2
source "$(dirname "$0")/lib/e2e.sh"
e2e_workdir
work=$E2E_WORK
chmod 755 "$work"

dir=$work/dir
image=$dir/FLASH_NE64.ini
fresh() { rm -rf "$dir"; mkdir "$dir"; chmod 777 "$dir"; }
# devsim on $dir, bounded in time: a hang is a failure, not a stuck test.
device() {  # no network unless the arguments name one (an option is given once)
  local net=(--net none)
  [[ " $* " == *" --net "* ]] && net=()
  timeout -s KILL 20 "$devsim" --headless "${net[@]}" --speed fast --ticks 100 --dir "$dir" "$@" >"$work/out" 2>"$work/err"
}
erased() { head -c 16384 /dev/zero | tr '\0' '\377'; }
# A small image with a parameter set and a file, as a user would have one.
built() { fresh; "$tool" "$image" put 0 "$work/page" >/dev/null && "$tool" "$image" params --ip 10.0.0.9 >/dev/null; cp "$image" "$work/built"; }
printf 'HTTP/1.0 200 OK\r\n\r\nkept' >"$work/page"

# An image that cannot be saved at the end (writes fail beyond 8 KiB, as on a
# full disk) is an exit status of its own, with the reason; the old image
# stays whole.
built
(trap '' XFSZ; ulimit -f 8; exec "$devsim" --headless --net none --speed fast --ticks 100 --dir "$dir" >"$work/out" 2>"$work/err")
got=$?
[ "$got" -eq 1 ] && grep -q "the flash image was not saved to $image" "$work/err" && cmp -s "$image" "$work/built" &&
  e2e_ok "an image that cannot be saved: exit 1, the reason, the old image whole" ||
  { e2e_fail "an image that cannot be saved: exit $got"; cat "$work/err"; }

# An image that exists but cannot be read is a set-up error, left untouched.
fresh; mkdir "$image"
device; got=$?
[ "$got" -eq 2 ] && grep -q "cannot read the flash image" "$work/err" && [ -d "$image" ] &&
  e2e_ok "a directory as the image: exit 2, left alone" || { e2e_fail "a directory as the image: exit $got"; cat "$work/err"; }
fresh; mkfifo "$image"
device; got=$?
[ "$got" -eq 2 ] && grep -q "not a regular file" "$work/err" && [ -p "$image" ] &&
  e2e_ok "a FIFO as the image: exit 2 at once, still a FIFO" || { e2e_fail "a FIFO as the image: exit $got"; cat "$work/err"; }
built; chmod 000 "$image"
as_other=()
[ "$(id -u)" -eq 0 ] && as_other=(setpriv --reuid=65534 --regid=65534 --clear-groups)
timeout -s KILL 20 "${as_other[@]}" "$devsim" --headless --net none --speed fast --ticks 100 --dir "$dir" >"$work/out" 2>"$work/err"
got=$?
chmod 600 "$image"
[ "$got" -eq 2 ] && cmp -s "$image" "$work/built" &&
  e2e_ok "an image without read permission: exit 2, its files kept" || { e2e_fail "an unreadable image: exit $got"; cat "$work/err"; }

# A read-only image is never replaced; a writable one keeps mode and owner.
built; chmod 444 "$image"; inode=$(stat -c %i "$image")
device; got=$?
[ "$got" -eq 0 ] && grep -q "read-only" "$work/err" && [ "$(stat -c %i:%a "$image")" = "$inode:444" ] &&
  cmp -s "$image" "$work/built" && e2e_ok "a read-only image is kept as it is, and the run says so" ||
  { e2e_fail "read-only image: exit $got, $(stat -c %i:%a "$image") (was $inode:444)"; cat "$work/err"; }
"$tool" "$image" rm 0 2>"$work/err"; got=$?
[ "$got" -eq 1 ] && grep -q "read-only" "$work/err" && [ "$(stat -c %i:%a "$image")" = "$inode:444" ] &&
  e2e_ok "devsim-flash does not change a read-only image" || e2e_fail "devsim-flash on a read-only image: exit $got"
built; chmod 640 "$image"
[ "$(id -u)" -eq 0 ] && chown 1234:1235 "$image"
before=$(stat -c %a:%u:%g "$image"); inode=$(stat -c %i "$image")
device
[ "$(stat -c %a:%u:%g "$image")" = "$before" ] && [ "$(stat -c %i "$image")" != "$inode" ] &&
  e2e_ok "a saved image keeps its mode and owner ($before)" || e2e_fail "saved image is $(stat -c %a:%u:%g "$image"), was $before"

# Leftovers of interrupted saves are removed at the next start; other files stay.
built; touch "$image.Ab12Zq" "$image.Ab12" "$image.old"
device
[ ! -e "$image.Ab12Zq" ] && [ -e "$image.Ab12" ] && [ -e "$image.old" ] &&
  e2e_ok "a stale temporary is removed, nothing else" || e2e_fail "stale temporaries: $(ls "$dir")"

# FIFOs in place of the other files: a message, and the run goes on and ends.
for name in port.sim NIC.ini; do
  fresh; mkfifo "$dir/$name"
  options=()
  [ "$name" = NIC.ini ] && options=(--net pcap)
  device "${options[@]}"; got=$?
  [ "$got" -eq 0 ] && grep -q "not a regular file" "$work/err" && [ -p "$dir/$name" ] &&
    e2e_ok "a FIFO as $name: a message, the run ends normally" || { e2e_fail "a FIFO as $name: exit $got"; cat "$work/err"; }
done
# --play asks for the capture: a FIFO in its place is a set-up error.
fresh; mkfifo "$dir/ethernet.eth"
device --play; got=$?
[ "$got" -eq 2 ] && grep -q "^devsim: --play: .*not a regular file" "$work/err" && [ -p "$dir/ethernet.eth" ] &&
  e2e_ok "a FIFO as ethernet.eth with --play: exit 2 at once" || { e2e_fail "a FIFO as ethernet.eth: exit $got"; cat "$work/err"; }
# A picture that is no regular file is no picture.
for name in ne64.bmp keypad.bmp; do
  fresh; mkfifo "$dir/$name"
  device --screenshot "$work/board.png"; got=$?
  [ "$got" -eq 0 ] && [ -p "$dir/$name" ] && e2e_ok "a FIFO as $name: no picture, the run ends normally" ||
    { e2e_fail "a FIFO as $name: exit $got"; cat "$work/err"; }
done

# A full disk under the recording: one message, the run goes on. Three ARP
# requests make the device send three replies.
fresh
request="FF FF FF FF FF FF 02 00 00 00 00 09 08 06 00 01 08 00 06 04 00 01 02 00 00 00 00 09 C0 A8 00 0A 00 00 00 00 00 00 C0 A8 00 03"
printf ':0 ETH-0 %s\n+200 ETH-0 %s\n+200 ETH-0 %s\n' "$request" "$request" "$request" >"$dir/port.sim"
device --pcap-out /dev/full; got=$?
[ "$got" -eq 0 ] && [ "$(grep -c "recording stops" "$work/err")" -eq 1 ] &&
  e2e_ok "--pcap-out on a full disk: one message, a normal end" || { e2e_fail "--pcap-out /dev/full: exit $got"; cat "$work/err"; }

# devsim-flash: a FIFO image, endless or huge input, names inside another file.
fresh; mkfifo "$image"
timeout -s KILL 10 "$tool" "$image" ls >/dev/null 2>"$work/err"; got=$?
[ "$got" -eq 2 ] && grep -q "not a regular file" "$work/err" && e2e_ok "devsim-flash refuses a FIFO image" ||
  e2e_fail "devsim-flash on a FIFO: exit $got"
built
timeout -s KILL 10 bash -c 'yes | "$1" "$2" put 0 -' _ "$tool" "$image" 2>"$work/err"; got=$?
[ "$got" -eq 2 ] && grep -q "does not fit" "$work/err" && cmp -s "$image" "$work/built" &&
  e2e_ok "endless standard input does not fit, image unchanged" || { e2e_fail "put from endless input: exit $got"; cat "$work/err"; }
truncate -s 3G "$work/huge"
timeout -s KILL 10 "$tool" "$image" put 5 "$work/huge" 2>"$work/err"; got=$?
rm -f "$work/huge"
[ "$got" -eq 2 ] && grep -q "does not fit" "$work/err" && cmp -s "$image" "$work/built" &&
  e2e_ok "a 3 GB file does not fit, image unchanged" || { e2e_fail "put of a 3 GB file: exit $got"; cat "$work/err"; }
# File 0 of 2,000 bytes spans granules 0 to 3; its data holds fake headers.
fresh
{ for i in $(seq 1 500); do printf '\x10\x00\x05\x00'; done; } >"$work/spanning"
"$tool" "$image" put 0 "$work/spanning" && "$tool" "$image" put 5 "$work/page" || e2e_fail "building the spanning image"
cp "$image" "$work/spanning.image"
for name in 1 2 3; do
  for command in rm get; do
    args=("$command" "$name"); [ "$command" = get ] && args+=("$work/got")
    "$tool" "$image" "${args[@]}" 2>"$work/err"; got=$?
    [ "$got" -eq 2 ] && grep -q "no file $name" "$work/err" && cmp -s "$image" "$work/spanning.image" ||
      e2e_fail "$command $name inside file 0: exit $got, $(cat "$work/err")"
  done
done
cmp -s "$image" "$work/spanning.image" && "$tool" "$image" get 5 "$work/got" && cmp -s "$work/got" "$work/page" &&
  e2e_ok "rm and get of names inside another file: not found, nothing changed" || e2e_fail "the spanning image changed"

e2e_finish
