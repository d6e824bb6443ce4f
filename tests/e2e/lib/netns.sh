# Shared set-up of the end-to-end network tests, sourced by them.
#
# A device namespace and a client namespace joined by a veth pair; the client
# end has 192.168.0.10/23, the device end no address of its own (devsim uses
# it through pcap). A flash image gives the device 192.168.0.3/23 with the
# locally administered MAC 02-00-00-00-00-03. Everything a test makes -
# namespaces, processes, files - is removed on every way out (EXIT trap).
# Names carry a per-run id, so tests can run in parallel.
#
#   source tests/e2e/lib/netns.sh
#   e2e_init DEVSIM DEVSIM_FLASH    # skips (77) when this cannot run here
#   e2e_network_up
#   e2e_flash_image
#   e2e_device_start [DEVSIM OPTION...]
#   e2e_client ping -c 3 "$E2E_DEVICE_IP"
#   ...
#   e2e_finish                      # exit status from the checks

E2E_DEVICE_MAC=02:00:00:00:00:03
E2E_DEVICE_IP=192.168.0.3
E2E_CLIENT_IP=192.168.0.10
E2E_MASK=255.255.254.0
E2E_PREFIX=23
E2E_GATEWAY=192.168.0.1
E2E_BROADCAST=192.168.1.255

source "$(dirname "${BASH_SOURCE[0]}")/e2e.sh"

e2e_netns_remove() {
    [ -n "${E2E_DEVICE_NS:-}" ] && ip netns del "$E2E_DEVICE_NS" 2>/dev/null
    [ -n "${E2E_CLIENT_NS:-}" ] && ip netns del "$E2E_CLIENT_NS" 2>/dev/null
    return 0
}
e2e_at_exit+=(e2e_netns_remove)

# e2e_init DEVSIM DEVSIM_FLASH: checks that the tests can run here and sets
# up the per-run names and the working directory.
e2e_init() {
    E2E_DEVSIM=$1
    E2E_DEVSIM_FLASH=$2
    [ "$(id -u)" -eq 0 ] || e2e_skip "network namespaces need root (run the e2e tests as root)"
    e2e_need ip tshark tcpdump ping arping python3
    E2E_ID=$(printf '%05x%s' "$$" "$(head -c 2 /dev/urandom | od -An -tx1 | tr -d ' \n')")
    E2E_DEVICE_NS=devsim-dev-$E2E_ID
    E2E_CLIENT_NS=devsim-cli-$E2E_ID
    E2E_DEVICE_IF=vd$E2E_ID   # interface names have at most 15 characters
    E2E_CLIENT_IF=vc$E2E_ID
    ip netns add "$E2E_DEVICE_NS" 2>/dev/null ||
        e2e_skip "cannot create a network namespace here (no CAP_SYS_ADMIN?)"
    e2e_workdir
}

e2e_client() { ip netns exec "$E2E_CLIENT_NS" "$@"; }

e2e_network_up() {
    ip netns add "$E2E_CLIENT_NS"
    ip link add "$E2E_DEVICE_IF" netns "$E2E_DEVICE_NS" type veth \
        peer name "$E2E_CLIENT_IF" netns "$E2E_CLIENT_NS"
    local ns
    # No IPv6 chatter: the captures hold only what the tests send.
    for ns in "$E2E_DEVICE_NS" "$E2E_CLIENT_NS"; do
        ip netns exec "$ns" sysctl -qw net.ipv6.conf.all.disable_ipv6=1
        ip netns exec "$ns" sysctl -qw net.ipv6.conf.default.disable_ipv6=1
        ip -n "$ns" link set lo up
    done
    ip -n "$E2E_CLIENT_NS" addr add "$E2E_CLIENT_IP/$E2E_PREFIX" brd + dev "$E2E_CLIENT_IF"
    ip -n "$E2E_DEVICE_NS" link set "$E2E_DEVICE_IF" up
    ip -n "$E2E_CLIENT_NS" link set "$E2E_CLIENT_IF" up
}

# The flash image of the device's working directory, with its addresses;
# further devsim-flash params options (--dhcp on, --name N...) are passed on.
e2e_flash_image() {
    "$E2E_DEVSIM_FLASH" "$E2E_WORK/FLASH_NE64.ini" params --factory \
        --mac "${E2E_DEVICE_MAC//:/-}" --ip "$E2E_DEVICE_IP" --mask "$E2E_MASK" \
        --gw "$E2E_GATEWAY" "$@" >"$E2E_WORK/flash.log" 2>&1 || {
        cat "$E2E_WORK/flash.log"
        e2e_fail "devsim-flash params"
        exit 1
    }
}

# Starts devsim on the device's veth end (extra options are passed on) and
# waits until it is ready as its user meets it: its web server answers a
# request for the home page (a ping comes back long before the servers
# listen). A test whose device serves something else sets E2E_READY to the
# probe that shows it (a command given the device's address; the TCP
# harness: its echo).
e2e_device_start() {
    e2e_device_launch "$@"
    e2e_wait_for --while "$E2E_DEVICE_PID" 120 "${E2E_READY:-e2e_web_answers}" \
        "$E2E_DEVICE_IP" && return 0
    cat "$E2E_WORK/devsim.log"
    if ! kill -0 "$E2E_DEVICE_PID" 2>/dev/null; then
        e2e_fail "devsim ended at start"
    else
        e2e_fail "the device does not serve (${E2E_READY:-its home page})"
    fi
    exit 1
}

# The device's web server at the address answers a request for the home
# page (lib/ready.py).
e2e_web_answers() {  # ADDRESS
    e2e_client python3 "$e2e_lib/ready.py" web "$1"
}

# Starts devsim on the device's veth end without waiting for it.
e2e_device_launch() {
    e2e_spawn ip netns exec "$E2E_DEVICE_NS" "$E2E_DEVSIM" --headless --dir "$E2E_WORK" \
        --net "pcap:$E2E_DEVICE_IF" "$@" </dev/null >"$E2E_WORK/devsim.log" 2>&1
    E2E_DEVICE_PID=$E2E_PID
}

# Waits until the device answers a ping at the address (two minutes at most).
e2e_device_answers() {  # ADDRESS
    e2e_wait_for --while "$E2E_DEVICE_PID" 120 \
        e2e_client ping -c 1 -W 1 "$1" >/dev/null 2>&1 && return 0
    if ! kill -0 "$E2E_DEVICE_PID" 2>/dev/null; then
        cat "$E2E_WORK/devsim.log"
        e2e_fail "devsim ended at start"
        exit 1
    fi
    return 1
}

# Starts a capture in the client namespace; e2e_capture_stop ends it. The
# capture also takes the end marker that e2e_capture_stop sends.
e2e_capture_marker="devsim-e2e: the end of the capture"
e2e_capture_start() {  # FILE [FILTER...]
    local file=$1
    shift
    local filter=()
    [ $# -eq 0 ] || filter=("( $* ) or ( udp dst port 1 and dst host 255.255.255.255 )")
    E2E_CAPTURE_FILE=$file
    e2e_spawn ip netns exec "$E2E_CLIENT_NS" tcpdump -i "$E2E_CLIENT_IF" --immediate-mode -U \
        -w "$file" "${filter[@]}" >"$E2E_WORK/tcpdump.log" 2>&1
    E2E_CAPTURE_PID=$E2E_PID
    # tcpdump says when it listens.
    e2e_wait_for --while "$E2E_CAPTURE_PID" 60 grep -q 'listening on' "$E2E_WORK/tcpdump.log" &&
        return 0
    cat "$E2E_WORK/tcpdump.log"
    e2e_fail "tcpdump does not start"
    exit 1
}

# Ends the capture once everything sent before has reached the file: a
# broadcast marker (to UDP port 1, which the device leaves unanswered) is
# sent until tcpdump has written it.
e2e_capture_stop() {
    e2e_wait_for --while "$E2E_CAPTURE_PID" 60 e2e_capture_marked ||
        e2e_fail "the capture's end marker does not reach $E2E_CAPTURE_FILE"
    e2e_stop "$E2E_CAPTURE_PID"
    return 0
}

e2e_capture_marked() {
    e2e_client python3 -c '
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
s.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, sys.argv[1].encode())
s.sendto(sys.argv[2].encode(), ("255.255.255.255", 1))' "$E2E_CLIENT_IF" "$e2e_capture_marker"
    grep -qaF "$e2e_capture_marker" "$E2E_CAPTURE_FILE" 2>/dev/null
}

# Checks a capture with tshark: succeeds when no frame is malformed or has
# a bad IP, ICMP or UDP checksum; prints the frames that are.
e2e_capture_clean() {  # FILE [DISPLAY FILTER restricting the frames]
    local filter='_ws.malformed || _ws.expert.severity >= "error" || ip.checksum.status == "Bad" || icmp.checksum.status == "Bad" || udp.checksum.status == "Bad"'
    [ -n "${2:-}" ] && filter="($2) && ($filter)"
    local findings
    if ! findings=$(tshark -n -r "$1" -o ip.check_checksum:TRUE -o udp.check_checksum:TRUE \
        -Y "$filter" 2>"$E2E_WORK/tshark.log"); then
        cat "$E2E_WORK/tshark.log"
        return 1
    fi
    [ -z "$findings" ] && return 0
    echo "$findings"
    return 1
}
