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
    # A page's charset is the one its head declares, UTF-8 when none.
    charset = re.search(rb"charset=[\"']?([\w.:-]+)", source[:1024].lower())
    html = b"text/html; charset=" + (charset.group(1) if charset else b"utf-8")
    types = {b"htm": html, b"css": b"text/css", b"js": b"text/javascript"}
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
    pieces = []
    for i, part in enumerate(parts):
        if i % 2 == 0:
            pieces.append(re.escape(part))
        elif part[0:1] == b"v":
            # An insert: text of the device, no markup, no marker, no control byte.
            pieces.append(rb"[^<\xa3\x00-\x1f]*?")
        else:
            pieces.append(rb"(?:%s|\xa3%s)" % (b"|".join(ATTRIBUTES), re.escape(part)))
    if re.fullmatch(b"".join(pieces), got, re.S):
        return 0
    # Where they part: the longest run of pieces that matches the start.
    good = 0
    while good < len(pieces) and re.match(b"".join(pieces[: good + 1]), got, re.S):
        good += 1
    end = re.match(b"".join(pieces[:good]), got, re.S).end() if good else 0
    if good == len(pieces):
        print("%d bytes more than the page after byte %d: %r" % (len(got) - end, end, got[end:end + 24]))
        return 1
    wanted = parts[good] if good % 2 == 0 else b"{{" + parts[good] + b"}}"
    print("at byte %d of %d the response has %r where %r belongs"
          % (end, len(got), got[end:end + 24], wanted[:24]))
    return 1


if __name__ == "__main__":
    sys.exit(main())
