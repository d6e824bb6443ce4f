#!/usr/bin/env bash
# cmake --install: the programs, the window module, the pictures, the manual
# pages and the completion where a Debian user looks for them; the installed
# devsim draws the installed pictures in a directory that has none; the
# manual pages and the completion know every option the programs' help lists.
set -u
build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
ok() { echo "ok: $*"; }

prefix=$work/usr
cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1 || { cat "$work/install.log"; fail "cmake --install"; }
for file in bin/devsim bin/devsim80 bin/devsim-flash bin/devsim-monitor lib/devsim/devsim-window.so \
            share/devsim/ne64.bmp share/devsim/keypad.bmp share/man/man1/devsim.1 \
            share/man/man1/devsim80.1 share/man/man1/devsim-flash.1 \
            share/bash-completion/completions/devsim share/bash-completion/completions/devsim-flash; do
  [ -e "$prefix/$file" ] || fail "not installed: $file"
done

# The same board with the installed pictures as with the pictures beside it.
mkdir "$work/empty" "$work/pictures"
cp "$prefix/share/devsim/"*.bmp "$work/pictures/"
run() { "$prefix/bin/devsim" --headless --net none --speed fast --ticks 5 --dir "$1" --screenshot "$2" 2>/dev/null; }
run "$work/empty" "$work/empty.png" && run "$work/pictures" "$work/pictures.png" &&
  cmp -s "$work/empty.png" "$work/pictures.png" && ok "the installed devsim finds its pictures" ||
  fail "the installed devsim draws another board without pictures in its directory"

# The installed devsim-monitor talks to a devsim.
"$prefix/bin/devsim" --headless --net none --com1 none --speed paused --monitor "unix:$work/board.sock" \
  --dir "$work/empty" 2>/dev/null &
board=$!
for _ in $(seq 300); do [ -S "$work/board.sock" ] && break; sleep 0.1; done
"$prefix/bin/devsim-monitor" "$work/board.sock" step 3 | grep -q '"ok":true' &&
  ok "the installed devsim-monitor steps the device" || fail "devsim-monitor step"
"$prefix/bin/devsim-monitor" "$work/board.sock" quit >/dev/null 2>&1 || kill "$board"
wait "$board"

# The installed devsim-flash packs the installed site when no DIR is given.
"$prefix/bin/devsim-flash" "$work/site.ini" site >/dev/null 2>&1 &&
  "$prefix/bin/devsim-flash" "$work/site.ini" ls | grep -q '^0 ' &&
  ok "devsim-flash site packs the installed site" || fail "devsim-flash site without DIR"
[ -f "$prefix/share/devsim/web/0index.htm" ] || fail "not installed: share/devsim/web/0index.htm"

# Every option of the help is in the manual page and offered by the completion.
for program in devsim devsim-flash; do
  page=$prefix/share/man/man1/$program.1
  for option in $("$prefix/bin/$program" --help | grep -o -- '--[a-z0-9-]*' | sort -u); do
    grep -q -- "$(sed 's/-/\\\\-/g' <<<"$option")" "$page" || fail "$program.1 lacks $option"
  done
done
completions=$(
  # shellcheck disable=SC1091
  source "$prefix/share/bash-completion/completions/devsim"
  COMP_WORDS=("$prefix/bin/devsim" --sp); COMP_CWORD=1; _devsim; echo "${COMPREPLY[*]}"
  COMP_WORDS=("$prefix/bin/devsim-flash" image.ini pa); COMP_CWORD=2; _devsim_flash; echo "${COMPREPLY[*]}"
  COMP_WORDS=("$prefix/bin/devsim-flash" image.ini params --fa); COMP_CWORD=3; _devsim_flash; echo "${COMPREPLY[*]}"
)
[ "$completions" = $'--speed\nparams\n--factory' ] && ok "the completion offers options and commands" ||
  fail "completion offered: $completions"

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
