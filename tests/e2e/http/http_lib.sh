# Shared parts of the web end-to-end tests, sourced by them after the
# caller has sourced tests/e2e/lib/e2e.sh and set SITE (the site directory),
# WORK (a scratch directory) and DEVSIM_FLASH.
#
#   http_image IMAGE            parameter set and the default site
#   http_get URL FILE [CURL OPTION...]   the raw response (header and body)
#   http_page_ok NAME BASE_URL  one page of the site, checked against its file
#   http_settings_ok BASE_URL   forms, web authentication and uploads
#   http_uploads_stored IMAGE   after the run: what the uploads stored
#   http_site_ok BASE_URL       every page of the site (but the names listed in
#                               HTTP_SITE_LEAVE_OUT)
#   http_four_and_one_ok HOST PORT  four clients held at once get page F, a fifth
#                               is refused meanwhile and served after them

http_lib_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

http_image() {  # IMAGE [devsim-flash params options...]
    local image=$1
    shift
    "$DEVSIM_FLASH" "$image" params "$@" >/dev/null &&
        "$DEVSIM_FLASH" "$image" site "$SITE" >/dev/null
}

http_get() {  # URL FILE [CURL OPTION...]: the response as it came, header included
    local url=$1 file=$2
    shift 2
    curl -sS -i -m 60 -o "$file" "$@" "$url"
}

# The site file a name character is served from.
http_site_file() {
    local f
    for f in "$SITE/$1"*; do
        [ -e "$f" ] && { echo "$f"; return 0; }
    done
    return 1
}

http_page_ok() {  # NAME BASE_URL [CURL OPTION...]
    local name=$1 base=$2 file status=200
    shift 2
    file=$(http_site_file "$name") || { e2e_fail "no site file for $name"; return 1; }
    head -c 5 "$file" | grep -q HTTP/ && status=$(head -n 1 "$file" | cut -d' ' -f2)
    local rc=0
    http_get "$base/$name" "$WORK/page.$name" "$@" || rc=$?
    # Through a lossy link (tcp_loss_on) the close may come as a reset once
    # the page is complete, as the TCP tests count it: the page check decides.
    if [ "$rc" -ne 0 ] && ! { [ "$rc" -eq 56 ] && [ -n "${TCP_CLIENT_LOSSY:-}" ]; }; then
        e2e_fail "GET /$name: curl failed ($rc)"
        return 1
    fi
    local why
    if why=$(python3 "$http_lib_dir/page_check.py" "$file" "$WORK/page.$name" "$status"); then
        return 0
    fi
    e2e_fail "GET /$name ($(basename "$file")): $why"
    return 1
}

http_site_ok() {  # BASE_URL [CURL OPTION...]: every page, then / and a missing name
    local base=$1 f name bad=0
    shift
    for f in "$SITE"/*; do
        name=$(basename "$f")
        case " ${HTTP_SITE_LEAVE_OUT:-} " in *" ${name:0:1} "*) continue ;; esac
        http_page_ok "${name:0:1}" "$base" "$@" || bad=1
    done
    http_get "$base/" "$WORK/page.root" "$@" &&
        python3 "$http_lib_dir/page_check.py" "$(http_site_file 0)" "$WORK/page.root" ||
        { e2e_fail "GET / does not serve page 0"; bad=1; }
    http_get "$base/x" "$WORK/page.missing" "$@" &&
        python3 "$http_lib_dir/page_check.py" "$(http_site_file T)" "$WORK/page.missing" 404 ||
        { e2e_fail "GET /x does not serve the last slot's page"; bad=1; }
    return $bad
}

http_four_and_one_ok() {  # HOST PORT: four clients held at once, a fifth after them
    local i good=0
    python3 "$http_lib_dir/four_and_one.py" "$1" "$2" /F "$WORK/parallel" || return 1
    for i in 1 2 3 4 5; do
        python3 "$http_lib_dir/page_check.py" "$(http_site_file F)" "$WORK/parallel.$i" >/dev/null &&
            good=$((good + 1))
    done
    echo "$good of 5 pages complete"
    [ "$good" -eq 5 ]
}

field() {  # PAGE_FILE ID: the text of the table cell with that id
    sed -n "s/.*id=$2>\([^<]*\).*/\1/p" "$1" | head -n 1
}

# Forms change the working set, the login and the authentication; uploads
# are sent (http_uploads_stored checks them after the run).
http_settings_ok() {  # BASE_URL
    # A form changes the working set; the next page shows it.
    http_get "$1/2?Ig=192.168.0.7" "$WORK/form" >/dev/null
    http_get "$1/0" "$WORK/home"
    e2e_check "a form GET changes the gateway and the next page shows it" \
        test "$(field "$WORK/home" gateway)" = 192.168.0.7
    http_get "$1/5?FH=150&FL=5" "$WORK/serial"
    e2e_check "water levels are clamped to 99 and 10" \
        grep -q 'name=FH value=99 .*name=FL value=10 ' "$WORK/serial"
    http_get "$1/2?er=1" "$WORK/form"   # unsaved changes discarded
    http_get "$1/0" "$WORK/home"
    e2e_check "discarding brings the gateway back" test "$(field "$WORK/home" gateway)" = 192.168.0.1

    # A new login, then web authentication on and off again.
    http_get "$1/C?Wu=tester&Wp=s3cret&A=1" "$WORK/login"
    http_get "$1/C?SA=1&SF=1&ST=1&nT=23&A=2" "$WORK/security"
    http_get "$1/0" "$WORK/denied"
    e2e_check "without credentials: exactly the 401 text" \
        cmp -s "$WORK/denied" <(printf 'HTTP/1.0 401\r\nWWW-Authenticate: Basic realm=Zeltrov\r\n\r\n')
    # A wrong password is refused late, and the next one from the same
    # client later still: 2 s, then 4 s (of the device's time, which runs
    # no faster than the clock).
    local started first second
    started=$(date +%s%N)
    http_get "$1/0" "$WORK/denied" -u tester:wrong
    e2e_check "with a wrong password: 401" grep -q '^HTTP/1.0 401' "$WORK/denied"
    first=$(( ($(date +%s%N) - started) / 1000000 ))
    started=$(date +%s%N)
    http_get "$1/0" "$WORK/denied" -u tester:wrong2
    second=$(( ($(date +%s%N) - started) / 1000000 ))
    e2e_check "a wrong password waits 2 s (${first} ms), the next one 4 s (${second} ms)" \
        test "$first" -ge 1800 -a "$second" -ge 3700 -a "$second" -gt "$first"
    e2e_check "with the new user name and password: every page" http_site_ok "$1" -u tester:s3cret
    http_get "$1/C?SF=1&ST=1&A=2" "$WORK/security" -u tester:s3cret
    http_get "$1/0" "$WORK/home"
    e2e_check "authentication off again" grep -q '^HTTP/1.0 200' "$WORK/home"

    # Uploads: a file as application/octet-stream, and one of another type.
    head -c 900 /dev/urandom >"$WORK/upload.bin"
    http_get "$1/OL.bin" "$WORK/uploaded" -F "file=@$WORK/upload.bin;type=application/octet-stream"
    e2e_check "an upload answers with its result page, which says it was stored" \
        eval 'python3 "$http_lib_dir/page_check.py" "$(http_site_file L)" "$WORK/uploaded" &&
              grep -q "<h2>File stored</h2>" "$WORK/uploaded"'
    printf 'text' >"$WORK/upload.txt"
    http_get "$1/PL.txt" "$WORK/uploaded" -F "file=@$WORK/upload.txt;type=text/plain"
    e2e_check "an upload of another type is answered that nothing was stored" \
        grep -q "<h2>Nothing stored</h2>" "$WORK/uploaded"
}

http_uploads_stored() {  # IMAGE: devsim has ended and saved it
    "$DEVSIM_FLASH" "$1" get O "$WORK/upload.back" 2>/dev/null
    e2e_check "the uploaded file reads back byte-exact after the run" \
        cmp -s "$WORK/upload.bin" "$WORK/upload.back"
    e2e_check "an upload of another content type stores nothing" \
        test -z "$("$DEVSIM_FLASH" "$1" ls | grep '^P ')"
}
