#!/usr/bin/env bash
# Every page of the default site as a running device sends it, in several
# states (fresh, a changed setting in the working set, new network settings
# on trial): valid bytes of the declared charset, no marker left outside a
# tag, no state text that is not the state. The e-mail page saves the SMTP
# settings and sends test e-mails. Over the user-mode network on 127.0.0.1.
# Usage: site_pages.sh DEVSIM DEVSIM_FLASH SITE_DIR
set -u
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib/e2e.sh"
DEVSIM=$1
DEVSIM_FLASH=$2
SITE=$3
e2e_need curl python3
e2e_workdir
WORK=$E2E_WORK
source "$here/http/http_lib.sh"

dir=$WORK/device
mkdir "$dir"
http_image "$dir/FLASH_NE64.ini" --mac 02-00-00-00-00-01 || { e2e_fail "image"; exit 1; }
port=$(e2e_free_ports 1)
base=http://127.0.0.1:$port
e2e_spawn "$DEVSIM" --headless --reboot --dir "$dir" --com1 none \
  --net "user,restrict=on,hostfwd=tcp:$port-80" </dev/null >"$dir/devsim.out" 2>"$dir/devsim.err"
pid=$E2E_PID
home_page_comes() { curl -s -m 60 -o /dev/null -w '%{http_code}' "$base/" 2>/dev/null | grep -q 200; }
starts_seen() { [ "$(grep -c '^  device ' "$dir/devsim.err")" -ge "$1" ]; }
e2e_wait_for --while "$pid" 180 home_page_comes || { e2e_fail "no home page"; cat "$dir/devsim.err"; exit 1; }

pages_ok() {  # STATE...: every page of the site fetched and checked
  local f name
  rm -rf "$WORK/pages" && mkdir "$WORK/pages"
  for f in "$SITE"/*; do
    name=$(basename "$f")
    http_get "$base/${name:0:1}" "$WORK/pages/${name:0:1}" || return 1
  done
  python3 "$here/http/site_bytes.py" "$WORK/pages" "$@"
}
e2e_check "fresh: every page's bytes" pages_ok none

# The e-mail page: the SMTP settings saved, the password set on its own,
# a test e-mail counted only for an address with "@".
http_get "$base/H?X3=smtp.example.org&X2=board%40example.org&X0=mailer&es=1" "$WORK/mail"
http_get "$base/H?X1=s3cret&es=1" "$WORK/mail"
http_get "$base/H?M=someone%40example.org" "$WORK/mail"
http_get "$base/H?M=nobody" "$WORK/mail"
e2e_check "the e-mail page shows the saved settings" \
  grep -q 'name=X3 value="smtp.example.org".*' "$WORK/mail"
e2e_check "and the sender, the user name" \
  eval 'grep -q "name=X2 value=\"board@example.org\"" "$WORK/mail" && grep -q "name=X0 value=\"mailer\"" "$WORK/mail"'
e2e_check "one test e-mail asked for (the address without @ asks for none)" \
  grep -q '<tr><th>Asked for so far<td>1<' "$WORK/mail"
e2e_check "the password is not in the page" eval '! grep -q s3cret "$WORK/mail"'

http_get "$base/2?Ig=192.168.0.9&em=1" "$WORK/apply"
e2e_check "a changed gateway: every page's bytes" pages_ok changed=Ig

# Saved network settings restart the device with them on trial.
http_get "$base/2?Ig=192.168.0.2&em=1&es=1" "$WORK/save"
e2e_wait_for --while "$pid" 120 starts_seen 2 && e2e_wait_for --while "$pid" 180 home_page_comes ||
  { e2e_fail "no restart into the trial"; cat "$dir/devsim.err"; }
e2e_check "on trial: every page's bytes" pages_ok trial
http_get "$base/2?er=1" "$WORK/discard"
e2e_stop "$pid" >/dev/null
"$DEVSIM_FLASH" "$dir/FLASH_NE64.ini" show >"$WORK/show"
e2e_check "the SMTP settings are stored" \
  eval 'grep -q "SMTP server *smtp.example.org$" "$WORK/show" && grep -q "e-mail sender *board@example.org$" "$WORK/show" && grep -q "SMTP user *mailer$" "$WORK/show" && grep -q "SMTP password *(set, 6 characters)" "$WORK/show"'

e2e_finish
