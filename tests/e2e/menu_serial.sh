#!/usr/bin/env bash
# The command line on the serial line: a terminal (expect) on devsim's pty
# logs in, walks every menu, changes and saves the IP address (it is still
# there after a restart), and an idle login times out.
set -u
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib/e2e.sh"
devsim=$1
password=${2:-pLomvin}  # the build's factory password
e2e_need expect
e2e_workdir
work=$E2E_WORK

start() {  # speed
  e2e_spawn "$devsim" --headless --net none --speed "$1" --com1 "pty:$work/com1" \
    --dir "$work" 2>"$work/devsim.err"
  pid=$E2E_PID
  e2e_wait_for --while "$pid" 120 test -e "$work/com1" ||
    { e2e_fail "no pty link"; cat "$work/devsim.err"; exit 1; }
  stty -F "$work/com1" raw -echo 19200
}

stop() {
  e2e_stop "$pid"
}

# Runs an expect script against the pty; its lines come from stdin.
terminal() {  # description
  local what=$1
  { cat <<'EOF'
set timeout 20
log_user 0
set fd [open [lindex $argv 0] {RDWR NOCTTY}]
fconfigure $fd -translation binary -buffering none
spawn -open $fd
proc fail {what} { puts "FAIL: $what"; exit 1 }
proc want {pattern} {
  expect {
    -ex $pattern {}
    timeout { fail "no '$pattern'" }
  }
}
proc step {send_text pattern} {
  send -- $send_text
  expect {
    -ex $pattern {}
    timeout { fail "no '$pattern' after '[string trim $send_text]'" }
  }
}
proc login {} {
  step "\r" "User name:"
  step "ADMIN\r" "Password:"
  step "[lindex $::argv 1]\r" "[string repeat * [string length [lindex $::argv 1]]]"
  want "     Main menu"
  want "\r\n#"
}
EOF
    cat
  } >"$work/script.exp"
  e2e_check "$what" expect -f "$work/script.exp" "$work/com1" "$password"
}

start realtime
terminal "login and every menu's help" <<'EOF'
login
step "help\r" "4              Go to administration menu\n\r"
step "1\r" " LAN configuration\n\r===================\n\r"
want "set_eth_speed       Set LAN speed (10/100/AUTO)\n\r"
want "show_config_o       Show original network configuration\n\r"
want "arp -d              Delete ARP table\n\r"
want "quit                Leave command mode\n\r\r\n#"
step "show_config\r" "\r\nIP address = 192.168.0.3\r\nMAC address = 00-00-00-00-00-00\r\nSubnet mask = 255.255.254.0\r\nDefault gateway = 192.168.0.1\r\nLAN speed AUTO\r\nDHCP_SERVER - disabled\r\n\r\n#"
step "up\r" "     Main menu"
step "2\r" "   Serial config.\n\r"
want "set_flow              Set flow control (XON/RTS/NONE)\n\r"
want "set_high_water        Set flow stall (%) \[1..99\]\n\r"
step "up\r" "     Main menu"
step "3\r" " Input/Output menu\n\r"
want "set_ddr        Set port type \[1..4\] \[<i>|<o>\n\r"
want "write_port     Set port output \[1..4\] \[0/1\]\n\r"
step "get_ddr 1\r" "\r\nPort direction: OUTPUT\r\n"
step "get_ddr 9\r" "Bad port number\r\n"
step "up\r" "     Main menu"
step "4\r" "   Admin. menu\n\r"
want "set_web_auth     <enable/disable> WEB server authentication\n\r"
want "reset            Reset device\n\r"
step "show_config\r" "Software version V1.3.005\n\rDevice identification: Zeltrov Number 1\r\n#"
step "up\r" "     Main menu"
step "5\r" "   Stats. menu\n\r"
want "r_ipstat         Reset Ethernet statistics\n\r"
step "ipstat\r" "\r\nEthernet Statistics\r\n\r\nTotal Rx frames = "
want "\r\nOther events = "
step "memory\r" "\n\rSystem memory use:\n\r==================\n\rFree heap = 0x"
step "nonsense\r" "\r\n??\r\n#"
step "up\r" "     Main menu"
step "1\r" " LAN configuration"
step "set_ip_add 192.168.0.44\r" "\r\n#"
step "save\r" "\n\rConfiguration saved\n\r"
step "quit\r" "\r\n#"
EOF
stop

start realtime
terminal "the saved address after a restart" <<'EOF'
login
step "1\r" " LAN configuration"
step "show_config\r" "IP address = 192.168.0.44\r\n"
step "show_config_o\r" "IP address = 192.168.0.44\r\n"
EOF
stop

start fast
terminal "an unfinished login times out" <<'EOF'
step "\r" "User name:"
set timeout 60
want "Connection timed out\r\n"
set timeout 20
step "\r" "User name:"
EOF
stop

e2e_finish
