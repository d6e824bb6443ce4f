#!/usr/bin/env bash
# devsim-flash builds an image, the device runs on it, and after a normal end
# the image is byte-identical; images and scripts of any shape do not crash
# the device.
set -u
devsim=$1
tool=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
ok() { echo "ok: $*"; }

run_device() {  # description; runs devsim on $work/dir, expects a normal end
  "$devsim" --headless --net none --speed fast --ticks 300 --dir "$work/dir" >"$work/out" 2>"$work/err"
  local got=$?
  if [ "$got" -ne 0 ]; then fail "$1: devsim ended with $got"; cat "$work/err"; return 1; fi
  if [ "$(stat -c %s "$work/dir/FLASH_NE64.ini")" -lt 16384 ]; then fail "$1: image is shorter than 16384 bytes"; return 1; fi
  return 0
}

mkdir "$work/dir"
image=$work/dir/FLASH_NE64.ini
printf 'HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n<html><body>devsim</body></html>' >"$work/index.htm"
head -c 3000 /dev/urandom >"$work/picture.gif"
head -c 509 /dev/urandom >"$work/notes"

"$tool" "$image" put 0 "$work/index.htm" &&
  "$tool" "$image" put 1 "$work/picture.gif" &&
  "$tool" "$image" put T "$work/notes" --type TXT &&
  "$tool" "$image" params --mac 02-00-00-00-00-01 --ip 10.0.2.15 --gw 10.0.2.2 ||
  fail "devsim-flash could not build the image"
cp "$image" "$work/built"
"$tool" "$image" ls >"$work/listing.before"

if run_device "built image"; then
  if cmp -s "$image" "$work/built"; then ok "image byte-identical after a run"; else fail "the run changed the image"; fi
fi
"$tool" "$image" ls >"$work/listing.after"
cmp -s "$work/listing.before" "$work/listing.after" || fail "listing differs after the run"
"$tool" "$image" get 1 "$work/picture.copy" && cmp -s "$work/picture.gif" "$work/picture.copy" ||
  fail "file 1 read back differs"
"$tool" "$image" show | grep -q '10.0.2.15' || fail "show lacks the IP address"

# DHCP and the device name; bad values leave the image as it was.
cp "$image" "$work/before.params"
"$tool" "$image" params --dhcp on --name "NE64 lab" &&
  "$tool" "$image" show >"$work/show" &&
  grep -q 'DHCP' "$work/show" && grep -q 'device name *NE64 lab$' "$work/show" &&
  ok "params --dhcp on --name" || fail "params --dhcp on --name not stored"
"$tool" "$image" params --dhcp off && ! "$tool" "$image" show | grep -q 'DHCP' ||
  fail "params --dhcp off not stored"
cp "$image" "$work/before.bad"
for bad in "--dhcp yes" "--name 123456789012345678901" "--name a&b" "--name="; do
  # shellcheck disable=SC2086
  "$tool" "$image" params $bad 2>/dev/null
  status=$?
  [ "$status" -eq 2 ] && cmp -s "$image" "$work/before.bad" && ok "params $bad refused" ||
    fail "params $bad: exit $status or the image changed"
done
cp "$work/before.params" "$image"

# A random image: no crash, and it is written anew, whole.
head -c 16384 /dev/urandom >"$image"
cp "$image" "$work/random"
inode=$(stat -c %i "$image")
if run_device "random image"; then
  cmp -s "$image" "$work/random" || fail "the random image came back changed"
  [ "$(stat -c %i "$image")" != "$inode" ] || fail "the random image was not rewritten"
  ok "random image"
fi

# Short and oversized images: the missing part reads as erased, a tail is
# ignored by the device and kept as it was.
head -c 100 /dev/urandom >"$image"
cp "$image" "$work/short"
if run_device "short image"; then
  { cat "$work/short"; head -c 16284 /dev/zero | tr '\0' '\377'; } >"$work/short.expected"
  cmp -s "$image" "$work/short.expected" && ok "short image" || fail "short image not filled with 0xFF"
fi
head -c 20000 /dev/urandom >"$image"
cp "$image" "$work/long.expected"
inode=$(stat -c %i "$image")
if run_device "oversized image"; then
  cmp -s "$image" "$work/long.expected" && ok "oversized image" || fail "oversized image tail not kept"
  [ "$(stat -c %i "$image")" != "$inode" ] || fail "the oversized image was not rewritten"
fi
rm -f "$image"
if run_device "missing image"; then
  head -c 16384 /dev/zero | tr '\0' '\377' | cmp -s - "$image" && ok "missing image" ||
    fail "a first run does not leave an erased image"
fi

# Port scripts of every shape.
scripts=(
  ":0 UART-1 41 42\n+68 uart-1 43\n:100 ET-0 FF FF FF FF FF FF 02 00 00 00 00 09 08 06\n"
  ":0000000000000000000000001 UART-1 41\n"
  ":0 UART-1 41 :0 UART-1 42 +34 ETH-0 01"
  ":5x UART-0 41\n"
)
for text in "${scripts[@]}"; do
  printf '%b' "$text" >"$work/dir/port.sim"
  run_device "port.sim '$text'" && ok "port.sim '$text'"
done
{ printf ':0 ETH-0'; for i in $(seq 1 1500); do printf ' %x' $((i % 256)); done; printf '\n'; } >"$work/dir/port.sim"
run_device "port.sim with 1500 data bytes" && ok "port.sim with 1500 data bytes"
head -c 20000 /dev/urandom >"$work/dir/port.sim"
run_device "random port.sim" && ok "random port.sim"

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
