#!/usr/bin/env python3
"""Reads and alters a devsim recording (the format in the README), for the
tests that check a replay notices a change.

  recording.py FILE info                 ticks, inputs per kind, bytes
  recording.py FILE move N OUT           input N (0 = the first frame into the
                                         device after tick 100) one tick later
  recording.py FILE flip N OFFSET OUT    that frame with the byte at OFFSET
                                         inverted
  recording.py FILE version V OUT        the same with format version V
  recording.py FILE cut BYTES OUT        the first BYTES bytes
  recording.py PCAP sent MAC             the frames from MAC in a capture file
                                         (devsim's --pcap-out), one hex line each

move and flip print the tick the input was taken at.
"""
import struct
import sys
import zlib

KINDS = {1: "frame", 2: "uart", 3: "keys", 4: "pin"}


def number(data, at):
    value, shift = 0, 0
    while True:
        b = data[at]
        at += 1
        value |= (b & 0x7F) << shift
        shift += 7
        if not b & 0x80:
            return value, at


def encode(value):
    out = bytearray()
    while value >= 0x80:
        out.append(value & 0x7F | 0x80)
        value >>= 7
    out.append(value)
    return bytes(out)


def blob(data, at):
    length, at = number(data, at)
    return data[at:at + length], at + length


def parse(file_data):
    """The header's bytes and the records: [type, tick, fields...]."""
    assert file_data[:8] == b"DEVSIMRC", "not a recording"
    data = zlib.decompress(file_data[12:])
    at = 0
    _, at = blob(data, at)   # program
    at += 1 + 4              # package, seed
    _, at = blob(data, at)   # flash
    _, at = blob(data, at)   # options
    header, records, tick = data[:at], [], 0
    while at < len(data):
        kind = data[at]
        delta, at = number(data, at + 1)
        tick += delta
        if kind == 1:
            steps, at = number(data, at)
            what, channel = data[at], data[at + 1]
            payload, at = blob(data, at + 2)
            records.append([kind, tick, steps, what, channel, bytearray(payload)])
        elif kind == 2:
            steps, at = number(data, at)
            report, at = number(data, at)
            records.append([kind, tick, steps, report])
        elif kind == 3:
            mask = data[at]
            at += 1
            fields = []
            for k in range(4):
                if mask & 1 << k:
                    count, at = number(data, at)
                    fields.append((k, count, data[at:at + 4]))
                    at += 4
            records.append([kind, tick, mask, fields])
        elif kind == 4:
            records.append([kind, tick, data[at:at + 4]])
            at += 4
        else:
            raise ValueError("record type %d" % kind)
    return header, records


def write(start, header, records):
    out, last = bytearray(header), 0
    for r in sorted(records, key=lambda r: r[1]):  # stable: order within a tick kept
        out.append(r[0])
        out += encode(r[1] - last)
        last = r[1]
        if r[0] == 1:
            out += encode(r[2]) + bytes([r[3], r[4]]) + encode(len(r[5])) + r[5]
        elif r[0] == 2:
            out += encode(r[2]) + encode(r[3])
        elif r[0] == 3:
            out.append(r[2])
            for _, count, digest in r[3]:
                out += encode(count) + digest
        else:
            out += r[2]
    return start + zlib.compress(bytes(out))


def frame_input(records, n):
    frames = [r for r in records if r[0] == 1 and r[3] == 1 and r[1] > 100]
    return frames[n]


def sent(data, mac):
    source = bytes.fromhex(mac.replace("-", "").replace(":", ""))
    at = 24
    while at < len(data):
        length = struct.unpack("<I", data[at + 8:at + 12])[0]
        frame = data[at + 16:at + 16 + length]
        at += 16 + length
        if frame[6:12] == source:
            print(frame.hex())


def main(argv):
    data = open(argv[1], "rb").read()
    action = argv[2]
    if action == "sent":
        sent(data, argv[3])
        return 0
    if action == "version":
        open(argv[4], "wb").write(data[:8] + struct.pack("<I", int(argv[3])) + data[12:])
        return 0
    if action == "cut":
        open(argv[4], "wb").write(data[:int(argv[3])])
        return 0
    header, records = parse(data)
    if action == "info":
        inputs = {}
        for r in records:
            if r[0] == 1:
                inputs[KINDS[r[3]]] = inputs.get(KINDS[r[3]], 0) + 1
        ticks = records[-1][1]
        print("ticks %d bytes %d %s" % (ticks, len(data),
                                        " ".join("%s %d" % i for i in sorted(inputs.items()))))
        return 0
    record = frame_input(records, int(argv[3]))
    print(record[1])
    if action == "move":
        record[1] += 1
        out = argv[4]
    elif action == "flip":
        record[5][int(argv[4])] ^= 0xFF
        out = argv[5]
    else:
        raise SystemExit("unknown action " + action)
    open(out, "wb").write(write(data[:12], header, records))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
