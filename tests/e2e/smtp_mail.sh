#!/usr/bin/env bash
# The test e-mail started from the web form: dnsmasq resolves the SMTP
# server's name, an SMTP sink (aiosmtpd) receives the mail with AUTH LOGIN
# and without it; a corrected server name is resolved again and the mail
# goes to the new server; a sink that refuses the recipient gets three
# attempts (two retries, each resolving the name again), then the device
# gives up; a restarted device opens its first connection from another port.
# Usage: smtp_mail.sh DEVSIM DEVSIM_FLASH
set -u
here=$(dirname "$0")
source "$here/lib/netns.sh"
e2e_init "$1" "$2"
sink_python=/usr/bin/python3
"$sink_python" -c 'import aiosmtpd' 2>/dev/null ||
    e2e_skip "python3-aiosmtpd is not installed (scripts/setup installs it)"
for tool in dnsmasq curl; do
    command -v "$tool" >/dev/null || e2e_skip "$tool is not installed (scripts/setup installs it)"
done
e2e_network_up
e2e_flash_image --dns "$E2E_CLIENT_IP"
printf 'HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n<html>mail sent</html>' >"$E2E_WORK/page"
"$E2E_DEVSIM_FLASH" "$E2E_WORK/FLASH_NE64.ini" put 0 "$E2E_WORK/page" --type HTM >/dev/null ||
    { e2e_fail "devsim-flash put"; exit 1; }

mail_host=mail.ne64.test
# A second mail server in the client's namespace, for a corrected setting.
other_host=other.ne64.test
other_ip=192.168.0.11
ip -n "$E2E_CLIENT_NS" addr add "$other_ip/$E2E_PREFIX" dev "$E2E_CLIENT_IF"
ip netns exec "$E2E_CLIENT_NS" dnsmasq --keep-in-foreground --conf-file=/dev/null --user=root \
    --no-resolv --no-hosts --listen-address="$E2E_CLIENT_IP" --bind-interfaces \
    --address="/$mail_host/$E2E_CLIENT_IP" --address="/$other_host/$other_ip" --log-queries --log-facility="$E2E_WORK/dns.log" &
e2e_pids+=("$!")
e2e_device_start

sink_pid=""
sink_log=""
sink_start() {  # NAME [--at ADDRESS] [SINK OPTION...]
    [ -n "$sink_pid" ] && e2e_stop "$sink_pid" 2>/dev/null
    sink_log=$E2E_WORK/sink-$1.log
    shift
    local address=$E2E_CLIENT_IP
    if [ "${1:-}" = --at ]; then
        address=$2
        shift 2
    fi
    e2e_spawn ip netns exec "$E2E_CLIENT_NS" "$sink_python" "$here/lib/smtp_sink.py" \
        "$address" "$sink_log" "$@" 2>"$sink_log.err"
    sink_pid=$E2E_PID
    e2e_wait_for --while "$sink_pid" 120 grep -q '"listening"' "$sink_log" 2>/dev/null &&
        return 0
    cat "$sink_log.err"
    e2e_fail "the SMTP sink does not start"
    exit 1
}
events() { grep -c "\"event\": \"$1\"" "$sink_log"; }
events_seen() { [ "$(events "$1")" -ge "$2" ]; }
wait_for() {  # EVENT COUNT SECONDS
    e2e_wait_for --while "$sink_pid" "$3" events_seen "$1" "$2"
}
# The form as a browser sends it: the login, the sender and the server's
# name into the working set, then the destination, which starts the mail.
send_from_form() {  # [SERVER NAME]
    e2e_client curl -s -o /dev/null --max-time 60 "http://$E2E_DEVICE_IP/0?X0=tester&X1=s3cret&X2=board%40ne64.test&X3=${1:-$mail_host}&M=lab%40example.test"
}
# Checks the one mail the sink received: envelope, header and body.
mail_as_sent() {  # LOGIN(true|false)
    "$sink_python" - "$sink_log" "$1" <<'EOF'
import json, sys
mails = [e for e in map(json.loads, open(sys.argv[1])) if e["event"] == "mail"]
body = ("Hello!!\r\nThis is an email message from the DEMO9S12NE64.\r\nI hope that you have "
        "received this test and have fun using the Zeltrov operating system with integrated "
        "TCP/IP stack.\r\r\nRegards your DEMO9S12NE64!!")
expected = {"sender": "board@ne64.test", "recipients": ["lab@example.test"],
            "content": "To: lab@example.test\r\nSubject: NE64 Test\r\nFrom: board@ne64.test\r\n\r\n"
                       + body + "\r\n",
            "login": sys.argv[2] == "true"}
got = {k: mails[0][k] for k in expected} if len(mails) == 1 else mails
if len(mails) == 1:
    got["login"] = bool(got["login"])
if got != expected:
    print("expected", expected, "\ngot     ", got)
    sys.exit(1)
EOF
}
dns_queries() {  # [NAME]
    grep -c "query\[A\] ${1:-$mail_host} from $E2E_DEVICE_IP" "$E2E_WORK/dns.log"
}

sink_start login --login tester s3cret
send_from_form
wait_for mail 1 120
e2e_check "with AUTH LOGIN the sink accepted the login" grep -q '"success": true' "$sink_log"
e2e_check "with AUTH LOGIN the mail arrived as sent" mail_as_sent true
e2e_check "the server's name was resolved ($(dns_queries) queries)" [ "$(dns_queries)" -eq 1 ]

# The security form without the SMTP login flag (FTP and Telnet stay on).
e2e_client curl -s -o /dev/null --max-time 60 "http://$E2E_DEVICE_IP/0?SF=1&ST=1&A=2"
sink_start plain
send_from_form
wait_for mail 1 120
e2e_check "without AUTH LOGIN the mail arrived as sent" mail_as_sent false
e2e_check "no login was tried" [ "$(events login)" -eq 0 ]

# A destination with a line break in it, as a form can send it: what
# follows the break never reaches the server as a command of its own.
e2e_client curl -s -o /dev/null --max-time 60 "http://$E2E_DEVICE_IP/0?M=lab%40example.test%0D%0ARCPT+TO%3A%3Cx%40y.test%3E"
sleep 3  # what the device would send comes within this time
e2e_check "a destination with CR LF gave the server no recipient" [ "$(events rcpt)" -eq 1 ]
e2e_check "and no mail" [ "$(events mail)" -eq 1 ]

# The server's name corrected in the form: the address known for the former
# name is not used; the new name is resolved and the mail goes there. The
# former server keeps listening, so a mail sent to it would show.
former_log=$sink_log
former_pid=$sink_pid
sink_pid=""
sink_start moved --at "$other_ip"
send_from_form "$other_host"
wait_for mail 1 120
e2e_check "after the server name changed the new name was resolved" \
    [ "$(dns_queries "$other_host")" -eq 1 ]
e2e_check "the mail went to the new server" mail_as_sent false
e2e_check "the former server got no second mail" [ "$(grep -c '"mail"' "$former_log")" -eq 1 ]
e2e_stop "$former_pid" 2>/dev/null

sink_start refusing --reject-recipients
before=$(dns_queries)
send_from_form
wait_for rcpt 3 240
sleep 5  # no fourth attempt comes
e2e_check "a refused recipient is tried three times ($(events rcpt))" [ "$(events rcpt)" -eq 3 ]
# The name changed back: the first attempt resolves it as well.
e2e_check "the name and each retry resolved it again" [ "$(($(dns_queries) - before))" -eq 3 ]
e2e_check "no mail was taken" [ "$(events mail)" -eq 0 ]

# A run that sends one mail and ends: the sink still holds that connection
# (it closed first after QUIT) when the next run sends its first mail. Each
# run's mail must go out on its first connection, from a port of its own.
page_answers() { e2e_client curl -sf -o /dev/null --max-time 5 "http://$E2E_DEVICE_IP/"; }
sink_start restarts
for run in 1 2; do
    e2e_stop "$E2E_DEVICE_PID"
    e2e_capture_start "$E2E_WORK/run$run.pcap" tcp dst port 25 and src host "$E2E_DEVICE_IP"
    e2e_device_start
    e2e_wait_for --while "$E2E_DEVICE_PID" 120 page_answers || e2e_fail "no page after the restart"
    send_from_form
    wait_for mail "$run" 120
    e2e_capture_stop
done
e2e_check "each run's mail arrived" [ "$(events mail)" -eq 2 ]
syn_ports() {  # RUN
    tshark -n -r "$E2E_WORK/run$1.pcap" -Y "tcp.flags.syn == 1" -T fields -e tcp.srcport 2>/dev/null |
        sort -u | tr '\n' ' '
}
first=$(syn_ports 1)
second=$(syn_ports 2)
e2e_check "each run connected once ($first/ $second)" \
    [ "$(wc -w <<<"$first")" -eq 1 -a "$(wc -w <<<"$second")" -eq 1 ]
e2e_check "the next run connected from another port" [ "$first" != "$second" ]
e2e_finish
