#!/usr/bin/env bash
# Every program's --help, --version and usage error, and the bash completion
# against the help: each option the help lists (also on a wrapped line) is
# offered where it applies, each command, and the values the help names.
# Usage: completion_test.sh BUILD_DIR COMPLETION_FILE
set -u
build=$1
completion=$2
source "$(dirname "$0")/lib/e2e.sh"
e2e_workdir
work=$E2E_WORK
# shellcheck disable=SC1090
source "$completion"
cd "$work" || exit 1
touch board.sock image.ini

offered() {  # WORD...: the completion of the last word, one a line
  COMP_WORDS=("$@")
  COMP_CWORD=$(($# - 1))
  COMPREPLY=()
  case $1 in
  */devsim | */devsim80) _devsim ;;
  *) _devsim_commands ;;
  esac
  printf '%s\n' "${COMPREPLY[@]}"
}
offers() {  # WORDS... ::: EXPECTED...: each expected word is offered
  local words=() got missing=
  while [ "$1" != ::: ]; do words+=("$1"); shift; done
  shift
  got=$(offered "${words[@]}")
  for want in "$@"; do grep -qxF -- "$want" <<<"$got" || missing+=" $want"; done
  [ -z "$missing" ] || { echo "${words[*]}: lacks$missing (offered: $(echo $got))"; return 1; }
}

for program in devsim devsim80 devsim-flash devsim-monitor; do
  p=$build/$program
  e2e_check "$program --help exits 0 with a usage line" eval '"$p" --help | head -n 1 | grep -q "^Usage: $program "'
  e2e_check "$program --version names the program and its revision" \
    eval '"$p" --version | grep -q "^${program%80} [0-9.]* (.*revision [0-9a-z-]*)$"'
  help=$("$p" --help)
  options=$(grep -o -- '--[a-z0-9-]*' <<<"$help" | sort -u)
  case $program in
  devsim | devsim80)
    # shellcheck disable=SC2086
    e2e_check "$program: every option of the help is offered" offers "$p" -- ::: $options ;;
  *)
    commands=$(sed -n 's/^  \([a-z_]\+\) .*/\1/p; s/^  \([a-z_]\+\)$/\1/p' <<<"$help")
    # shellcheck disable=SC2086
    e2e_check "$program: every command is offered" offers "$p" image.ini '' ::: $commands
    for command in $commands; do
      # The options of the command's entry, wrapped lines too, and the program's own.
      entry=$(awk -v c="$command" '/^  -/ { print; on = 0; next } /^  [^ ]/ { on = ($1 == c) }
                                    !/^ / { on = 0 } on' <<<"$help")
      own=$(grep -o -- '--[a-z0-9-]*' <<<"$entry" | sort -u)
      # shellcheck disable=SC2086
      [ -z "$own" ] || e2e_check "$program $command: its options are offered" offers "$p" image.ini "$command" -- ::: $own
    done ;;
  esac
done

e2e_check "devsim-flash params: the options of the wrapped line" \
  offers "$build/devsim-flash" image.ini params --factory -- ::: --dhcp --name --mac
e2e_check "devsim-flash params --dhcp: on and off" offers "$build/devsim-flash" image.ini params --dhcp '' ::: on off
e2e_check "devsim-flash put: --page and --force" offers "$build/devsim-flash" image.ini put 0 x.htm -- ::: --page --force --type
e2e_check "devsim --monitor: unix: and tcp:127.0.0.1:" offers "$build/devsim" --monitor '' ::: unix: tcp:127.0.0.1:
e2e_check "devsim --monitor unix:: the paths" offers "$build/devsim" --monitor unix:bo ::: unix:board.sock
e2e_check "devsim --speed: the help's speeds" offers "$build/devsim" --speed '' ::: realtime fast paused
e2e_check "devsim --com1: the endpoints and paths" offers "$build/devsim" --com1 '' ::: stdio pty none board.sock
e2e_check "devsim-monitor SOCKET: unix:, tcp:127.0.0.1: and paths" \
  offers "$build/devsim-monitor" '' ::: unix: tcp:127.0.0.1: board.sock
e2e_check "devsim-monitor key: the actions" offers "$build/devsim-monitor" board.sock key '' ::: press release tap
e2e_check "devsim-monitor key tap: the keys" \
  offers "$build/devsim-monitor" board.sock key tap '' ::: 0 9 A D '\*' '\#'
e2e_check "devsim-monitor run: the speeds" offers "$build/devsim-monitor" board.sock run '' ::: realtime fast
e2e_check "devsim-monitor expect: --ticks and --timeout" offers "$build/devsim-monitor" board.sock expect 1 -- ::: --ticks --timeout
# The values offered are the help's.
monitor_help=$("$build/devsim-monitor" --help)
e2e_check "the key actions and speeds are those of the help" \
  eval 'grep -q "press, release or tap" <<<"$monitor_help" && grep -q "^  run SPEED  *realtime or fast" <<<"$monitor_help"'

e2e_check_exit "devsim-monitor without arguments: usage, exit 2" 2 "$build/devsim-monitor"
e2e_check "and it calls only SOCKET and COMMAND required" \
  eval 'grep -q "required: socket, command$" "$work/err"'

e2e_finish
