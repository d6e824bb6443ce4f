#!/usr/bin/env bash
# Telnet and FTP through the user-mode network's forwards on 127.0.0.1, as a
# user without root reaches them: a Telnet login and a command; FTP in
# passive mode with curl and lftp, whose data connections go to the forward
# the network adds for the port the device announces.
# Usage: servers_user_net.sh DEVSIM FACTORY_PASSWORD
set -u
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib/e2e.sh"
devsim=$1
password=$2
e2e_need curl lftp python3
e2e_workdir
work=$E2E_WORK

read -r ftp_port telnet_port < <(e2e_free_ports 2 | tr '\n' ' ')
e2e_spawn "$devsim" --headless --dir "$work" --com1 none \
    --net "user,hostfwd=tcp:$ftp_port-21,hostfwd=tcp:$telnet_port-23,restrict=on" \
    >"$work/devsim.log" 2>&1
pid=$E2E_PID
# Up once the FTP server greets through its forward.
e2e_wait_for --while "$pid" 120 e2e_greets "$ftp_port" 220 ||
    { e2e_fail "the FTP server does not greet on 127.0.0.1:$ftp_port"; cat "$work/devsim.log"; exit 1; }

e2e_check "Telnet: login and a command through 127.0.0.1" \
    python3 "$here/lib/telnet_client.py" 127.0.0.1 "$telnet_port" command "$password"

url="ftp://ADMIN:$password@127.0.0.1:$ftp_port"
head -c 4000 /dev/urandom >"$work/four"
fcurl() { curl -s --max-time 30 --ftp-skip-pasv-ip "$@"; }
e2e_check "curl, passive: LIST" test "$(fcurl "$url/")" = "-r Empty"
e2e_check "curl, passive: STOR" fcurl -T "$work/four" "$url/3.bin"
fcurl "$url/3.bin" -o "$work/four.back"
e2e_check "curl, passive: RETR byte-exact" cmp "$work/four" "$work/four.back"
out=$(lftp -u "ADMIN,$password" -p "$ftp_port" -e "set ftp:ignore-pasv-address true; set net:max-retries 2; set net:timeout 20; put $work/four -o B.txt; ls; get B.txt -o $work/four.lftp; bye" 127.0.0.1 2>&1)
e2e_check "lftp, passive: put and ls" grep -q "4000 Jan 1 2007  B.TXT" <<<"$out"
e2e_check "lftp, passive: get byte-exact" cmp "$work/four" "$work/four.lftp"

[ "$e2e_failures" -eq 0 ] || cat "$work/devsim.log"
e2e_finish
