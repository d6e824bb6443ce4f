#!/usr/bin/env python3
"""Checks the bytes of every page of the default site as a running device
sent them (curl -i responses, one file each, named by the page's name
character) in one state of the device:

- the header's charset is the one the page declares, and every byte is a
  character of that charset (UTF-8 strictly; ISO-8859-1 without C0 or C1
  control characters but tab and line ends);
- every byte 0xA3 that is left is a condition marker whose condition did not
  hold (0xA3, s/D/d, two characters), inside a tag, where it reads as an
  attribute name or in a class; nothing else of a marker or escape is left;
- no page carries state text that is not the state: the trial note and the
  "changed" flags are attributes of the state (rendered by the style sheet),
  and the text "on trial" is in no page; no page shows the unused stack
  (on the host the figure is always 0).

    site_bytes.py DIR STATE...   STATE: trial, or changed=I (page 2's flag
                                 next to input I is on), or none
Exit 0 when every page is right, 1 with the reasons.
"""
import os
import re
import sys

C0_C1 = re.compile(rb"[\x00-\x08\x0b\x0c\x0e-\x1f\x7f\x80-\x9f]")
LEFTOVER = re.compile(rb"\xa3[sDd][!-~]{2}")


def body_of(response):
    head, _, body = response.partition(b"\r\n\r\n")
    return head.decode("latin-1"), body


def tag_spans(body):
    """Where the tags are: start and end offsets of each <...>."""
    return [(m.start(), m.end()) for m in re.finditer(rb"<[^<>]*>", body)]


def check_page(name, response, states):
    faults = []
    head, body = body_of(response)
    content_type = re.search(r"(?im)^Content-Type: *([^\r\n]*)", head)
    if not content_type:
        return ["no Content-Type"]
    content_type = content_type.group(1).lower()
    if not content_type.startswith("text/html"):
        if re.search(rb"[^\t\r\n -~]", body):
            faults.append("a byte outside printable ASCII in a %s file" % content_type)
        return faults
    declared = re.search(rb"<meta charset=([\w-]+)>", body)
    header_charset = re.search(r"charset=([\w-]+)", content_type)
    if not declared or not header_charset:
        return ["the page or its header declares no charset"]
    charset = declared.group(1).decode().lower()
    if header_charset.group(1) != charset:
        faults.append("header says %s, the page %s" % (header_charset.group(1), charset))
    if charset == "utf-8":
        try:
            body.decode("utf-8")
        except UnicodeDecodeError as error:
            faults.append("not UTF-8 at byte %d: %r" % (error.start, body[error.start - 8:error.start + 8]))
    elif charset == "iso-8859-1":
        bad = C0_C1.search(body)
        if bad:
            faults.append("control byte %r at %d" % (bad.group(0), bad.start()))
    else:
        faults.append("unexpected charset %s" % charset)
    tags = tag_spans(body)
    for at in (m.start() for m in re.finditer(rb"\xa3", body)):
        if not LEFTOVER.match(body, at):
            faults.append("byte 0xA3 at %d is no condition marker: %r" % (at, body[at:at + 6]))
        elif not any(start < at < end for start, end in tags):
            faults.append("condition marker %r at %d outside a tag" % (body[at:at + 4], at))
    if b"{{" in body:
        faults.append("an escape {{ was left")
    if re.search(rb"(?i)on trial", body):
        faults.append('the text "on trial" is in the page')
    if re.search(rb"(?i)stack", body):
        faults.append("a stack figure, which the simulator does not measure (always 0x0000)")
    if name == "2":
        trial = re.search(rb"<p id=trial class=note ([^>]*)>", body)
        if not trial:
            faults.append("no trial note element")
        elif (trial.group(1) == b"disabled") != ("trial" in states):
            faults.append("the trial note says %r in state %s" % (trial.group(1), states))
        flags = {m.group(1).decode(): m.group(2) == b"checked" for m in
                 re.finditer(rb'<input name=(I[isg]) value="[^"]*"> <i ([^>]*)></i>', body)}
        changed = {s.split("=", 1)[1] for s in states if s.startswith("changed=")}
        if set(flags) != {"Ii", "Is", "Ig"}:
            faults.append("the address rows are not found: %s" % flags)
        elif {f for f, on in flags.items() if on} != changed:
            faults.append("changed flags %s, expected %s" % (flags, changed))
    return faults


def main():
    directory, states = sys.argv[1], sys.argv[2:]
    bad = 0
    names = sorted(os.listdir(directory))
    if not names:
        print("no pages")
        return 1
    for name in names:
        with open(os.path.join(directory, name), "rb") as f:
            for fault in check_page(name, f.read(), states):
                print("page %s: %s" % (name, fault))
                bad = 1
    return bad


if __name__ == "__main__":
    sys.exit(main())
