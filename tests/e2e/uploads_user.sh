#!/usr/bin/env bash
# Uploads over the user-mode network on 127.0.0.1 into the default site,
# where "O" and "P" are free in front of "Q", "R" and "T": through curl (web
# and FTP), cut by the client, and two web uploads at once. No upload may
# change a file but its target, and what is reported stored is what was sent.
# Usage: uploads_user.sh DEVSIM DEVSIM_FLASH SITE_DIR FACTORY_PASSWORD
set -u
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib/e2e.sh"
DEVSIM=$1
DEVSIM_FLASH=$2
SITE=$3
password=$4
e2e_need curl python3
e2e_workdir
work=$E2E_WORK
source "$here/http/http_lib.sh"

http_image "$work/FLASH_NE64.ini" --mac 02-00-00-00-00-01 || { e2e_fail "image"; exit 1; }
read -r web_port ftp_port < <(e2e_free_ports 2 | tr '\n' ' ')
e2e_spawn "$DEVSIM" --headless --dir "$work" --com1 none \
  --net "user,restrict=on,hostfwd=tcp:$web_port-80,hostfwd=tcp:$ftp_port-21" \
  </dev/null >"$work/devsim.out" 2>"$work/devsim.err"
pid=$E2E_PID
home_page_comes() { curl -s -m 60 -o /dev/null -w '%{http_code}' "http://127.0.0.1:$web_port/" | grep -q 200; }
e2e_wait_for --while "$pid" 180 home_page_comes || { e2e_fail "no home page"; cat "$work/devsim.err"; exit 1; }

ftp=ftp://ADMIN:$password@127.0.0.1:$ftp_port
fcurl() { curl -s --max-time 30 --ftp-skip-pasv-ip "$@"; }
# The listing without the given names: what must not change.
others() { fcurl "$ftp/" | tr -d '\r' | grep -v -E " [$1]\.[A-Z?]+\$"; }
web_upload() {  # NAME FILE: the page answered
  curl -s -m 60 -F "file=@$2;type=application/octet-stream" "http://127.0.0.1:$web_port/${1}L.bin"
}
# A raw web upload of FILE to NAME, cut after N data bytes by a FIN or a
# reset; or, with two names and files, both at once in pieces of 248 bytes.
raw() { python3 - "$web_port" "$@" <<'PY'
import socket, struct, sys, time
port, mode = int(sys.argv[1]), sys.argv[2]
def request(name, data):
    b = b"xyzxyz"
    body = (b"--" + b + b'\r\nContent-Disposition: form-data; name="f"; filename="x"\r\n'
            b"Content-Type: application/octet-stream\r\n\r\n" + data + b"\r\n--" + b + b"--\r\n")
    return (b"POST /" + name.encode() + b"L.bin HTTP/1.1\r\nHost: d\r\nContent-Length: %d\r\n"
            b"Content-Type: multipart/form-data; boundary=" % len(body) + b + b"\r\n\r\n" + body), len(data) + 8 + len(b)
def connect():
    s = socket.create_connection(("127.0.0.1", port), timeout=60)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s
if mode in ("fin", "reset"):
    name, path, n = sys.argv[3], sys.argv[4], int(sys.argv[5])
    req, tail = request(name, open(path, "rb").read())
    s = connect()
    s.sendall(req[:len(req) - tail + n])
    time.sleep(1)
    if mode == "reset":
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    s.close()
else:
    reqs = [request(sys.argv[3], open(sys.argv[4], "rb").read())[0],
            request(sys.argv[5], open(sys.argv[6], "rb").read())[0]]
    socks = [connect(), connect()]
    for at in range(0, max(map(len, reqs)), 248):
        for s, r in zip(socks, reqs):
            if at < len(r):
                s.sendall(r[at:at + 248])
        time.sleep(0.05)
    for s in socks:
        s.settimeout(60)
        while s.recv(4096):
            pass
PY
}
stored_is() { fcurl "$ftp/$1.bin" -o "$work/back" && cmp -s "$work/back" "$2"; }

head -c 4000 /dev/urandom >"$work/4000"
head -c 1000 /dev/urandom >"$work/1000"
head -c 5000 /dev/urandom >"$work/5000"
head -c 1210 /dev/urandom >"$work/1210"
head -c 100 /dev/urandom >"$work/100"
head -c 400 /dev/urandom >"$work/400"
head -c 900 /dev/urandom >"$work/900"
others O >"$work/site"
grep -q ' Q\.JS$' "$work/site" && grep -q ' R\.CSS$' "$work/site" && grep -q ' T\.HTM$' "$work/site" ||
  { e2e_fail "the site lacks Q, R, T"; cat "$work/site"; }

web_upload O "$work/4000" >/dev/null
e2e_check "web: 4,000 bytes to O do not fit before Q and change no other file" \
  eval 'others O | cmp -s - "$work/site" && ! fcurl "$ftp/O.bin" -o /dev/null'
web_upload O "$work/1000" >/dev/null
e2e_check "web: 1,000 bytes to O are stored whole, the rest unchanged" \
  eval 'stored_is O "$work/1000" && others O | cmp -s - "$work/site"'
e2e_check "FTP: 5,000 bytes to O are denied" eval '! fcurl -T "$work/5000" "$ftp/O.bin"'
e2e_check "FTP: the denied upload changed no other file" eval 'others O | cmp -s - "$work/site"'
e2e_check "FTP: 16,000 bytes to 0 are denied" eval '! head -c 16000 /dev/zero | fcurl -T - "$ftp/0.bin"'
others 0O >"$work/site0"

for cut in fin reset; do
  raw "$cut" O "$work/1210" 620
  e2e_check "web upload cut by a $cut: no other file changes" eval 'others 0O | cmp -s - "$work/site0"'
  web_upload O "$work/100" >/dev/null
  e2e_check "after the $cut the next upload stores only its own 100 bytes" stored_is O "$work/100"
done

# O (900 bytes, reaching into P) and P at once: the one that opens first
# is written, the other refused.
raw both O "$work/900" P "$work/400"
o=0; stored_is O "$work/900" && o=1
p=0; stored_is P "$work/400" && p=1
e2e_check "two web uploads at once: one is stored whole, the other refused" test $((o + p)) -eq 1
e2e_check "two web uploads at once: no other file changed" eval 'others 0OP | cmp -s - "$work/site0"'

e2e_stop "$pid" || e2e_fail "devsim did not end normally"
[ "$e2e_failures" -eq 0 ] || cat "$work/devsim.err"
e2e_finish
