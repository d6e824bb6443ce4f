#!/usr/bin/env bash
# devsim-flash site: the default site packs with its markers and headers
# into an image that keeps its parameter set; directories whose files would
# share granules, or pages with a stray marker byte, are refused with the
# image unchanged.
# Usage: flash_site_test.sh DEVSIM_FLASH SITE_DIR
set -u
tool=$1
site=$2
source "$(dirname "$0")/lib/e2e.sh"
e2e_workdir
work=$E2E_WORK

# --- the default site ------------------------------------------------------
image=$work/FLASH_NE64.ini
"$tool" "$image" params --mac 02-00-00-00-00-01 >/dev/null || e2e_fail "params"
if "$tool" "$image" site "$site" >"$work/out" 2>"$work/err"; then
  e2e_ok "the default site fits: $(tail -n 1 "$work/out")"
else
  e2e_fail "the default site does not pack:"; cat "$work/err"
fi
"$tool" "$image" show | grep -q '02-00-00-00-00-01' || e2e_fail "the parameter set is gone after site"
for f in "$site"/*; do
  name=$(basename "$f")
  "$tool" "$image" get "${name:0:1}" "$work/stored" || { e2e_fail "$name is not stored"; continue; }
  case $name in
  *.htm)
    # A stored page starts with its status line and content type, and each
    # {{Cxy}} became the four bytes 0xA3 C x y.
    head -c 40 "$work/stored" | grep -qaE $'^HTTP/1.0 [0-9]{3} [A-Za-z ]+\r$' ||
      e2e_fail "$name: no status line"
    # The header's charset is the one the page declares.
    charset=$(grep -o -m 1 'charset=[A-Za-z0-9_.:-]*' "$f" | head -n 1)
    grep -qa "^Content-Type: text/html; ${charset:-charset=utf-8}"$'\r$' "$work/stored" ||
      e2e_fail "$name: no content type with ${charset:-charset=utf-8}"
    escapes=$(grep -o '{{...}}' "$f" | wc -l)
    markers=$(LC_ALL=C grep -o $'\xa3' "$work/stored" | wc -l)
    [ "$escapes" -eq "$markers" ] || e2e_fail "$name: $escapes escapes, $markers markers"
    LC_ALL=C grep -q '{{...}}' "$work/stored" && e2e_fail "$name: an escape was left" ;;
  esac
done
e2e_ok "every file stored with its header and markers"
# Marker bytes exactly where the escapes were.
printf '<p>{{vIi}} {{sSD}}{ {{no}} }}\n' >"$work/one.htm"
mkdir "$work/small" && cp "$work/one.htm" "$work/small/0.htm"
printf 'HTTP/1.0 404 Not Found\nContent-Type: text/plain\n\nnone\n' >"$work/small/Tmissing.txt"
"$tool" "$work/small.ini" site "$work/small" >/dev/null || e2e_fail "small site"
"$tool" "$work/small.ini" get 0 - | tail -c +60 |
  cmp -s - <(printf '<p>\xa3vIi \xa3sSD{ {{no}} }}\n') || e2e_fail "markers are not where the escapes were"
"$tool" "$work/small.ini" get T - | cmp -s - <(printf 'HTTP/1.0 404 Not Found\r\nContent-Type: text/plain\r\n\r\nnone\n') ||
  e2e_fail "a file's own header does not get CR LF line ends"
"$tool" "$work/small.ini" ls | grep -q '^T TXT' || e2e_fail "type from the extension"

# --- refusals: message, exit 2, image unchanged -----------------------------
cp "$image" "$work/before"
refuse() {  # description, expected text in the message; the files are in $work/bad
  "$tool" "$image" site "$work/bad" >"$work/out" 2>"$work/err"
  local got=$?
  if [ "$got" -ne 2 ]; then
    e2e_fail "$1: exit $got, expected 2"
  elif ! grep -qF -- "$2" "$work/err"; then
    e2e_fail "$1: message lacks '$2':"; cat "$work/err"
  elif ! cmp -s "$image" "$work/before"; then
    e2e_fail "$1: the image changed"
  else
    e2e_ok "$1 refused: $(head -n 1 "$work/err")"
  fi
  rm -rf "$work/bad"
}
page() { mkdir -p "$work/bad"; head -c "$2" /dev/zero | tr '\0' 'x' >"$work/bad/$1"; }

page 0a.htm 100; page 0b.css 100
refuse "two files of one name" "have the same name 0"
page 2.htm 1100; page 1.htm 600   # 1 spills into 2's granule
refuse "a file spilling into the next" "1.htm (659 bytes stored, granules 1-2) spills into the granule of 2.htm"
page T.htm 100; page z.txt 10   # z shares the last granule with T
refuse "a name beyond T" "T.htm and z.txt share granule T"
page 0.htm 10; printf 'price \xa3 5' >"$work/bad/1.htm"
refuse "a stray marker byte in a page" "byte 0xA3 at offset 6"
page 0.htm 10; page _x.htm 10
refuse "a first character that is no name" "_x.htm: a file's first character"
page S.bin 1100
refuse "a file too big for its place" "S.bin does not fit"
mkdir -p "$work/bad/0dir"
refuse "a directory in the site" "not a regular file"
"$tool" "$image" site "$work/none" >/dev/null 2>"$work/err"
[ $? -eq 2 ] && cmp -s "$image" "$work/before" || e2e_fail "a missing directory"

e2e_finish
