#!/usr/bin/env bash
# FTP throughput of the device in real time, in the namespace harness, side
# by side with vsftpd (Debian's) in the device's namespace on the same veth:
# STOR and RETR, passive and active, of the largest file that fits in the
# device's flash file system (15,357 bytes from granule 0), timed by curl.
# Figures per transfer: the data phase (from the end of the dialogue before
# the transfer to its end) of the device and of vsftpd, and their ratio.
# Needs root (network namespaces).
# Usage: bench/ftp.sh [BUILD_DIR] [ROUNDS]
#   (target: each transfer's data phase at most 3x vsftpd's)
set -u
build=$(cd "${1:-build}" && pwd)
rounds=${2:-5}
here=$(cd "$(dirname "$0")/.." && pwd)
source "$here/bench/lib/report.sh"
source "$here/tests/e2e/lib/netns.sh"
e2e_init "$build/devsim" "$build/devsim-flash"
command -v vsftpd >/dev/null || e2e_skip "vsftpd is not installed (scripts/setup installs it)"
id ftp >/dev/null 2>&1 || e2e_skip "vsftpd's user ftp is missing"
source "$here/tests/e2e/tcp_harness/tcp_lib.sh"
password=$(sed -n 's/^DEVSIM_FACTORY_PASSWORD:STRING=//p' "$build/CMakeCache.txt")
tcp_device_up

w=$E2E_WORK
largest=15357
head -c "$largest" /dev/urandom >"$w/largest"
device_url="ftp://ADMIN:$password@$E2E_DEVICE_IP/0.bin"

# vsftpd for anonymous users on an address of its own on the device's end of
# the veth; uploads go to a directory the ftp user may write.
kernel_ip=192.168.0.4
ip -n "$E2E_DEVICE_NS" addr add "$kernel_ip/$E2E_PREFIX" dev "$E2E_DEVICE_IF"
mkdir -p "$w/ftp/up" "$w/empty"
chown ftp "$w/ftp/up"
cp "$w/largest" "$w/ftp/up/0.bin"
chown ftp "$w/ftp/up/0.bin"
cat >"$w/vsftpd.conf" <<EOF
listen=YES
listen_ipv6=NO
listen_address=$kernel_ip
background=NO
anonymous_enable=YES
no_anon_password=YES
local_enable=NO
write_enable=YES
anon_upload_enable=YES
anon_other_write_enable=YES
anon_umask=022
anon_root=$w/ftp
secure_chroot_dir=$w/empty
pasv_enable=YES
port_enable=YES
connect_from_port_20=NO
seccomp_sandbox=NO
isolate=NO
isolate_network=NO
xferlog_enable=NO
dirmessage_enable=NO
EOF
e2e_spawn ip netns exec "$E2E_DEVICE_NS" vsftpd "$w/vsftpd.conf"
kernel_url="ftp://$kernel_ip/up/0.bin"
e2e_wait_for --while "$E2E_PID" 30 e2e_client curl -s -m 10 -o /dev/null "$kernel_url" || {
    echo "BENCH FTP, vsftpd|-|failed: vsftpd does not serve|0"
    exit 1
}

# One transfer's data phase in ms (curl's total less its pre-transfer time),
# or nothing when it failed.
data_ms() {  # CURL-ARGUMENTS...
    e2e_client curl -s --max-time 20 -o /dev/null \
        -w '%{time_total} %{time_pretransfer}\n' "$@" |
        awk '{ printf "%.3f\n", 1000 * ($1 - $2) }'
}

# The mean data phase of ROUNDS transfers; stops at the first failure.
mean_ms() {  # CURL-ARGUMENTS...
    local total=0 one i
    for i in $(seq "$rounds"); do
        one=$(data_ms "$@")
        [ -n "$one" ] || return 1
        total=$(awk -v a="$total" -v b="$one" 'BEGIN { print a + b }')
    done
    awk -v t="$total" -v n="$rounds" 'BEGIN { printf "%.2f\n", t / n }'
}

failures=0
transfer() {  # LABEL CURL-OPTIONS...
    local label=$1 device kernel
    shift
    if [ "$failures" -ge 2 ]; then
        echo "BENCH FTP $label, device / vsftpd|<= 3 x|not run: the transfers before failed|0"
        return
    fi
    device=$(mean_ms "$@" "$device_url") || {
        failures=$((failures + 1))
        echo "BENCH FTP $label, device / vsftpd|<= 3 x|failed: the device's transfer|0"
        return
    }
    kernel=$(mean_ms "$@" "$kernel_url") || {
        failures=$((failures + 1))
        echo "BENCH FTP $label, device / vsftpd|<= 3 x|failed: vsftpd's transfer|0"
        return
    }
    bench_report "FTP $label, device data phase" - - ms "$device"
    bench_report "FTP $label, vsftpd data phase" - - ms "$kernel"
    bench_report "FTP $label, device / vsftpd" "<=" 3 x \
        "$(awk -v d="$device" -v k="$kernel" 'BEGIN { printf "%.2f", (k > 0 ? d / k : 999) }')"
}

echo "$largest bytes, mean of $rounds transfers each"
transfer "STOR, passive" -T "$w/largest"
transfer "RETR, passive"
transfer "STOR, active" -P - -T "$w/largest"
transfer "RETR, active" -P -
e2e_client curl -s -m 20 -o "$w/back" "$device_url"
if ! cmp -s "$w/largest" "$w/back"; then
    echo "BENCH FTP, the file stored and fetched again|the same bytes|changed|0"
    exit 1
fi
exit 0
