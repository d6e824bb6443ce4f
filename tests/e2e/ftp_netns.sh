#!/usr/bin/env bash
# The FTP server with curl and lftp in the namespace harness: login, listing,
# upload, byte-exact download, size and delete in passive and active mode; a
# wrong password, a missing file, a second client; and a 10 KB upload and
# download through a link that loses one in ten segments each way.
# Usage: ftp_netns.sh DEVSIM DEVSIM_FLASH FACTORY_PASSWORD
set -u
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib/netns.sh"
e2e_init "$1" "$2"
source "$here/tcp_harness/tcp_lib.sh"
password=$3
for tool in curl lftp; do
    command -v "$tool" >/dev/null || e2e_skip "$tool is not installed (scripts/setup --tests installs it)"
done
w=$E2E_WORK
url="ftp://ADMIN:$password@$E2E_DEVICE_IP"

ftp_curl() { e2e_client curl -s --max-time 60 "$@"; }
ftp_lftp() {  # COMMANDS
    e2e_client lftp -u "ADMIN,$password" -e "set net:max-retries 2; set net:timeout 20; $1; bye" \
        "$E2E_DEVICE_IP"
}
listed() { grep -q -- "$1" <<<"$2"; }

tcp_device_up
head -c 5000 /dev/urandom >"$w/five"
head -c 10240 /dev/urandom >"$w/ten"

list=$(ftp_curl "$url/")
e2e_check "curl: an empty file system lists '-r Empty'" test "$list" = "-r Empty"
e2e_check "curl, passive: STOR of 5,000 bytes" ftp_curl -T "$w/five" "$url/A.bin"
list=$(ftp_curl "$url/")
e2e_check "curl, passive: LIST shows the file" \
    listed "^-rwxrwxrwx 1 502 502 5000 Jan 1 2007  A.BIN" "$list"
ftp_curl "$url/A.bin" -o "$w/five.back"
e2e_check "curl, passive: RETR byte-exact" cmp "$w/five" "$w/five.back"
e2e_check "curl: SIZE" listed "Content-Length: 5000" "$(ftp_curl -I "$url/A.bin")"
# A.bin spans A to J: it goes before a file starting in front of it may
# take those granules (no upload removes another file).
ftp_curl -Q "DELE A.bin" "$url/" >/dev/null

# 10 KB take 21 granules: from granule 1 they fit, from granule 11 ("B")
# they would run past the end of the flash.
e2e_check "curl, active: STOR" ftp_curl -P - -T "$w/ten" "$url/1.txt"
ftp_curl -P - "$url/1.txt" -o "$w/ten.back"
e2e_check "curl, active: RETR byte-exact" cmp "$w/ten" "$w/ten.back"
e2e_check "curl, active: LIST" listed "10240 Jan 1 2007  1.TXT" "$(ftp_curl -P - "$url/")"
e2e_check "curl: a file that does not fit is denied" eval '! ftp_curl -T "$w/ten" "$url/B.txt"' 
e2e_check "curl: ... and not stored" test "$(ftp_curl "$url/" | grep -c B.TXT)" -eq 0

ftp_curl -Q "DELE 1.txt" "$url/" >/dev/null
e2e_check "curl: DELE removes the file" \
    test "$(ftp_curl "$url/" | grep -c 1.TXT)" -eq 0
ftp_curl "$url/C.txt" -o "$w/missing"
e2e_check "curl: RETR of a missing file is denied (78)" test $? -eq 78
e2e_check "curl: a wrong password gets '530 Log BAD.'" listed "< 530 Log BAD." \
    "$(e2e_client curl -sv --max-time 20 "ftp://ADMIN:wrong@$E2E_DEVICE_IP/" 2>&1)"

# A second client while one is connected: refused. The holder is greeted
# before curl tries, and the server greets again before lftp goes on.
greets() { e2e_client python3 "$e2e_lib/greets.py" "$E2E_DEVICE_IP" 21 220 "$@"; }
coproc HOLDER { greets hold; }
read -r -t 120 held <&"${HOLDER[0]}" || held=
e2e_check "a first client is greeted" test "$held" = held
ftp_curl "$url/" >/dev/null
e2e_check "curl: a second client is refused (7)" test $? -eq 7
exec {HOLDER[1]}>&-   # the holder leaves
wait "$HOLDER_PID"
e2e_wait_for 120 greets

for mode in on off; do
    out=$(ftp_lftp "set ftp:passive-mode $mode; put $w/five -o D.htm; ls; get D.htm -o $w/lftp.$mode; quote SIZE D.htm; rm D.htm; ls" 2>&1)
    e2e_check "lftp, passive-mode $mode: put, ls, get byte-exact, SIZE, rm" \
        eval 'listed "5000 Jan 1 2007  D.HTM" "$out" && listed "213 5000" "$out" && cmp "$w/five" "$w/lftp.$mode" && test "$(tail -1 <<<"$out")" = "-r Empty"'
done

tcp_loss_on
# The one control socket listens again once the last session's close is
# through, which a lost FIN delays: the client tries again meanwhile. A
# failed lossy transfer shows the client's side of the dialogue.
lossy() {  # LOG CURL-ARGUMENTS...
    local log=$1
    shift
    ftp_curl -v --max-time 300 --retry 5 --retry-connrefused --retry-delay 3 "$@" 2>"$log" || { grep -E '^[<>*]' "$log" | tail -15; return 1; }
}
e2e_check "10 % loss: STOR of 10 KB" lossy "$w/stor.log" -T "$w/ten" "$url/2.bin"
lossy "$w/retr.log" "$url/2.bin" -o "$w/ten.lossy"
e2e_check "10 % loss: RETR byte-exact" cmp "$w/ten" "$w/ten.lossy"
e2e_finish
