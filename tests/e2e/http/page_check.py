#!/usr/bin/env python3
"""Checks a response of the device's web server against the site file it was
served from: every byte outside the markers arrives as stored (the header
with CR LF line ends), every insert marker is replaced, and a condition
marker is either replaced by its attribute or left whole (a condition that
does not hold). Exit 0 when the response is right, 1 with the reason.

    page_check.py SITE_FILE RESPONSE_FILE [STATUS]
"""
import re
import sys

ATTRIBUTES = (b"selected", b"checked", b"disabled")


def stored_bytes(source):
    """The bytes the packer stores for a site file, markers as escapes."""
    if source.startswith(b"HTTP/"):
        head, _, body = source.partition(b"\n\n")
        return b"".join(line.rstrip(b"\r") + b"\r\n" for line in head.split(b"\n")) + b"\r\n" + body
    types = {b"htm": b"text/html; charset=utf-8", b"css": b"text/css", b"js": b"text/javascript"}
    return b"HTTP/1.0 200 OK\r\nContent-Type: " + types[EXTENSION] + b"\r\n\r\n" + source


def main():
    global EXTENSION
    site_file, response_file = sys.argv[1], sys.argv[2]
    status = sys.argv[3].encode() if len(sys.argv) > 3 else b"200"
    EXTENSION = site_file.rsplit(".", 1)[1].lower().encode()
    expected = stored_bytes(open(site_file, "rb").read())
    got = open(response_file, "rb").read()
    if not got.startswith(b"HTTP/1.0 " + status + b" "):
        print("status line is %r, expected %s" % (got.split(b"\r\n")[0][:60], status.decode()))
        return 1
    if EXTENSION == b"htm" and re.search(rb"\xa3v", got):
        print("an insert marker was left in the page")
        return 1
    parts = re.split(rb"\{\{(...)\}\}", expected)
    pattern = b""
    for i, part in enumerate(parts):
        if i % 2 == 0:
            pattern += re.escape(part)
        elif part[0:1] == b"v":
            pattern += rb"(?P<v%d>[^<\xa3]*?)" % i
        else:
            pattern += rb"(?P<c%d>%s|\xa3%s)" % (i, b"|".join(ATTRIBUTES), re.escape(part))
    match = re.fullmatch(pattern, got, re.S)
    if not match:
        # Where the two part: the longest prefix of the page that matches.
        good = 0
        for length in range(len(parts), 0, -1):
            if re.match(b"".join(re.escape(p) if j % 2 == 0 else rb".*?" for j, p in
                                 enumerate(parts[:length])), got, re.S):
                good = length
                break
        print("the response differs from the stored page after part %d of %d; %d bytes came"
              % (good, len(parts), len(got)))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
