#!/usr/bin/env bash
# cmake --install: the programs, the window module, the pictures, the manual
# pages, the README and the completion where a Debian user looks for them; the installed
# devsim draws the installed pictures in a directory that has none; the
# manual pages and the completion know every option the programs' help lists.
set -u
build=$1
source "$(dirname "$0")/lib/e2e.sh"
e2e_workdir
work=$E2E_WORK

prefix=$work/usr
cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1 || { cat "$work/install.log"; e2e_fail "cmake --install"; }
for file in bin/devsim bin/devsim80 bin/devsim-flash bin/devsim-monitor lib/devsim/devsim-window.so \
            share/devsim/ne64.bmp share/devsim/keypad.bmp share/man/man1/devsim.1 \
            share/man/man1/devsim80.1 share/man/man1/devsim-flash.1 share/man/man1/devsim-monitor.1 \
            share/bash-completion/completions/devsim share/bash-completion/completions/devsim-flash \
            share/bash-completion/completions/devsim-monitor share/doc/devsim/README.md; do
  [ -e "$prefix/$file" ] || e2e_fail "not installed: $file"
done

# The manual pages have the sections a user looks for beyond the options,
# devsim's the files of its working directory, and groff finds no fault.
for page in devsim devsim-flash devsim-monitor; do
  file=$prefix/share/man/man1/$page.1
  for section in NAME SYNOPSIS DESCRIPTION OPTIONS "EXIT STATUS" FILES EXAMPLES "SEE ALSO"; do
    [ "$page" != devsim ] && [ "$section" = OPTIONS ] && section=COMMANDS
    grep -qx ".SH $section" "$file" || e2e_fail "$page.1 has no $section"
  done
  warnings=$(groff -man -ww -z "$file" 2>&1)
  [ -z "$warnings" ] || e2e_fail "$page.1: $warnings"
done
text=$(MANWIDTH=200 man -l "$prefix/share/man/man1/devsim.1" 2>/dev/null)
for name in FLASH_NE64.ini port.sim ethernet.eth NIC.ini ne64.bmp keypad.bmp; do
  grep -q "^ *\(.*, \)\?$name" <<<"$text" || e2e_fail "devsim(1) FILES lacks $name"
done
grep -q 'Exit status: 0 normal end' <<<"$("$prefix/bin/devsim" --help)" &&
  grep -q "^ *0 \+normal end" <<<"$text" && grep -q "outputs differ from the recording" <<<"$text" &&
  e2e_ok "the manual pages' sections" ||
  e2e_fail "devsim(1)'s exit status is not the help's"

# After a partial build (scripts/run builds only the programs it runs)
# cmake --install stops before copying anything and names what is missing.
partial=$work/partial
cmake -S "$(dirname "$0")/../.." -B "$partial" -G Ninja >/dev/null 2>&1 || e2e_fail "configure a scratch build"
cmake --install "$partial" --prefix "$work/partial-usr" >"$work/partial.log" 2>&1
got=$?
[ "$got" -ne 0 ] && grep -q 'not built: devsim, devsim80, devsim-flash, devsim-window' "$work/partial.log" &&
  [ -z "$(find "$work/partial-usr" -type f 2>/dev/null)" ] &&
  e2e_ok "an install of a partial build fails before copying, naming the targets" ||
  { e2e_fail "install of a partial build: exit $got, files: $(find "$work/partial-usr" -type f 2>/dev/null | wc -l)"; cat "$work/partial.log"; }

# The same board with the installed pictures as with the pictures beside it.
mkdir "$work/empty" "$work/pictures"
cp "$prefix/share/devsim/"*.bmp "$work/pictures/"
run() { "$prefix/bin/devsim" --headless --net none --speed fast --ticks 5 --dir "$1" --screenshot "$2" 2>/dev/null; }
run "$work/empty" "$work/empty.png" && run "$work/pictures" "$work/pictures.png" &&
  cmp -s "$work/empty.png" "$work/pictures.png" && e2e_ok "the installed devsim finds its pictures" ||
  e2e_fail "the installed devsim draws another board without pictures in its directory"

# The installed devsim-monitor talks to a devsim.
e2e_spawn "$prefix/bin/devsim" --headless --net none --com1 none --speed paused \
  --monitor "unix:$work/board.sock" --dir "$work/empty" 2>/dev/null
board=$E2E_PID
e2e_wait_for --while "$board" 120 test -S "$work/board.sock"
"$prefix/bin/devsim-monitor" "$work/board.sock" step 3 | grep -q '"ok":true' &&
  e2e_ok "the installed devsim-monitor steps the device" || e2e_fail "devsim-monitor step"
"$prefix/bin/devsim-monitor" "$work/board.sock" quit >/dev/null 2>&1 || kill "$board"
wait "$board"

# The package where the prefix's python3 looks (Debian's dist-packages), its
# pytest plugin found through its entry point, the board started from the
# prefix's bin/.
mkdir "$work/pytest"
cat >"$work/pytest/test_installed.py" <<'EOF'
import devsim
def test_installed(board):
    assert devsim.__file__.startswith(board.programs.removesuffix("bin"))
    board.uart[1].write("\r")
    board.uart[1].expect("User name:", ticks=100)
EOF
packages=$(/usr/bin/python3 -c 'import site, sys; print(":".join(site.getsitepackages([sys.argv[1]])))' "$prefix")
(cd "$work/pytest" && env -u DEVSIM_BUILD -u DEVSIM PYTHONPATH="$packages" /usr/bin/python3 -m pytest \
   -q -p no:cacheprovider test_installed.py >"$work/pytest.log" 2>&1) &&
  e2e_ok "the installed package's pytest plugin runs a board of the prefix" ||
  { cat "$work/pytest.log"; e2e_fail "the installed Python package (python3-pytest from scripts/setup --tests)"; }

# The installed devsim-flash packs the installed site when no DIR is given.
"$prefix/bin/devsim-flash" "$work/site.ini" site >/dev/null 2>&1 &&
  "$prefix/bin/devsim-flash" "$work/site.ini" ls | grep -q '^0 ' &&
  e2e_ok "devsim-flash site packs the installed site" || e2e_fail "devsim-flash site without DIR"
[ -f "$prefix/share/devsim/web/0index.htm" ] || e2e_fail "not installed: share/devsim/web/0index.htm"

# Every option of the help is in the manual page and offered by the completion.
for program in devsim devsim-flash devsim-monitor; do
  page=$prefix/share/man/man1/$program.1
  for option in $("$prefix/bin/$program" --help | grep -o -- '--[a-z0-9-]*' | sort -u); do
    grep -q -- "$(sed 's/-/\\\\-/g' <<<"$option")" "$page" || e2e_fail "$program.1 lacks $option"
  done
done
completions=$(
  # shellcheck disable=SC1091
  source "$prefix/share/bash-completion/completions/devsim"
  COMP_WORDS=("$prefix/bin/devsim" --sp); COMP_CWORD=1; _devsim; echo "${COMPREPLY[*]}"
  COMP_WORDS=("$prefix/bin/devsim" --speed ''); COMP_CWORD=2; _devsim; echo "${COMPREPLY[*]}"
  COMP_WORDS=("$prefix/bin/devsim-flash" image.ini pa); COMP_CWORD=2; _devsim_commands; echo "${COMPREPLY[*]}"
  COMP_WORDS=("$prefix/bin/devsim-flash" image.ini params --fa); COMP_CWORD=3; _devsim_commands; echo "${COMPREPLY[*]}"
  COMP_WORDS=("$prefix/bin/devsim-monitor" board.sock uart_); COMP_CWORD=2; _devsim_commands; echo "${COMPREPLY[*]}"
  COMP_WORDS=("$prefix/bin/devsim-monitor" board.sock step --f); COMP_CWORD=3; _devsim_commands; echo "${COMPREPLY[*]}"
)
[ "$completions" = $'--speed\nrealtime ticking fast paused\nparams\n--factory\nuart_read\n--follow' ] &&
  e2e_ok "the completion offers options, speeds and commands" ||
  e2e_fail "completion offered: $completions"

e2e_finish
