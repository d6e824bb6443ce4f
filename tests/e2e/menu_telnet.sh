#!/usr/bin/env bash
# The command line over Telnet, through the user-mode network's forward on
# 127.0.0.1 (restrict=on): telnet driven by expect logs in, walks the menus,
# changes and saves the address and quits; a second client is refused; the
# serial terminal is told "Command line blocked" meanwhile, and a wrong
# login three times closes the connection.
set -u
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib/e2e.sh"
devsim=$1
password=${2:-pLomvin}  # the build's factory password
e2e_need expect telnet python3
e2e_workdir
work=$E2E_WORK

port=$(e2e_free_ports 1)
e2e_spawn "$devsim" --headless --net "user,restrict=on,hostfwd=tcp:$port-23" --com1 "pty:$work/com1" \
  --dir "$work" 2>"$work/devsim.err"
pid=$E2E_PID
# Up once the pty is there and the device's Telnet server greets through the
# forward (before that the forward's connections are reset).
e2e_wait_for --while "$pid" 120 test -e "$work/com1" ||
  { e2e_fail "no pty link"; cat "$work/devsim.err"; exit 1; }
stty -F "$work/com1" raw -echo 19200
e2e_wait_for --while "$pid" 120 e2e_greets "$port" "User name:" ||
  { e2e_fail "the Telnet server does not greet on 127.0.0.1:$port"; cat "$work/devsim.err"; exit 1; }

# Runs an expect script (stdin) with the procedures below; the port, the pty
# and the password are its arguments.
session() {  # description
  local what=$1
  { cat <<'EOF'
set timeout 20
log_user 0
set port [lindex $argv 0]
set pty [lindex $argv 1]
proc fail {what} { puts "FAIL: $what"; exit 1 }
proc want {pattern} {
  expect {
    -ex $pattern {}
    timeout { fail "no '$pattern'" }
    eof { fail "closed before '$pattern'" }
  }
}
proc step {send_text pattern} {
  send -- $send_text
  want $pattern
}
proc login {user password} {
  want "User name:"
  step "$user\r" "Password:"
  send -- "$password\r"
}
EOF
    cat
  } >"$work/script.exp"
  e2e_check "$what" expect -f "$work/script.exp" "$port" "$work/com1" "$password"
}

session "login, menus, save and quit over Telnet" <<'EOF'
spawn telnet 127.0.0.1 $port
set telnet $spawn_id
login ADMIN [lindex $argv 2]
want "     Main menu"
want "\r\n#"
# A second client is refused while the first is connected.
spawn telnet 127.0.0.1 $port
set second $spawn_id
expect {
  -i $second "User name:" { fail "a second client got a login" }
  -i $second eof {}
  -i $second timeout { fail "the second client was neither refused nor served" }
}
# The serial terminal is kept out while the session is open.
set fd [open $pty {RDWR NOCTTY}]
fconfigure $fd -translation binary -buffering none
spawn -open $fd
set serial $spawn_id
send -i $serial "\r"
expect {
  -i $serial -ex "Command line blocked\r\n" {}
  -i $serial timeout { fail "no 'Command line blocked' on the serial line" }
}
set spawn_id $telnet
step "5\r" "   Stats. menu"
want "\r\n#"
step "ipstat\r" "\r\nEthernet Statistics\r\n"
want "\r\nOther events = "
step "up\r" "     Main menu"
step "1\r" " LAN configuration"
want "quit                Leave command mode"
step "show_config\r" "\r\nIP address = 192.168.0.3\r\n"
# The user-mode network's gateway answers pings.
step "ping 192.168.0.1\r" "PING response from 192.168.0.1\r\n"
step "arp -a\r" "\r\nARP Table contents:\r\nIP address: 192.168.0.1 MAC address: "
want "\r\nEnd\r\n"
step "set_ip_add 192.168.0.45\r" "\r\n#"
step "show_config\r" "\r\nIP address = 192.168.0.45\r\n"
step "save\r" "\n\rConfiguration saved\n\r"
step "quit\r" "\n\rBye Bye\n\r"
expect {
  eof {}
  timeout { fail "the connection stayed open after quit" }
}
EOF

session "three wrong logins close the connection" <<'EOF'
spawn telnet 127.0.0.1 $port
login ADMIN wrong1
want "Login incorrect"
login ADMIN wrong2
want "Login incorrect"
login ADMIN wrong3
want "Login incorrect"
expect {
  eof {}
  "User name:" { fail "a fourth try was offered" }
  timeout { fail "the connection stayed open" }
}
EOF

e2e_stop "$pid"
e2e_finish
