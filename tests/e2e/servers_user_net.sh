#!/usr/bin/env bash
# Telnet and FTP through the user-mode network's forwards on 127.0.0.1, as a
# user without root reaches them: a Telnet login and a command; FTP in
# passive mode with curl and lftp, whose data connections go to the forward
# the network adds for the port the device announces.
# Usage: servers_user_net.sh DEVSIM FACTORY_PASSWORD
set -u
here=$(cd "$(dirname "$0")" && pwd)
devsim=$1
password=$2
work=$(mktemp -d)
pid=""
cleanup() {
    if [ -n "$pid" ]; then kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; fi
    rm -rf "$work"
}
trap cleanup EXIT
failures=0
check() {  # DESCRIPTION COMMAND...
    local what=$1
    shift
    if "$@"; then echo "ok: $what"; else echo "FAIL: $what"; failures=$((failures + 1)); fi
}
for tool in curl lftp python3; do
    command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
done

read -r ftp_port telnet_port < <(python3 -c '
import socket
s = [socket.socket() for _ in range(2)]
for x in s: x.bind(("127.0.0.1", 0))
print(*[x.getsockname()[1] for x in s])')
"$devsim" --headless --dir "$work" --com1 none \
    --net "user,hostfwd=tcp:$ftp_port-21,hostfwd=tcp:$telnet_port-23,restrict=on" \
    >"$work/devsim.log" 2>&1 &
pid=$!
for _ in $(seq 50); do
    curl -s --max-time 2 "telnet://127.0.0.1:$ftp_port" </dev/null 2>/dev/null | grep -q 220 && break
    sleep 0.2
done

check "Telnet: login and a command through 127.0.0.1" \
    python3 "$here/lib/telnet_client.py" 127.0.0.1 "$telnet_port" command "$password"

url="ftp://ADMIN:$password@127.0.0.1:$ftp_port"
head -c 4000 /dev/urandom >"$work/four"
fcurl() { curl -s --max-time 30 --ftp-skip-pasv-ip "$@"; }
check "curl, passive: LIST" test "$(fcurl "$url/")" = "-r Empty"
check "curl, passive: STOR" fcurl -T "$work/four" "$url/3.bin"
fcurl "$url/3.bin" -o "$work/four.back"
check "curl, passive: RETR byte-exact" cmp "$work/four" "$work/four.back"
out=$(lftp -u "ADMIN,$password" -p "$ftp_port" -e "set ftp:ignore-pasv-address true; set net:max-retries 2; set net:timeout 20; put $work/four -o 4.txt; ls; get 4.txt -o $work/four.lftp; bye" 127.0.0.1 2>&1)
check "lftp, passive: put and ls" grep -q "4000 Jan 1 2007  4.TXT" <<<"$out"
check "lftp, passive: get byte-exact" cmp "$work/four" "$work/four.lftp"

if [ "$failures" -ne 0 ]; then
    cat "$work/devsim.log"
    echo "$failures check(s) failed"
    exit 1
fi
