#!/usr/bin/env bash
# devsim-flash builds an image, the device runs on it, and after a normal end
# the image is byte-identical; images and scripts of any shape do not crash
# the device.
set -u
devsim=$1
tool=$2
source "$(dirname "$0")/lib/e2e.sh"
e2e_workdir
work=$E2E_WORK

run_device() {  # description; runs devsim on $work/dir, expects a normal end
  "$devsim" --headless --net none --speed fast --ticks 300 --dir "$work/dir" >"$work/out" 2>"$work/err"
  local got=$?
  if [ "$got" -ne 0 ]; then e2e_fail "$1: devsim ended with $got"; cat "$work/err"; return 1; fi
  if [ "$(stat -c %s "$work/dir/FLASH_NE64.ini")" -lt 16384 ]; then e2e_fail "$1: image is shorter than 16384 bytes"; return 1; fi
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
  e2e_fail "devsim-flash could not build the image"
cp "$image" "$work/built"
"$tool" "$image" ls >"$work/listing.before"

if run_device "built image"; then
  if cmp -s "$image" "$work/built"; then e2e_ok "image byte-identical after a run"; else e2e_fail "the run changed the image"; fi
fi
"$tool" "$image" ls >"$work/listing.after"
cmp -s "$work/listing.before" "$work/listing.after" || e2e_fail "listing differs after the run"
"$tool" "$image" get 1 "$work/picture.copy" && cmp -s "$work/picture.gif" "$work/picture.copy" ||
  e2e_fail "file 1 read back differs"
"$tool" "$image" show | grep -q '10.0.2.15' || e2e_fail "show lacks the IP address"

# DHCP and the device name; bad values leave the image as it was.
cp "$image" "$work/before.params"
"$tool" "$image" params --dhcp on --name "NE64 lab" &&
  "$tool" "$image" show >"$work/show" &&
  grep -q 'DHCP' "$work/show" && grep -q 'device name *NE64 lab$' "$work/show" &&
  e2e_ok "params --dhcp on --name" || e2e_fail "params --dhcp on --name not stored"
"$tool" "$image" params --dhcp off && ! "$tool" "$image" show | grep -q 'DHCP' ||
  e2e_fail "params --dhcp off not stored"
cp "$image" "$work/before.bad"
for bad in "--dhcp yes" "--name 123456789012345678901" "--name a&b" "--name="; do
  # shellcheck disable=SC2086
  "$tool" "$image" params $bad 2>/dev/null
  status=$?
  [ "$status" -eq 2 ] && cmp -s "$image" "$work/before.bad" && e2e_ok "params $bad refused" ||
    e2e_fail "params $bad: exit $status or the image changed"
done
cp "$work/before.params" "$image"

# A random image: no crash, and it is written anew, whole.
head -c 16384 /dev/urandom >"$image"
cp "$image" "$work/random"
inode=$(stat -c %i "$image")
if run_device "random image"; then
  cmp -s "$image" "$work/random" || e2e_fail "the random image came back changed"
  [ "$(stat -c %i "$image")" != "$inode" ] || e2e_fail "the random image was not rewritten"
  e2e_ok "random image"
fi

# Short and oversized images: the missing part reads as erased, a tail is
# ignored by the device and kept as it was.
head -c 100 /dev/urandom >"$image"
cp "$image" "$work/short"
if run_device "short image"; then
  { cat "$work/short"; head -c 16284 /dev/zero | tr '\0' '\377'; } >"$work/short.expected"
  cmp -s "$image" "$work/short.expected" && e2e_ok "short image" || e2e_fail "short image not filled with 0xFF"
fi
head -c 20000 /dev/urandom >"$image"
cp "$image" "$work/long.expected"
inode=$(stat -c %i "$image")
if run_device "oversized image"; then
  cmp -s "$image" "$work/long.expected" && e2e_ok "oversized image" || e2e_fail "oversized image tail not kept"
  [ "$(stat -c %i "$image")" != "$inode" ] || e2e_fail "the oversized image was not rewritten"
fi
rm -f "$image"
if run_device "missing image"; then
  head -c 16384 /dev/zero | tr '\0' '\377' | cmp -s - "$image" && e2e_ok "missing image" ||
    e2e_fail "a first run does not leave an erased image"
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
  run_device "port.sim '$text'" && e2e_ok "port.sim '$text'"
done
{ printf ':0 ETH-0'; for i in $(seq 1 1500); do printf ' %x' $((i % 256)); done; printf '\n'; } >"$work/dir/port.sim"
run_device "port.sim with 1500 data bytes" && e2e_ok "port.sim with 1500 data bytes"
head -c 20000 /dev/urandom >"$work/dir/port.sim"
run_device "random port.sim" && e2e_ok "random port.sim"

# params edits the valid set: only the given fields change; --factory starts
# afresh; the set is printed; addresses a network would refuse leave the
# image as it was.
edit=$work/edit.ini
"$tool" "$edit" params --mac 02-00-00-00-00-07 --ip 10.0.2.15 --mask 255.255.255.0 >/dev/null 2>&1
"$tool" "$edit" params --ip 10.0.2.16 >"$work/out" 2>"$work/err" || e2e_fail "params --ip on a set"
grep -q 'MAC address *02-00-00-00-00-07$' "$work/out" && grep -q 'IP address *10.0.2.16$' "$work/out" &&
  grep -q 'subnet mask *255.255.255.0$' "$work/out" && ! grep -q MAC "$work/err" &&
  e2e_ok "params --ip keeps the MAC and the mask and prints the set" || { e2e_fail "params --ip edited more"; cat "$work/out" "$work/err"; }
"$tool" "$edit" params --factory --ip 10.0.2.17 >"$work/out" 2>"$work/err"
grep -q 'MAC address .*(not set)' "$work/out" && grep -q 'subnet mask *255.255.254.0$' "$work/out" &&
  grep -q 'warning: the MAC address is not set' "$work/err" &&
  e2e_ok "params --factory starts from the factory records, warns of the missing MAC" || e2e_fail "params --factory"
"$tool" "$edit" params --mac 02-00-00-00-00-07 --ip 10.0.2.15 --mask 255.255.255.0 >/dev/null 2>&1
cp "$edit" "$work/edit.before"
while IFS='|' read -r edit_options reason; do
  # shellcheck disable=SC2086
  "$tool" "$edit" params $edit_options >/dev/null 2>"$work/err"
  got=$?
  [ "$got" -eq 2 ] && grep -q "$reason" "$work/err" && cmp -s "$edit" "$work/edit.before" &&
    e2e_ok "params $edit_options refused" || { e2e_fail "params $edit_options: exit $got"; cat "$work/err"; }
done <<'CASES'
--mask 255.0.255.0|not contiguous
--mask 255.255.255.1|not contiguous
--ip 0.0.0.0|0.0.0.0
--ip 10.0.2.0|network address
--ip 10.0.2.255|broadcast address
--mask 255.255.0.0 --ip 10.0.255.255|broadcast address
CASES
"$tool" "$edit" params --ip 10.0.2.255 --mask 255.255.255.254 >/dev/null 2>&1 ||
  e2e_fail "a /31 has no broadcast address to refuse"
"$tool" "$edit" params --ip 10.0.2.15 --mask 255.255.255.0 --gw 10.0.3.1 >/dev/null 2>"$work/err" &&
  grep -q 'warning: gateway 10.0.3.1 is outside the subnet' "$work/err" &&
  e2e_ok "a gateway outside the subnet warns" || e2e_fail "gateway outside the subnet"

# put names every file it replaces (the same name, a name sharing the last
# granule) and refuses a file that would spill over the next one.
"$tool" "$edit" put T "$work/notes" 2>/dev/null && "$tool" "$edit" put 2 "$work/notes" 2>/dev/null
"$tool" "$edit" put U "$work/notes" 2>"$work/err"
grep -q 'U is stored as file T' "$work/err" && grep -q 'file T is replaced' "$work/err" ||
  { e2e_fail "put U over T"; cat "$work/err"; }
"$tool" "$edit" put 2 "$work/notes" 2>"$work/err"
grep -q 'file 2 is replaced' "$work/err" || { e2e_fail "put 2 over 2"; cat "$work/err"; }
cp "$edit" "$work/before-spill"
"$tool" "$edit" put 1 "$work/picture.gif" 2>"$work/err"
[ $? -eq 2 ] && grep -q 'would overwrite file 2 (granule 2): nothing is stored' "$work/err" &&
  cmp -s "$edit" "$work/before-spill" && e2e_ok "put names the files it replaces and spills over none" ||
  { e2e_fail "put 1 over 2"; cat "$work/err"; }

# One owner: while a device runs on the directory a second run and every
# change by devsim-flash are refused with the owner's process id; reading
# is fine; after a kill -9 the image is free again at once.
rm -f "$work/dir/port.sim"
"$tool" "$image" put 0 "$work/index.htm" && "$tool" "$image" put 1 "$work/notes" || e2e_fail "put before the lock test"
e2e_spawn "$devsim" --headless --net none --speed realtime --dir "$work/dir" >/dev/null 2>"$work/owner.err"
owner=$E2E_PID
owner_named() {  # reading does not lock, so the device's start is not raced
  "$tool" "$image" ls >/dev/null 2>"$work/err" || e2e_fail "an image in use cannot be listed"
  grep -q "in use by process $owner" "$work/err"
}
e2e_wait_for --while "$owner" 120 owner_named
grep -q "in use by process $owner" "$work/err" || { e2e_fail "ls does not tell the image is in use"; cat "$work/owner.err"; }
cp "$image" "$work/owned"
for command in "put 0 $work/index.htm" "put 5 $work/notes" "params --ip 10.0.0.9" "rm 1"; do
  # shellcheck disable=SC2086
  "$tool" "$image" $command >/dev/null 2>"$work/err"
  [ $? -eq 2 ] && grep -q "in use by process $owner" "$work/err" || e2e_fail "devsim-flash $command on an image in use"
done
cmp -s "$image" "$work/owned" && e2e_ok "devsim-flash refuses to change an image in use" ||
  e2e_fail "a refused change altered the image"
"$tool" "$image" ls >/dev/null && "$tool" "$image" show >/dev/null || e2e_fail "an image in use cannot be read"
"$devsim" --headless --net none --speed fast --ticks 10 --dir "$work/dir" >/dev/null 2>"$work/err"
got=$?
[ "$got" -eq 2 ] && grep -qx "devsim: $work/dir/FLASH_NE64.ini is in use by process $owner" "$work/err" &&
  e2e_ok "a second run on the directory is refused" || { e2e_fail "second run: exit $got"; cat "$work/err"; }
(cd "$work/dir" && "$devsim" --headless --net none --speed fast --ticks 10 >/dev/null 2>"$work/err")
grep -qx "devsim: FLASH_NE64.ini is in use by process $owner" "$work/err" || { e2e_fail "second run in the directory"; cat "$work/err"; }
kill -KILL "$owner" || { e2e_fail "the owner ended early"; cat "$work/owner.err"; }
wait "$owner" 2>/dev/null
"$tool" "$image" rm 0 2>"$work/err" && e2e_ok "the lock goes with a killed owner" || { e2e_fail "image still locked after kill -9"; cat "$work/err"; }

e2e_finish
