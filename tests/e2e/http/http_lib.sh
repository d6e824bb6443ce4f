# Shared parts of the web end-to-end tests, sourced by them after the
# caller has set SITE (the site directory) and WORK (a scratch directory)
# and defined fail and ok.
#
#   http_image IMAGE            parameter set and the default site
#   http_get URL FILE [CURL OPTION...]   the raw response (header and body)
#   http_page_ok NAME BASE_URL  one page of the site, checked against its file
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
    curl -sS -i -m 20 -o "$file" "$@" "$url"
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
    file=$(http_site_file "$name") || { fail "no site file for $name"; return 1; }
    head -c 5 "$file" | grep -q HTTP/ && status=$(head -n 1 "$file" | cut -d' ' -f2)
    http_get "$base/$name" "$WORK/page.$name" "$@" || { fail "GET /$name: curl failed"; return 1; }
    local why
    if why=$(python3 "$http_lib_dir/page_check.py" "$file" "$WORK/page.$name" "$status"); then
        return 0
    fi
    fail "GET /$name ($(basename "$file")): $why"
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
        { fail "GET / does not serve page 0"; bad=1; }
    http_get "$base/x" "$WORK/page.missing" "$@" &&
        python3 "$http_lib_dir/page_check.py" "$(http_site_file T)" "$WORK/page.missing" 404 ||
        { fail "GET /x does not serve the last slot's page"; bad=1; }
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
