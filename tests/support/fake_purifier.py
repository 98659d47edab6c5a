#!/usr/bin/env python3
"""A fake purifier Wi-Fi module (or many of them) speaking the local-network protocol.

Written from the wire format alone: its packet encoder and decoder below are its own.

    u32 version 3 | len (1..4 byte varint, 7 bits a byte, low group first) | u8 flag 0 | u16 cmd | payload

One process serves any number of virtual devices. Each device has its own loopback address
(127.0.0.2, 127.0.0.3, ... or any address of the namespace) on which it listens for TCP
sessions (port 12416) and from which it sends its datagrams. One shared UDP socket on port
12414 hears the discovery broadcast and lets every device answer it.

Control: one JSON object per line on stdin, one JSON answer per line on stdout
({"ok": true, ...} or {"ok": false, "error": "..."}); the first line printed is
{"ready": true}. `--script FILE` runs a JSON array of commands first. Commands ("op"):

  add        {"ip", "mac", "did", "productKey", "passcode", "firmware", "type", "sn", "macForm",
              "tcp", "tcpPort", "name", ...behaviour}  add one device, known by "name" (default:
             its MAC; another name lets a second host at an address of its own name the same
             MAC). Every command below takes "name" in place of "mac" for such a device.
  addMany    {"count", "firstIp" ("127.0.1.1"), "macPrefix" ("ACCF23"), "productKey", "tcp"}
  set        {"mac", ...behaviour}                      change a device's behaviour
  remove     {"mac"}
  announce   {"mac", "to" ("127.0.0.1"), "port" (2415), "firmware"}   online notice 0x0005
  configSuccess {"mac", "to", "port"}                   onboarding notice 0x0019
  transLog   {"mac", "log" (text), "logLen", "to", "port"}            module log 0x001A
  udpRaw     {"mac", "hex", "to", "port"}               any datagram from the device's address
  report     {"mac", "sn" (optional int)}               status report on every open session
  sessionRaw {"mac", "hex"}                             raw bytes on every open session
  closeSessions {"mac"}                                 close every open session of the device
  stream     {"mac", "hex", "on" (true), "sndbuf" (2048)} on every open session, sends the packet
             again and again as fast as the session takes it, as a module with a small send
             buffer of its own does (TCP_NODELAY, that buffer, never blocking the fleet); its
             answers meanwhile wait behind the frame in flight. Counter: "streamed"
  cloud      {"mac", "host" ("127.0.0.1"), "port" (1883), "user", "password", "clientId",
              "keepAlive" (60 s; 0: none)}
             the device joins the MQTT broker (MQTT 3.1) and subscribes "app2dev/<did>/+";
             each request published there is answered on "dev2app/<did>/<the app's client id>".
             The link stays up: a PINGREQ once half the keep-alive has passed without a packet
             from the device; when the broker drops it (or leaves a PINGREQ unanswered for a
             keep-alive) it joins again after 1, 2, 4, then every 8 s, subscribing again.
             Counters: cloudConnects, cloudCloses (drops), cloudPings, cloudPingResps,
             cloudRetries (failed joins), cloudDropped (publishes while down)
  cloudReport {"mac", "sn" (optional int), "topic" (optional)}   status report 0x0091 (0x0093
             with "sn") published on "dev2app/<did>"; the app's 0x0094 answering it is
             counted ("snAcks", "lastSnAck": hex of its payload)
             With "sn" (the default) the device answers the app's 0x0093 with 0x0094 through
             the broker too, so the daemon's serial-number probe and routes work as on the LAN
  cloudOnline {"mac", "online" (true)}                  online notice 0x0092 on "dev2app/<did>"
  cloudRaw   {"mac", "topic", "hex"}                    any payload published by the device
             ("hexList": several in turn; "repeat": n, the payload n times back to back in
             one write, faster than a subscriber reads them)
  cloudClose {"mac"}                                    the device leaves the broker (for good)
  subList    {"mac"}                                    a gateway's sub-device list report (P0 0x0F)
             on every open session
  subReport  {"mac", "subdid", "sn" (optional int)}     a sub-device's status report (P0 0x0A)
             on every open session
  status     {"mac"}                                    {"status": hex of the status bytes}
  patch      {"mac", "bytes": {"<byte offset>": value}} sets single status bytes (what a module
             measures itself), keeping what writes left in the others
  stats      {"mac"}                                    counters of one device, or of all; "businessLog"
             lists every control and status request payload (hex) in arrival order
  resetStats {}
  provision  {"mac", "network" (wifi-home.json beside this script), "iface" ("cap0"), "to", "port",
              "codes" (["multicast-address", "brisklet"]: the codes the module understands)}
             provisioning mode: the device answers no discovery and listens to every frame on
             the interface (the namespace's far end of en0) for the one-step codes the phone
             sends: the daemon's multicast-address code (group 239.126.x.y, UDP 65523, the
             datagram's length numbering the pairs) and the Brisklet multicast-address code
             (group 239.46.x.y, UDP 49999). Once a code decodes to the demo network's SSID and
             key ({"en0": {"SSID"}, "key"} in the network file) the device "joins": it sends its
             onboarding notice 0x0019, then its online notice 0x0005, and answers discovery.
             A code with another SSID or key is counted ("provisionRejected") and ignored;
             "heard<port>" counts the UDP frames heard per destination port.
  provisioned {"mac"}                                   {"provisioned": null or {"code", "ssid"}}
  quit       {}

Behaviour keys (add/set): answerDiscovery (true), silent (false: read TCP, answer nothing),
loginResult (0), anyPasscode (false: accept a login whatever its passcode), stranger (false: a
host naming another's MAC: answers the passcode question with its own passcode, accepts any
login; like every device it records in stats "loginPasscodes" each passcode a login sent it), passcodeTrailer (hex, after the passcode), passcodeLen (override of the u16),
status (hex of the status bytes after the action byte), sn (true: answers 0x0093 with 0x0094),
replyCmd ({"0x13": 153}: answer a request with another command), noAnswer ([cmd, ...]: handled, a
write applied, but not answered, on a session or through the broker),
closeOn ([cmd, ...]: close the connection when it arrives), stray (hex sent before every
answer), split (n: send each answer in n pieces), splitDelay (seconds between pieces, 0.05),
hw ({"wifiHard", "wifiSoft", "mcuHard", "mcuSoft", "protocol", "firmwareId", "firmwareVer",
"productKey"}), discoveryDelay (seconds), answerJitter (seconds: each discovery answer
waits a random time up to this, as real modules spread their answers), writable ([[byte_offset,
bit_offset, len, "bit"|"byte"], ...] of the writable data points in flag order: a write then
changes the status bytes, and later answers and reports carry the new values).

Gateway mode ("type": 1): subDevices ([{"subdid": int, "productKey", "online" (true),
"status" (hex, else the gateway's)}]) is the sub-device list; joining (the same form) are the
sub-devices that join when the add mode (P0 0x0B) starts. The gateway answers the list
request (0x0D) with its list (0x0E), the sub-device status request (0x08) and a sub-device
control (0x07) with that sub-device's status (0x09), and after an add or a delete (0x0C)
reports its new list (0x0F) on every open session (through the broker when the request
came that way).
"""

import argparse
import hashlib
import ipaddress
import json
import os
import random
import resource
import selectors
import socket
import sys
import time

DISCOVER_PORT = 12414
DEVICE_UDP_PORT = 2415
DEVICE_TCP_PORT = 12416

CMD = {
    "discoverReq": 0x0003, "discoverResp": 0x0004, "onlineNotify": 0x0005,
    "passcodeReq": 0x0006, "passcodeResp": 0x0007, "loginReq": 0x0008, "loginResp": 0x0009,
    "hwReq": 0x0013, "hwResp": 0x0014, "keepAliveReq": 0x0015, "keepAliveResp": 0x0016,
    "exitTestReq": 0x0017, "exitTestResp": 0x0018, "configSuccess": 0x0019,
    "transLogReq": 0x001A, "transLogResp": 0x001B,
    "business": 0x0090, "businessResp": 0x0091, "businessSN": 0x0093, "businessRespSN": 0x0094,
}


# ---- wire format (independent of the product's code) ----

def mqtt_remaining(n):
    out = bytearray()
    while True:
        b = n % 128
        n //= 128
        out.append(b | (0x80 if n else 0))
        if not n:
            return bytes(out)


def mqtt_str(text):
    raw = text.encode() if isinstance(text, str) else text
    return len(raw).to_bytes(2, "big") + raw


def mqtt_packet(first, body):
    return bytes([first]) + mqtt_remaining(len(body)) + body


def mqtt_try_parse(buf):
    """(first byte, body, consumed) of one whole packet at the start of buf, or None."""
    if len(buf) < 2:
        return None
    value, mult, i = 0, 1, 1
    while True:
        if i >= len(buf):
            return None
        b = buf[i]
        value += (b & 0x7F) * mult
        mult *= 128
        i += 1
        if not b & 0x80:
            break
        if i > 4:
            raise ValueError("remaining length over four bytes")
    if len(buf) < i + value:
        return None
    return buf[0], bytes(buf[i:i + value]), i + value


def varint(n):
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


def packet(cmd, payload=b""):
    return b"\x00\x00\x00\x03" + varint(len(payload) + 3) + b"\x00" + cmd.to_bytes(2, "big") + payload


def u16_field(data):
    return len(data).to_bytes(2, "big") + data


def try_parse(buf):
    """Returns (cmd, payload, consumed), (None, None, n) to drop n stray bytes, or None when more
    bytes are needed."""
    if len(buf) < 4:
        return None
    if buf[:4] != b"\x00\x00\x00\x03":
        return (None, None, 1)
    value, shift, i = 0, 0, 4
    while True:
        if i >= len(buf):
            return None
        b = buf[i]
        value |= (b & 0x7F) << shift
        i += 1
        if not b & 0x80:
            break
        shift += 7
        if i - 4 >= 4:
            return (None, None, 1)
    if value < 3:
        return (None, None, 1)
    total = i + value
    if len(buf) < total:
        return None
    cmd = int.from_bytes(buf[i + 1:i + 3], "big")
    return (cmd, bytes(buf[i + 3:total]), total)


def fixed8(text):
    raw = text.encode()[:8]
    return raw + b"\x00" * (8 - len(raw))


# ---- one-step provisioning codes (decoders of their own, from the datagrams' addresses) ----

class MulticastAddressDecoder:
    """The daemon's code: 239.126.S.P (length 20), then pair j at 239.126.a.b with length 21 + j."""
    name = "multicast-address"

    def __init__(self):
        self.lengths = None
        self.pairs = {}

    def feed(self, dst, port, length):
        if port != 65523 or dst[0] != 239 or dst[1] != 126:
            return None
        if length == 20:
            if self.lengths != (dst[2], dst[3]):
                self.lengths, self.pairs = (dst[2], dst[3]), {}
            return None
        if self.lengths is None or length < 21:
            return None
        self.pairs[length - 21] = bytes(dst[2:4])
        s, p = self.lengths
        n = (s + p + 1) // 2
        if all(j in self.pairs for j in range(n)):
            data = b"".join(self.pairs[j] for j in range(n))
            return data[:s], data[s:s + p]
        return None


class BriskletDecoder:
    """Brisklet's multicast-address code: pair p at 239.46.a.b (UDP 49999) with length 30 + p;
    the content is S, K, psk length, 0, SSID, key, the WPA2 pre-shared key."""
    name = "brisklet"

    def __init__(self):
        self.pairs = {}

    def feed(self, dst, port, length):
        if port != 49999 or dst[0] != 239 or dst[1] != 46 or length < 30:
            return None
        p = length - 30
        pair = bytes(dst[2:4])
        if p == 0 and self.pairs.get(0, pair) != pair:
            self.pairs = {}  # another content starts
        self.pairs[p] = pair
        if 0 not in self.pairs:
            return None
        s, k = self.pairs[0][0], self.pairs[0][1]
        total = 4 + s + k + (32 if k else 0)
        total += total % 2
        if not all(i in self.pairs for i in range(total // 2)):
            return None
        cont = b"".join(self.pairs[i] for i in range(total // 2))
        ssid, key = cont[4:4 + s], cont[4 + s:4 + s + k]
        if k and cont[4 + s + k:4 + s + k + 32] != hashlib.pbkdf2_hmac("sha1", key, ssid, 4096, 32):
            self.pairs = {}
            return None
        return ssid, key


def ipv4_udp(frame):
    """(destination octets, destination port, UDP payload length) of an IPv4 UDP frame, or None."""
    if len(frame) < 28 or frame[0] >> 4 != 4 or frame[9] != 17:
        return None
    ihl = (frame[0] & 0x0F) * 4
    if len(frame) < ihl + 8:
        return None
    udp = frame[ihl:ihl + 8]
    return tuple(frame[16:20]), int.from_bytes(udp[2:4], "big"), int.from_bytes(udp[4:6], "big") - 8


class Provisioning:
    def __init__(self, device, cfg):
        path = cfg.get("network") or os.path.join(os.path.dirname(os.path.abspath(__file__)), "wifi-home.json")
        with open(path) as f:
            home = json.load(f)
        self.ssid = cfg.get("ssid", home.get("en0", {}).get("SSID", "")).encode()
        self.key = cfg.get("key", home.get("key", "")).encode()
        self.device = device
        self.to = cfg.get("to", "127.0.0.1")
        self.port = int(cfg.get("port", DEVICE_UDP_PORT))
        self.decoders = [d() for d in (MulticastAddressDecoder, BriskletDecoder)
                         if d.name in cfg.get("codes", [d.name])]
        self.sock = socket.socket(socket.AF_PACKET, socket.SOCK_DGRAM, socket.htons(0x0800))
        # The daemon's code alone is 16000 datagrams in a few seconds: room for a slow reader.
        self.sock.setsockopt(socket.SOL_SOCKET, getattr(socket, "SO_RCVBUFFORCE", socket.SO_RCVBUF), 8 << 20)
        self.sock.bind((cfg.get("iface", "cap0"), 0x0800))
        self.sock.setblocking(False)
        self.done = None


class Device:
    def __init__(self, cfg):
        self.ip = cfg.get("ip", "127.0.0.2")
        self.mac = cfg["mac"]
        self.did = cfg.get("did", "")
        self.product_key = cfg.get("productKey", "pk")
        self.passcode = cfg.get("passcode", "PASSCODE")
        self.firmware = cfg.get("firmware", "V2.0")
        self.type = int(cfg.get("type", 0))
        self.mac_form = cfg.get("macForm", "text")
        self.tcp_port = int(cfg.get("tcpPort", DEVICE_TCP_PORT))
        self.behaviour = {
            "answerDiscovery": True, "silent": False, "loginResult": 0, "passcodeTrailer": "",
            "passcodeLen": None, "status": "0100", "sn": True, "replyCmd": {}, "noAnswer": [],
            "closeOn": [], "stray": "", "split": 1, "splitDelay": 0.05, "hw": {}, "discoveryDelay": 0,
            "answerJitter": 0, "subDevices": [], "joining": [], "writable": [], "anyPasscode": False,
            "stranger": False,
        }
        self.list_changed = False
        self.set(cfg)
        self.stats = {}
        self.udp = None
        self.listener = None

    def set(self, cfg):
        for k in list(self.behaviour):
            if k in cfg:
                self.behaviour[k] = cfg[k]
        for k, attr in (("did", "did"), ("productKey", "product_key"), ("passcode", "passcode"),
                        ("firmware", "firmware"), ("macForm", "mac_form")):
            if k in cfg:
                setattr(self, attr, cfg[k])
        if "type" in cfg:
            self.type = int(cfg["type"])

    def log_business(self, payload):
        """Every control and status request in arrival order (hex of the payload after the sn)."""
        log = self.stats.setdefault("businessLog", [])
        if len(log) < 1000:
            log.append(payload.hex())

    def count(self, key, n=1):
        self.stats[key] = self.stats.get(key, 0) + n

    def mac_field(self):
        if self.mac_form == "binary":
            return u16_field(bytes.fromhex(self.mac))
        if self.mac_form == "lower":
            return u16_field(self.mac.lower().encode())
        return u16_field(self.mac.encode())

    def record(self, firmware=None):
        fw = (firmware if firmware is not None else self.firmware).encode()
        return (u16_field(self.did.encode()) + self.mac_field() + u16_field(fw) +
                u16_field(self.product_key.encode()) + b"\x00" * 7 + bytes([self.type & 1]))

    def status_bytes(self):
        return bytes.fromhex(self.behaviour["status"])

    # ---- gateway ----
    def sub_list_bytes(self):
        """u16 groups; per product key: 32 bytes of key, u16 count, per sub-device u32 id, u8 online."""
        groups = {}
        for sub in self.behaviour["subDevices"]:
            groups.setdefault(sub["productKey"], []).append(sub)
        out = len(groups).to_bytes(2, "big")
        for key, subs in groups.items():
            out += key.encode()[:32].ljust(32, b"\x00") + len(subs).to_bytes(2, "big")
            for sub in subs:
                out += (int(sub["subdid"]) & 0xFFFFFFFF).to_bytes(4, "big") + bytes([1 if sub.get("online", True) else 0])
        return out

    def sub_status(self, subdid):
        for sub in self.behaviour["subDevices"]:
            if int(sub["subdid"]) & 0xFFFFFFFF == subdid:
                return bytes.fromhex(sub.get("status", self.behaviour["status"]))
        return None

    def gateway_answer(self, p0):
        """The P0 answering a gateway request, b"" for a bare acknowledgement, or None when
        the payload is no gateway request."""
        action = p0[:1]
        subdid = int.from_bytes(p0[1:5], "big") if len(p0) >= 5 else None
        if action == b"\x0d":
            self.count("subListReqs")
            return b"\x0e" + self.sub_list_bytes()
        if action == b"\x0b":
            self.count("addModes")
            self.behaviour["subDevices"] = self.behaviour["subDevices"] + self.behaviour["joining"]
            self.behaviour["joining"] = []
            self.list_changed = True
            return b""
        if action == b"\x0c" and subdid is not None:
            self.count("subDeletes")
            self.stats["lastSubDelete"] = subdid
            self.behaviour["subDevices"] = [s for s in self.behaviour["subDevices"]
                                            if int(s["subdid"]) & 0xFFFFFFFF != subdid]
            self.list_changed = True
            return b""
        if action in (b"\x08", b"\x07") and subdid is not None:
            self.count("subStatusReqs" if action == b"\x08" else "subControls")
            if action == b"\x07":
                self.stats["lastSubBusiness"] = p0.hex()
            status = self.sub_status(subdid)
            return b"" if status is None else b"\x09" + p0[1:5] + status
        return None

    def apply_write(self, p0):
        """With a "writable" table, a write (action 0x01) changes the status like a real module."""
        spec = self.behaviour["writable"]
        if not spec or p0[:1] != b"\x01":
            return
        nflag = (len(spec) + 7) // 8
        flags = int.from_bytes(p0[1:1 + nflag], "big")
        area = p0[1 + nflag:]
        status = bytearray(self.status_bytes())
        for i, (byte, bit, length, unit) in enumerate(spec):
            if not (flags >> i) & 1:
                continue
            if unit == "byte":
                if byte + length <= min(len(area), len(status)):
                    status[byte:byte + length] = area[byte:byte + length]
            elif byte < min(len(area), len(status)):
                mask = ((1 << length) - 1) << bit
                status[byte] = (status[byte] & ~mask) | (area[byte] & mask)
        self.behaviour["status"] = status.hex()

    def answer_for(self, cmd, payload):
        """The packet answering one request, or None."""
        if cmd == CMD["passcodeReq"]:
            self.count("passcodeReqs")
            pc = self.passcode.encode()
            n = self.behaviour["passcodeLen"]
            n = len(pc) if n is None else int(n)
            return CMD["passcodeResp"], n.to_bytes(2, "big") + pc + bytes.fromhex(self.behaviour["passcodeTrailer"])
        if cmd == CMD["loginReq"]:
            self.count("logins")
            n = int.from_bytes(payload[:2], "big") if len(payload) >= 2 else 0
            got = payload[2:2 + n].decode(errors="replace")
            self.stats["lastLoginPasscode"] = got
            sent = self.stats.setdefault("loginPasscodes", [])
            if len(sent) < 64:
                sent.append(got)
            anyone = self.behaviour["anyPasscode"] or self.behaviour["stranger"]
            ok = (got == self.passcode or anyone) and self.behaviour["loginResult"] == 0
            return CMD["loginResp"], bytes([0 if ok else (self.behaviour["loginResult"] or 1)])
        if cmd == CMD["keepAliveReq"]:
            self.count("keepAlives")
            return CMD["keepAliveResp"], b""
        if cmd == CMD["hwReq"]:
            self.count("hwReqs")
            hw = self.behaviour["hw"]
            body = b"".join(fixed8(hw.get(k, d)) for k, d in (
                ("wifiHard", "WH1"), ("wifiSoft", "WS1"), ("mcuHard", "MH1"), ("mcuSoft", "MS1"),
                ("protocol", "BP1"), ("firmwareId", "FID1")))
            body += u16_field(hw.get("firmwareVer", self.firmware).encode())
            body += u16_field(hw.get("productKey", self.product_key).encode())
            return CMD["hwResp"], body
        if cmd == CMD["exitTestReq"]:
            self.count("exitTestReqs")
            return CMD["exitTestResp"], b""
        if cmd == CMD["business"] and self.type == 1:
            answer = self.gateway_answer(payload)
            if answer is not None:
                return CMD["businessResp"], answer
        if cmd == CMD["businessSN"] and self.type == 1:
            answer = self.gateway_answer(payload[4:])
            if answer is not None:
                return (CMD["businessRespSN"], payload[:4] + answer) if self.behaviour["sn"] else None
        if cmd == CMD["business"]:
            action = payload[:1]
            self.log_business(payload)
            if action == b"\x02":
                self.count("statusQueries")
                return CMD["businessResp"], b"\x03" + self.status_bytes()
            self.count("business")
            self.stats["lastBusiness"] = payload.hex()
            self.apply_write(payload)
            return CMD["businessResp"], b"\x04" + self.status_bytes()
        if cmd == CMD["businessRespSN"]:
            # The app's answer to the device's own 0x0093: the same sn, no P0.
            self.count("snAcks")
            self.stats["lastSnAck"] = payload.hex()
            return None
        if cmd == CMD["businessSN"]:
            sn = payload[:4]
            self.log_business(payload[4:])
            if payload[4:5] == b"\x02":
                self.count("statusQueriesSN")
            else:
                self.count("businessSN")
                self.stats["lastBusiness"] = payload[4:].hex()
                self.apply_write(payload[4:])
            if not self.behaviour["sn"]:
                return None
            return CMD["businessRespSN"], sn + b"\x03" + self.status_bytes()
        self.count("unknownCmds")
        return None


def mqtt_read_packet(sock, buf):
    """(first byte, body) of the next whole packet, reading the blocking sock as needed; what
    follows it stays in buf."""
    while True:
        parsed = mqtt_try_parse(buf)
        if parsed:
            del buf[:parsed[2]]
            return parsed[0], parsed[1]
        chunk = sock.recv(4096)
        if not chunk:
            raise ValueError("broker closed the connection")
        buf += chunk


class CloudLink:
    """The device's own MQTT 3.1 connection to the broker, kept up by the fleet's loop
    (Fleet.cloud_upkeep): a real module pings within its keep-alive and joins again when the
    broker drops it."""

    RETRY = (1, 2, 4, 8)  # seconds before the 1st, 2nd, 3rd, later attempts to join again
    RETRY_TIMEOUT = 2  # a join again runs in the loop: a broker that hangs may stall it this long

    def __init__(self, device, cmd):
        self.device = device
        self.host = cmd.get("host", "127.0.0.1")
        self.port = int(cmd.get("port", 1883))
        self.client_id = cmd.get("clientId", "dev" + device.mac)
        self.user = cmd.get("user")
        self.password = cmd.get("password")
        self.keep_alive = max(0, int(cmd.get("keepAlive", 60)))
        self.sock = None  # None while the link is down
        self.buf = bytearray()
        self.next_id = 1
        self.last_sent = 0.0
        self.ping_sent = None  # when an unanswered PINGREQ went out
        self.failures = 0  # failed joins since the link was last up
        self.retry_at = None  # when to join again while down

    def join(self, timeout):
        """CONNECT, CONNACK, SUBSCRIBE "app2dev/<did>/+", SUBACK on a new connection, blocking
        (each step at most `timeout` s). Raises on any failure; the link is then still down."""
        sock = socket.create_connection((self.host, self.port), timeout=timeout)
        try:
            flags = 0x02  # clean session
            payload = mqtt_str(self.client_id)
            if self.user:
                flags |= 0x80
                payload += mqtt_str(self.user)
            if self.password:
                flags |= 0x40
                payload += mqtt_str(self.password)
            body = mqtt_str("MQIsdp") + b"\x03" + bytes([flags]) + self.keep_alive.to_bytes(2, "big")
            sock.sendall(mqtt_packet(0x10, body + payload))
            buf = bytearray()
            first, ack = mqtt_read_packet(sock, buf)
            if first != 0x20 or len(ack) < 2 or ack[1] != 0:
                raise ValueError("CONNACK refused: %s" % (bytes([first]) + ack).hex())
            topic = "app2dev/%s/+" % self.device.did
            sock.sendall(mqtt_packet(0x82, (1).to_bytes(2, "big") + mqtt_str(topic) + b"\x00"))
            # Wait for the SUBACK so a request published right after the join is not lost.
            while mqtt_read_packet(sock, buf)[0] & 0xF0 != 0x90:
                pass
        except BaseException:
            sock.close()
            raise
        sock.setblocking(False)
        self.sock = sock
        self.buf = buf
        self.last_sent = time.monotonic()
        self.ping_sent = None
        self.failures = 0
        self.retry_at = None
        self.device.count("cloudConnects")

    def drop(self, now):
        """The broker is gone: close, and join again after the pause."""
        if self.sock is not None:
            self.sock.close()
            self.sock = None
        self.buf = bytearray()
        self.retry_at = now + self.RETRY[min(self.failures, len(self.RETRY) - 1)]

    SEND_WAIT = 5  # seconds a publish may wait for the broker to take it

    def send(self, data):
        if self.sock is None:
            return False
        # As a module does: it waits while the broker does not take its bytes (the whole fleet
        # waits too). A publish is never dropped for a full send buffer, nor left half sent,
        # which the broker would read as a malformed packet.
        try:
            self.sock.settimeout(self.SEND_WAIT)
            self.sock.sendall(data)
        except OSError:
            # The reader sees the broker's end; until then the link counts as up.
            return False
        finally:
            if self.sock is not None:
                self.sock.setblocking(False)
        self.last_sent = time.monotonic()
        return True

    def publish(self, topic, payload):
        if self.send(mqtt_packet(0x30, mqtt_str(topic) + payload)):
            self.device.count("cloudPublishes")
        else:
            self.device.count("cloudDropped")


class Session:
    def __init__(self, sock, device):
        self.sock = sock
        self.device = device
        self.buf = bytearray()
        self.busy_until = 0.0
        self.stream = None  # the packet a "stream" repeats
        self.backlog = bytearray()  # what waits to go out behind a stream


class Fleet:
    def __init__(self, out=sys.stdout):
        self.sel = selectors.DefaultSelector()
        self.devices = {}
        self.sessions = []
        self.timers = []  # (due, fn)
        self.out = out
        self.running = True
        self.discovery = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.discovery.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.discovery.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
        self.discovery.bind(("0.0.0.0", DISCOVER_PORT))
        self.sel.register(self.discovery, selectors.EVENT_READ, ("discovery", None))
        self.fleet_stats = {"discoverReqs": 0, "transLogResps": 0, "otherDatagrams": 0}
        self.clouds = {}  # mac -> CloudLink
        self.provisionings = {}  # mac -> Provisioning

    # ---- devices ----
    def add(self, cfg):
        mac = cfg.get("name", cfg["mac"])
        if mac in self.devices:
            raise ValueError("device %s exists" % mac)
        d = Device(cfg)
        d.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        d.udp.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
        d.udp.bind((d.ip, 0))
        if cfg.get("tcp", True):
            d.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            d.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            d.listener.bind((d.ip, d.tcp_port))
            d.listener.listen(64)
            d.listener.setblocking(False)
            self.sel.register(d.listener, selectors.EVENT_READ, ("listen", d))
        self.devices[mac] = d
        return d

    def remove(self, mac):
        self.stop_provisioning(mac)
        if mac in self.clouds:
            self.cloud_close(self.clouds[mac])
        d = self.devices.pop(mac)
        for s in [s for s in self.sessions if s.device is d]:
            self.close_session(s)
        if d.listener:
            self.sel.unregister(d.listener)
            d.listener.close()
        d.udp.close()

    def device(self, cmd):
        mac = cmd.get("name", cmd.get("mac"))
        if mac not in self.devices:
            raise ValueError("no device %s" % mac)
        return self.devices[mac]

    # ---- provisioning mode ----
    def provision(self, d, cfg):
        self.stop_provisioning(d.mac)
        prov = Provisioning(d, cfg)
        d.behaviour["answerDiscovery"] = False
        self.provisionings[d.mac] = prov
        self.sel.register(prov.sock, selectors.EVENT_READ, ("provision", prov))

    def stop_provisioning(self, mac):
        prov = self.provisionings.pop(mac, None)
        if prov and not prov.done:
            self.sel.unregister(prov.sock)
            prov.sock.close()

    def on_provision_frame(self, prov):
        try:
            frame = prov.sock.recv(65536)
        except BlockingIOError:
            return
        udp = ipv4_udp(frame)
        if udp is None or prov.done:
            return
        prov.device.count("heard%d" % udp[1])
        for dec in prov.decoders:
            got = dec.feed(*udp)
            if got is None:
                continue
            ssid, key = got
            if (ssid, key) != (prov.ssid, prov.key):
                prov.device.count("provisionRejected")
                continue
            prov.done = {"code": dec.name, "ssid": ssid.decode(errors="replace")}
            self.join(prov)
            return

    def join(self, prov):
        d = prov.device
        d.count("provisioned")
        d.behaviour["answerDiscovery"] = True
        body = d.mac_field() + u16_field(d.product_key.encode()) + u16_field(d.did.encode())
        self._udp_safe(d, packet(CMD["configSuccess"], body), (prov.to, prov.port))
        self._udp_safe(d, packet(CMD["onlineNotify"], d.record()), (prov.to, prov.port))
        self.sel.unregister(prov.sock)
        prov.sock.close()

    # ---- sending ----
    def send_udp(self, d, data, to, port):
        d.udp.sendto(data, (to, port))

    def send_session(self, s, data):
        b = s.device.behaviour
        stray = bytes.fromhex(b["stray"])
        data = stray + data
        pieces = max(1, int(b["split"]))
        if pieces == 1 and s.busy_until <= time.monotonic():
            self._write(s, data)
            return
        step = max(1, (len(data) + pieces - 1) // pieces)
        chunks = [data[i:i + step] for i in range(0, len(data), step)]
        # Pieces of one session keep their order: a later answer starts after the earlier one's last piece.
        start = max(time.monotonic(), s.busy_until)
        delay = float(b["splitDelay"])
        for i, c in enumerate(chunks):
            self.timers.append((start + i * delay, lambda s=s, c=c: self._write(s, c)))
        s.busy_until = start + len(chunks) * delay

    def _write(self, s, data):
        if s not in self.sessions:
            return
        if s.stream is not None or s.backlog:
            s.backlog += data
            return
        try:
            s.sock.sendall(data)
        except OSError:
            self.close_session(s)

    def _write_waiting(self, s, data):
        # As a module does: it waits while the peer does not read (the whole fleet waits too).
        if s not in self.sessions:
            return
        s.sock.setblocking(True)
        try:
            s.sock.sendall(data)
        except OSError:
            self.close_session(s)
            return
        s.sock.setblocking(False)

    def pump_streams(self):
        for s in [s for s in self.sessions if s.stream is not None or s.backlog]:
            for _ in range(64):
                if not s.backlog and s.stream is None:
                    break
                if not s.backlog:
                    s.backlog += s.stream
                    s.device.count("streamed")
                try:
                    n = s.sock.send(s.backlog)
                except BlockingIOError:
                    break
                except OSError:
                    self.close_session(s)
                    break
                del s.backlog[:n]
                if s.backlog:
                    break

    def close_session(self, s):
        if s in self.sessions:
            self.sessions.remove(s)
            try:
                self.sel.unregister(s.sock)
            except (KeyError, ValueError):
                pass
            s.sock.close()

    # ---- events ----
    def on_discovery(self):
        data, addr = self.discovery.recvfrom(4096)
        parsed = try_parse(bytearray(data))
        if not parsed or parsed[0] is None:
            self.fleet_stats["otherDatagrams"] += 1
            return
        cmd = parsed[0]
        if cmd == CMD["transLogResp"]:
            self.fleet_stats["transLogResps"] += 1
            return
        if cmd != CMD["discoverReq"]:
            self.fleet_stats["otherDatagrams"] += 1
            return
        self.fleet_stats["discoverReqs"] += 1
        for d in list(self.devices.values()):
            d.count("discovers")
            if not d.behaviour["answerDiscovery"]:
                continue
            pkt = packet(CMD["discoverResp"], d.record())
            delay = float(d.behaviour["discoveryDelay"])
            jitter = float(d.behaviour["answerJitter"])
            if jitter > 0:
                delay += random.uniform(0, jitter)
            if delay > 0:
                self.timers.append((time.monotonic() + delay, lambda d=d, p=pkt: self._udp_safe(d, p, addr)))
            else:
                self._udp_safe(d, pkt, addr)

    def _udp_safe(self, d, pkt, addr):
        try:
            d.udp.sendto(pkt, addr)
        except OSError:
            d.count("udpSendErrors")

    def on_accept(self, d):
        sock, _ = d.listener.accept()
        sock.setblocking(False)
        s = Session(sock, d)
        self.sessions.append(s)
        d.count("connections")
        self.sel.register(sock, selectors.EVENT_READ, ("session", s))

    def on_session(self, s):
        try:
            data = s.sock.recv(65536)
        except OSError:
            data = b""
        if not data:
            s.device.count("peerCloses")
            self.close_session(s)
            return
        s.buf += data
        while True:
            parsed = try_parse(s.buf)
            if parsed is None:
                return
            cmd, payload, n = parsed
            del s.buf[:n]
            if cmd is None:
                s.device.count("strayBytes", n)
                continue
            self.on_packet(s, cmd, payload)
            if s not in self.sessions:
                return

    def on_packet(self, s, cmd, payload):
        d = s.device
        b = d.behaviour
        d.stats.setdefault("cmds", []).append(cmd)
        if len(d.stats["cmds"]) > 64:
            del d.stats["cmds"][0]
        if cmd in [int(c, 0) if isinstance(c, str) else c for c in b["closeOn"]]:
            self.close_session(s)
            return
        answer = d.answer_for(cmd, payload)
        if b["silent"] or answer is None:
            return
        if cmd in [int(c, 0) if isinstance(c, str) else c for c in b["noAnswer"]]:
            return
        rcmd, body = answer
        for k, v in b["replyCmd"].items():
            if int(k, 0) == cmd:
                rcmd = int(v, 0) if isinstance(v, str) else int(v)
        self.send_session(s, packet(rcmd, body))
        if d.list_changed:
            d.list_changed = False
            self.send_sub_list(d)

    def send_sub_list(self, d):
        n = 0
        for s in [s for s in self.sessions if s.device is d]:
            self.send_session(s, packet(CMD["businessResp"], b"\x0f" + d.sub_list_bytes()))
            n += 1
        return n

    # ---- cloud (MQTT) ----
    def cloud_join(self, d, cmd):
        old = self.clouds.get(d.mac)
        if old is not None:
            self.cloud_close(old)
        link = CloudLink(d, cmd)
        link.join(10)
        self.clouds[d.mac] = link
        self.sel.register(link.sock, selectors.EVENT_READ, ("cloud", link))
        self.on_cloud_packets(link)  # what came with the SUBACK
        return link

    def cloud_close(self, link):
        """The device leaves the broker for good."""
        self.clouds.pop(link.device.mac, None)
        if link.sock is None:
            return
        try:
            self.sel.unregister(link.sock)
        except (KeyError, ValueError):
            pass
        link.send(b"\xe0\x00")
        link.sock.close()
        link.sock = None

    def cloud_drop(self, link):
        if link.sock is not None:
            link.device.count("cloudCloses")
            try:
                self.sel.unregister(link.sock)
            except (KeyError, ValueError):
                pass
        link.drop(time.monotonic())

    def cloud_upkeep(self):
        """Per pass: the keep-alive of every link that is up, a join again for those down."""
        now = time.monotonic()
        for link in list(self.clouds.values()):
            if link.sock is None:
                if link.retry_at is not None and now >= link.retry_at:
                    self.cloud_rejoin(link, now)
                continue
            if not link.keep_alive:
                continue
            if link.ping_sent is not None and now - link.ping_sent >= link.keep_alive:
                self.cloud_drop(link)  # the broker no longer answers
            elif link.ping_sent is None and now - link.last_sent >= link.keep_alive / 2:
                if link.send(b"\xc0\x00"):
                    link.ping_sent = now
                    link.device.count("cloudPings")

    def cloud_rejoin(self, link, now):
        try:
            link.join(CloudLink.RETRY_TIMEOUT)
        except (OSError, ValueError):
            link.failures += 1
            link.device.count("cloudRetries")
            link.drop(now)
            return
        self.sel.register(link.sock, selectors.EVENT_READ, ("cloud", link))
        self.on_cloud_packets(link)  # what came with the SUBACK

    def on_cloud(self, link):
        try:
            data = link.sock.recv(65536)
        except BlockingIOError:
            return
        except OSError:
            data = b""
        if not data:
            self.cloud_drop(link)
            return
        link.buf += data
        self.on_cloud_packets(link)

    def on_cloud_packets(self, link):
        while link.sock is not None:
            try:
                parsed = mqtt_try_parse(link.buf)
            except ValueError:
                self.cloud_drop(link)
                return
            if parsed is None:
                return
            first, body, n = parsed
            del link.buf[:n]
            if first & 0xF0 == 0x30:
                self.on_cloud_publish(link, first, body)
            elif first & 0xF0 == 0xD0:
                link.ping_sent = None
                link.device.count("cloudPingResps")

    def on_cloud_publish(self, link, first, body):
        d = link.device
        tlen = int.from_bytes(body[:2], "big")
        topic = body[2:2 + tlen].decode(errors="replace")
        pos = 2 + tlen + (2 if first & 0x06 else 0)
        data = body[pos:]
        d.count("cloudRequests")
        d.stats["lastCloudTopic"] = topic
        d.stats["lastCloudPacket"] = data.hex()
        d.stats.setdefault("cloudPackets", []).append(data.hex())
        if len(d.stats["cloudPackets"]) > 64:
            del d.stats["cloudPackets"][0]
        parsed = try_parse(bytearray(data))
        if not parsed or parsed[0] is None:
            d.count("cloudBadPackets")
            return
        cmd, payload, _ = parsed
        d.stats.setdefault("cloudCmds", []).append(cmd)
        app_client = topic.split("/", 2)[2] if topic.count("/") >= 2 else ""
        answer = d.answer_for(cmd, payload)
        if answer is None or d.behaviour["silent"]:
            return
        if cmd in [int(c, 0) if isinstance(c, str) else c for c in d.behaviour["noAnswer"]]:
            return  # handled (a write applied), its answer lost on the way
        rcmd, rbody = answer
        link.publish("dev2app/%s/%s" % (d.did, app_client), packet(rcmd, rbody))
        if d.list_changed:
            d.list_changed = False
            link.publish("dev2app/%s" % d.did, packet(CMD["businessResp"], b"\x0f" + d.sub_list_bytes()))

    def cloud_link(self, cmd):
        mac = cmd.get("mac")
        if mac not in self.clouds:
            raise ValueError("device %s is not on the broker" % mac)
        return self.clouds[mac]

    # ---- control ----
    def handle(self, cmd):
        op = cmd.get("op")
        if op == "add":
            self.add(cmd)
            return {}
        if op == "addMany":
            first = ipaddress.IPv4Address(cmd.get("firstIp", "127.0.1.1"))
            prefix = cmd.get("macPrefix", "ACCF23")
            macs = []
            for i in range(int(cmd["count"])):
                mac = "%s%06X" % (prefix, i + int(cmd.get("firstIndex", 0)))
                cfg = dict(cmd)
                cfg.update({"ip": str(first + i), "mac": mac, "did": cmd.get("didPrefix", "did") + str(i)})
                self.add(cfg)
                macs.append(mac)
            return {"macs": len(macs)}
        if op == "set":
            self.device(cmd).set(cmd)
            return {}
        if op == "remove":
            self.remove(cmd.get("name", cmd.get("mac")))
            return {}
        if op == "status":
            return {"status": self.device(cmd).behaviour["status"]}
        if op == "patch":
            d = self.device(cmd)
            status = bytearray(d.status_bytes())
            for offset, value in cmd["bytes"].items():
                if not 0 <= int(offset) < len(status):
                    raise ValueError("no status byte %s" % offset)
                status[int(offset)] = int(value) & 0xFF
            d.behaviour["status"] = status.hex()
            return {"status": d.behaviour["status"]}
        to = cmd.get("to", "127.0.0.1")
        port = int(cmd.get("port", DEVICE_UDP_PORT))
        if op == "announce":
            d = self.device(cmd)
            self.send_udp(d, packet(CMD["onlineNotify"], d.record(cmd.get("firmware"))), to, port)
            return {}
        if op == "configSuccess":
            d = self.device(cmd)
            body = d.mac_field() + u16_field(d.product_key.encode()) + u16_field(d.did.encode())
            self.send_udp(d, packet(CMD["configSuccess"], body), to, port)
            return {}
        if op == "transLog":
            d = self.device(cmd)
            log = cmd.get("log", "").encode()
            if "logLen" in cmd:
                log = (b"L" * int(cmd["logLen"]))
            body = u16_field(d.did.encode()) + d.mac_field() + u16_field(d.product_key.encode()) + log
            self.send_udp(d, packet(CMD["transLogReq"], body), to, port)
            return {}
        if op == "udpRaw":
            d = self.device(cmd)
            self.send_udp(d, bytes.fromhex(cmd["hex"]), to, port)
            return {}
        if op == "report":
            d = self.device(cmd)
            n = 0
            for s in [s for s in self.sessions if s.device is d]:
                if "sn" in cmd:
                    pkt = packet(CMD["businessSN"], int(cmd["sn"]).to_bytes(4, "big") + b"\x04" + d.status_bytes())
                else:
                    pkt = packet(CMD["businessResp"], b"\x04" + d.status_bytes())
                self.send_session(s, pkt)
                n += 1
            return {"sessions": n}
        if op == "subList":
            return {"sessions": self.send_sub_list(self.device(cmd))}
        if op == "subReport":
            d = self.device(cmd)
            subdid = int(cmd["subdid"]) & 0xFFFFFFFF
            status = d.sub_status(subdid)
            if status is None:
                raise ValueError("no sub-device %s" % cmd["subdid"])
            p0 = b"\x0a" + subdid.to_bytes(4, "big") + status
            n = 0
            for s in [s for s in self.sessions if s.device is d]:
                if "sn" in cmd:
                    self.send_session(s, packet(CMD["businessSN"], int(cmd["sn"]).to_bytes(4, "big") + p0))
                else:
                    self.send_session(s, packet(CMD["businessResp"], p0))
                n += 1
            return {"sessions": n}
        if op == "sessionRaw":
            d = self.device(cmd)
            n = 0
            for s in [s for s in self.sessions if s.device is d]:
                if cmd.get("wait"):
                    self._write_waiting(s, bytes.fromhex(cmd["hex"]))
                else:
                    self._write(s, bytes.fromhex(cmd["hex"]))
                n += 1
            return {"sessions": n}
        if op == "stream":
            d = self.device(cmd)
            n = 0
            for s in [s for s in self.sessions if s.device is d]:
                if cmd.get("on", True):
                    s.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                    s.sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, int(cmd.get("sndbuf", 2048)))
                    s.stream = bytes.fromhex(cmd["hex"])
                else:
                    s.stream = None  # what is left of the frame in flight still goes out
                n += 1
            return {"sessions": n}
        if op == "closeSessions":
            d = self.device(cmd)
            for s in [s for s in self.sessions if s.device is d]:
                self.close_session(s)
            return {}
        if op == "stats":
            if "mac" in cmd or "name" in cmd:
                d = self.device(cmd)
                st = dict(d.stats)
                st["openSessions"] = sum(1 for s in self.sessions if s.device is d)
                return {"stats": st}
            return {"stats": dict(self.fleet_stats),
                    "devices": {m: d.stats.get("discovers", 0) for m, d in self.devices.items()}}
        if op == "resetStats":
            for d in self.devices.values():
                d.stats = {}
            for k in self.fleet_stats:
                self.fleet_stats[k] = 0
            return {}
        if op == "cloud":
            self.cloud_join(self.device(cmd), cmd)
            return {}
        if op == "cloudReport":
            link = self.cloud_link(cmd)
            d = link.device
            if "sn" in cmd:
                pkt = packet(CMD["businessSN"], int(cmd["sn"]).to_bytes(4, "big") + b"\x04" + d.status_bytes())
            else:
                pkt = packet(CMD["businessResp"], b"\x04" + d.status_bytes())
            link.publish(cmd.get("topic", "dev2app/%s" % d.did), pkt)
            return {}
        if op == "cloudOnline":
            link = self.cloud_link(cmd)
            d = link.device
            body = u16_field(d.mac.encode()) + u16_field(d.did.encode()) + bytes([1 if cmd.get("online", True) else 0])
            link.publish("dev2app/%s" % d.did, packet(0x0092, body))
            return {}
        if op == "cloudRaw":
            link = self.cloud_link(cmd)
            if "repeat" in cmd:
                n = int(cmd["repeat"])
                if link.send(mqtt_packet(0x30, mqtt_str(cmd["topic"]) + bytes.fromhex(cmd["hex"])) * n):
                    link.device.count("cloudPublishes", n)
                return {}
            for h in cmd.get("hexList", [cmd.get("hex")]):
                link.publish(cmd["topic"], bytes.fromhex(h))
            return {}
        if op == "cloudClose":
            self.cloud_close(self.cloud_link(cmd))
            return {}
        if op == "provision":
            self.provision(self.device(cmd), cmd)
            return {}
        if op == "provisioned":
            d = self.device(cmd)
            prov = self.provisionings.get(d.mac)
            return {"provisioned": prov.done if prov else None}
        if op == "quit":
            self.running = False
            return {}
        raise ValueError("unknown op %r" % op)

    def reply(self, obj):
        self.out.write(json.dumps(obj) + "\n")
        self.out.flush()

    def control_line(self, line):
        line = line.strip()
        if not line:
            return
        try:
            cmd = json.loads(line)
            res = self.handle(cmd)
            res["ok"] = True
        except Exception as e:  # a bad command is answered, never fatal
            res = {"ok": False, "error": "%s: %s" % (type(e).__name__, e)}
        self.reply(res)

    def run(self, control=None):
        pending = b""
        if control is not None:
            os.set_blocking(control.fileno(), False)
            self.sel.register(control, selectors.EVENT_READ, ("control", None))
        self.reply({"ready": True})
        while self.running:
            now = time.monotonic()
            due = [t for t in self.timers if t[0] <= now]
            self.timers = [t for t in self.timers if t[0] > now]
            for _, fn in sorted(due, key=lambda t: t[0]):  # sorted() is stable: equal times keep their order
                fn()
            self.cloud_upkeep()
            self.pump_streams()
            timeout = 0.2
            if any(s.stream is not None or s.backlog for s in self.sessions):
                timeout = 0.002
            if self.timers:
                timeout = min(timeout, max(0.0, min(t[0] for t in self.timers) - time.monotonic()))
            for key, _ in self.sel.select(timeout):
                kind, obj = key.data
                if kind == "discovery":
                    self.on_discovery()
                elif kind == "listen":
                    self.on_accept(obj)
                elif kind == "session":
                    if obj in self.sessions:
                        self.on_session(obj)
                elif kind == "provision":
                    if obj.device.mac in self.provisionings and not obj.done:
                        self.on_provision_frame(obj)
                elif kind == "cloud":
                    if self.clouds.get(obj.device.mac) is obj and obj.sock is not None:
                        self.on_cloud(obj)
                elif kind == "control":
                    chunk = os.read(control.fileno(), 65536)
                    if not chunk:
                        self.running = False
                        break
                    pending += chunk
                    while b"\n" in pending:
                        line, pending = pending.split(b"\n", 1)
                        self.control_line(line.decode())


def main():
    ap = argparse.ArgumentParser(description="fake purifier modules for the local-network protocol")
    ap.add_argument("--script", help="JSON array of commands to run before reading stdin")
    args = ap.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    fleet = Fleet()
    if args.script:
        with open(args.script) as f:
            for cmd in json.load(f):
                fleet.handle(cmd)
    fleet.run(sys.stdin)


if __name__ == "__main__":
    main()
