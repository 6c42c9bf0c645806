#!/usr/bin/env python3
"""Records edge.pcap: requests that real curl sends, each one a request the
report once lost track of (a proxy-style request line, a POST, HTTP/1.0, a
lower-case "host:" header, a host of more than 250 characters, a host in
capitals with a trailing dot). curl talks to a recording server on 127.0.0.1
that answers every request and writes what it received, one request a
packet, as an Ethernet/IPv4/TCP frame with the connection's own addresses and
ports. No packet leaves the machine; no root, no packet capture tool.

    python3 tests/demo/capture/record.py [output.pcap]
"""

import os
import socket
import struct
import subprocess
import sys
import threading
import time

LONG_HOST = ".".join(["segment%02d-%s" % (i, "x" * 40) for i in range(5)]) + ".example.com"
assert len(LONG_HOST) > 250

# (curl arguments after the URL's address, with {addr} for 127.0.0.1:port)
REQUESTS = [
    ["-H", "Host: www.baidu.com", "http://{addr}/s?wd=debian"],
    # through a proxy: curl writes the whole URL into the request line
    ["-x", "http://{addr}", "http://www.williamhill.com/bet"],
    ["-H", "Host: www.zhihu.com", "-d", "content=hello", "http://{addr}/api/v4/answers"],
    ["-0", "-H", "Host: www.williamhill.com", "http://{addr}/"],
    # curl spells a Host header it is given its own way ("Host:"); a lower-case
    # one gets through only as the second line of another header, with curl's
    # own Host header switched off
    ["-H", "Host:", "-H", "X-Via: recorder\r\nhost: www.4399.com", "http://{addr}/flash/"],
    ["-H", "Host: " + LONG_HOST, "http://{addr}/long"],
    ["-H", "Host: WWW.4399.COM.", "http://{addr}/upper"],
    ["-H", "Host: www.williamhill.com", "http://{addr}/after"],
]


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


def frame(payload, client_port, server_port, seq):
    """One Ethernet/IPv4/TCP frame from the client to the server."""
    options = b"\x01\x01\x08\x0a" + struct.pack("!II", int(time.time()), 0)
    tcp = struct.pack("!HHIIBBHHH", client_port, server_port, seq, 1, (32 // 4) << 4, 0x18,
                      65483, 0, 0) + options
    total = 20 + len(tcp) + len(payload)
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, total, 0x1234, 0x4000, 64, 6, 0,
                     socket.inet_aton("127.0.0.1"), socket.inet_aton("127.0.0.1"))
    ip = ip[:10] + struct.pack("!H", checksum(ip)) + ip[12:]
    pseudo = ip[12:20] + struct.pack("!BBH", 0, 6, len(tcp) + len(payload))
    tcp = tcp[:16] + struct.pack("!H", checksum(pseudo + tcp + payload)) + tcp[18:]
    return b"\0" * 12 + b"\x08\x00" + ip + tcp + payload


def serve(listener, packets, stop):
    listener.settimeout(0.2)
    while not stop.is_set():
        try:
            connection, (_, client_port) = listener.accept()
        except socket.timeout:
            continue
        with connection:
            connection.settimeout(5)
            data = b""
            while b"\r\n\r\n" not in data:
                chunk = connection.recv(65536)
                if not chunk:
                    break
                data += chunk
            head, _, body = data.partition(b"\r\n\r\n")
            length = 0
            for line in head.split(b"\r\n")[1:]:
                name, _, value = line.partition(b":")
                if name.strip().lower() == b"content-length":
                    length = int(value)
            while len(body) < length:
                chunk = connection.recv(65536)
                if not chunk:
                    break
                body += chunk
            packets.append(frame(head + b"\r\n\r\n" + body, client_port,
                                 listener.getsockname()[1], 1000))
            connection.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nConnection: close\r\n\r\nok\n")


def main(out):
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    addr = "127.0.0.1:%d" % listener.getsockname()[1]
    packets, stop = [], threading.Event()
    server = threading.Thread(target=serve, args=(listener, packets, stop))
    server.start()
    try:
        for arguments in REQUESTS:
            count = len(packets)
            subprocess.run(["curl", "-s", "-o", os.devnull, "--max-time", "5", "--noproxy", ""] +
                           [a.replace("{addr}", addr) for a in arguments], check=True)
            deadline = time.time() + 5
            while len(packets) == count and time.time() < deadline:
                time.sleep(0.05)
    finally:
        stop.set()
        server.join()
        listener.close()
    with open(out + ".part", "wb") as f:
        f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1))
        for i, packet in enumerate(packets):
            f.write(struct.pack("<IIII", 1767225600 + i, 0, len(packet), len(packet)) + packet)
    os.replace(out + ".part", out)
    print("wrote %s: %d requests" % (out, len(packets)))


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else
         os.path.join(os.path.dirname(os.path.abspath(__file__)), "edge.pcap"))
