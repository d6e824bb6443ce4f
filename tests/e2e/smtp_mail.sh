#!/usr/bin/env bash
# The test e-mail started from the web form: dnsmasq resolves the SMTP
# server's name, an SMTP sink (aiosmtpd) receives the mail with AUTH LOGIN
# and without it; a sink that refuses the recipient gets three attempts (two
# retries, each resolving the name again), then the device gives up.
# Usage: smtp_mail.sh DEVSIM DEVSIM_FLASH
set -u
here=$(dirname "$0")
source "$here/lib/netns.sh"
e2e_init "$1" "$2"
sink_python=/usr/bin/python3
"$sink_python" -c 'import aiosmtpd' 2>/dev/null ||
    e2e_skip "python3-aiosmtpd is not installed (scripts/setup --tests installs it)"
for tool in dnsmasq curl; do
    command -v "$tool" >/dev/null || e2e_skip "$tool is not installed (scripts/setup --tests installs it)"
done
e2e_network_up
e2e_flash_image --dns "$E2E_CLIENT_IP"
printf 'HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n<html>mail sent</html>' >"$E2E_WORK/page"
"$E2E_DEVSIM_FLASH" "$E2E_WORK/FLASH_NE64.ini" put 0 "$E2E_WORK/page" --type HTM >/dev/null ||
    { e2e_fail "devsim-flash put"; exit 1; }

mail_host=mail.ne64.test
ip netns exec "$E2E_CLIENT_NS" dnsmasq --keep-in-foreground --conf-file=/dev/null --user=root \
    --no-resolv --no-hosts --listen-address="$E2E_CLIENT_IP" --bind-interfaces \
    --address="/$mail_host/$E2E_CLIENT_IP" --log-queries --log-facility="$E2E_WORK/dns.log" &
e2e_pids+=("$!")
e2e_device_start

sink_pid=""
sink_log=""
sink_start() {  # NAME [SINK OPTION...]
    [ -n "$sink_pid" ] && e2e_stop "$sink_pid" 2>/dev/null
    sink_log=$E2E_WORK/sink-$1.log
    shift
    e2e_spawn ip netns exec "$E2E_CLIENT_NS" "$sink_python" "$here/lib/smtp_sink.py" \
        "$E2E_CLIENT_IP" "$sink_log" "$@" 2>"$sink_log.err"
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
send_from_form() {
    e2e_client curl -s -o /dev/null --max-time 60 "http://$E2E_DEVICE_IP/0?X0=tester&X1=s3cret&X2=board%40ne64.test&X3=$mail_host&M=lab%40example.test"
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
dns_queries() { grep -c "query\[A\] $mail_host from $E2E_DEVICE_IP" "$E2E_WORK/dns.log"; }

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

sink_start refusing --reject-recipients
before=$(dns_queries)
send_from_form
wait_for rcpt 3 240
sleep 5  # no fourth attempt comes
e2e_check "a refused recipient is tried three times ($(events rcpt))" [ "$(events rcpt)" -eq 3 ]
# The first attempt takes the address known from the mails before.
e2e_check "each retry resolved the name again" [ "$(($(dns_queries) - before))" -eq 2 ]
e2e_check "no mail was taken" [ "$(events mail)" -eq 0 ]
e2e_finish
