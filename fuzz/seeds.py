#!/usr/bin/env python3
"""Writes the seed corpus of every fuzz target: valid inputs of each parser, built here from
the wire formats (not by the product's own encoders). Usage: seeds.py OUTDIR"""
import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def varint(n):
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        out.append(b | (0x80 if n else 0))
        if not n:
            return bytes(out)


def packet(cmd, payload=b""):
    return b"\x00\x00\x00\x03" + varint(len(payload) + 3) + b"\x00" + cmd.to_bytes(2, "big") + payload


def u16(data):
    return len(data).to_bytes(2, "big") + data


def record(did=b"did0001", mac=b"ACCF23AABB01", fw=b"V2.0", pk=b"pk", gateway=False):
    return u16(did) + u16(mac) + u16(fw) + u16(pk) + b"\x00" * 7 + bytes([1 if gateway else 0])


def fixed8(text):
    return text[:8] + b"\x00" * (8 - len(text[:8]))


def lan_packets():
    hw = b"".join(fixed8(t) for t in (b"WH1", b"WS1", b"MH1", b"MS1", b"BP1", b"FID1")) + u16(b"V2.0") + u16(b"pk")
    return {
        "discover_resp": packet(0x0004, record()),
        "online_gateway": packet(0x0005, record(did=b"", gateway=True)),
        "online_binary_mac": packet(0x0005, u16(b"d") + u16(bytes.fromhex("ACCF23AABB02")) + u16(b"V1.0") +
                                    u16(b"pk") + b"\x00" * 8),
        "config_success": packet(0x0019, u16(b"ACCF23AABB01") + u16(b"pk") + u16(b"did0001")),
        "trans_log": packet(0x001A, u16(b"did0001") + u16(b"ACCF23AABB01") + u16(b"pk") + b"module log line"),
        "hardware": packet(0x0014, hw),
        "passcode": packet(0x0007, u16(b"PASSCODE") + b"\x00"),
        "long_len": packet(0x0091, b"\x04" + b"\x00" * 300),
    }


def device_sessions():
    status = packet(0x0091, b"\x04\x01\x00\x00\x00\x00\x00\x00")
    return {
        "keepalive": b"\x00" + packet(0x0016),
        "nothing": b"\x00",
        "reports": b"\x10" + status + packet(0x0094, b"\x00\x00\x00\x07\x03\x01\x00") + status,
        "stray_first": b"\x05" + b"\x17\x00\x00" + status,
        "big_frame": b"\x40" + packet(0x0091, b"\x04" + bytes(range(256)) * 20),
        "junk_then_frame": b"\x02" + b"\x00\x00\x00\x00\x03\x00\x00" * 20 + status,
    }


def frame(text):
    body = text.encode()
    return len(body).to_bytes(4, "big") + body


def channel():
    hs = ('{"cmd":1001,"sn":1,"daemonVersion":"02.16080311","clientVersion":"02.16080311",'
          '"appid":"0123456789abcdef0123456789abcdef","channelKey":"k","uid":"u","token":"t"}')
    return {
        "handshake": b"\x00" + frame(hs),
        "requests": b"\x03" + frame('{"cmd":1029,"sn":2,"mac":"ACCF23AABB01","did":"did0001"}') +
        frame('{"cmd":1065,"sn":3,"logPrintLevel":2}') + frame('{"cmd":1011,"sn":4,"timeout":60,'
                                                              '"configMode":"softap","ssid":"home","key":"k"}'),
        "overflow": b"\x01" + frame('{"cmd": 2147483647, "sn": -2147483649}'),
        "empty_and_long": b"\x07" + (0).to_bytes(4, "big") + (70000).to_bytes(4, "big") + b"x" * 100,
        "nothing": b"\x03",
    }


def mqtt_packet(first, body):
    n = len(body)
    rem = bytearray()
    while True:
        b = n % 128
        n //= 128
        rem.append(b | (0x80 if n else 0))
        if not n:
            break
    return bytes([first]) + bytes(rem) + body


def mqtt():
    topic = u16(b"dev2app/did0001/app")
    pub0 = mqtt_packet(0x30, topic + packet(0x0091, b"\x04\x01\x00"))
    pub1 = mqtt_packet(0x32, topic + b"\x00\x05" + packet(0x0094, b"\x00\x00\x00\x01\x03"))
    return {
        "connack": b"\x00" + b"\x20\x02\x00\x00",
        "suback_publish": b"\x05" + b"\x90\x03\x00\x01\x00" + pub0 + pub1,
        "ping_unsuback": b"\x01" + b"\xd0\x00" + b"\xb0\x02\x00\x02",
        "long_publish": b"\x3f" + mqtt_packet(0x30, topic + b"x" * 5000),
    }


def http():
    return {
        "length": b"\x10" + b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nETag: \"abc\"\r\n"
                            b"Content-Length: 13\r\n\r\n{\"ok\": true }",
        "chunked": b"\x02" + b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n"
                             b"6;ext=1\r\n world\r\n0\r\n\r\n",
        "no_body": b"\x00" + b"HTTP/1.1 304 Not Modified\r\nETag: W/\"x\"\r\n\r\n",
        "error": b"\x20" + b"HTTP/1.0 400 Bad Request\r\nContent-Length: 27\r\n\r\n{\"error_code\":10003,\"a\":1}\n",
    }


def product():
    out = {}
    with open(os.path.join(ROOT, "app", "resources", "data.json"), "rb") as f:
        purifier = f.read()
    example = (b'{"name":"example","product_key":"examplekey","ui":{"a":[1,2]},"entities":[{"id":0,'
               b'"name":"e","display_name":"e","attrs":['
               b'{"id":0,"name":"A","display_name":"a","desc":"","type":"status_writable","data_type":"bool",'
               b'"position":{"byte_offset":0,"bit_offset":0,"len":1,"unit":"bit"}},'
               b'{"id":1,"name":"C","display_name":"c","desc":"","type":"status_writable","data_type":"enum",'
               b'"enum":["c0","c1","c2","c3"],"position":{"byte_offset":0,"bit_offset":1,"len":2,"unit":"bit"}},'
               b'{"id":2,"name":"D","display_name":"d","desc":"","type":"status_writable","data_type":"uint16",'
               b'"position":{"byte_offset":1,"bit_offset":0,"len":2,"unit":"byte"},'
               b'"uint_spec":{"min":0,"max":1440,"ratio":1,"addition":0}},'
               b'{"id":3,"name":"F","display_name":"f","desc":"","type":"alert","data_type":"bool",'
               b'"position":{"byte_offset":3,"bit_offset":0,"len":1,"unit":"bit"}},'
               b'{"id":4,"name":"G","display_name":"g","desc":"","type":"status_readonly","data_type":"binary",'
               b'"position":{"byte_offset":4,"bit_offset":0,"len":4,"unit":"byte"}}]}]}')
    out["purifier_report"] = purifier + b"\x00" + b"\x04\x01\x00\x00\x00\x00\x00\x00\x00\x00" + b"\x00" + \
        b'{"Switch":true,"Wind_Velocity":2}'
    out["example_status"] = example + b"\x00" + b"\x03\x05\x00\x10\x01\x01\x02\x03\x04" + b"\x00" + \
        b'{"A":true,"C":"c2","D":600}'
    out["binary"] = example + b"\x00" + b"\x06hello" + b"\x00" + b'{"binary":"0102"}'
    out["sub_list"] = example + b"\x00" + b"\x00\x01" + b"pk".ljust(32, b"\x00") + b"\x00\x02" + \
        b"\x00\x00\x00\x01\x01\x00\x00\x00\x02\x00" + b"\x00" + b'{"A":false}'
    out["site_error"] = b'{"error_code":"10003","detail_message":"invalid"}' + b"\x00\x00" + b"{}"
    return out


def ap_list():
    entries = u16(b"home") + b"\x50" + u16(b"office-5G") + b"\x3c" + u16(b"") + b"\x10"
    return {"list": packet(0x000D, entries), "empty": packet(0x000D), "long_ssid": packet(0x000D, u16(b"s" * 40) + b"\x01")}


def ftc():
    body = b'{"SSID":"home","PASSWORD":"secret"}'
    req = (b"POST /config-write HTTP/1.1\r\nHost: 10.10.10.1\r\nContent-Type: application/json\r\n"
           b"Content-Length: %d\r\n\r\n" % len(body)) + body
    resp = b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nOK"
    return {"request": b"\x03\x01" + req, "response": b"\x00\x00" + resp,
            "get": b"\x10\x01" + b"GET /auth-setup?x=1 HTTP/1.1\r\nHost: a\r\n\r\n"}


def qr_text():
    return {"label": b"http://site.tev.test/qr?product_key=pk1108&did=did0001&passcode=PASS0001",
            "no_query": b"did0001", "two_marks": b"a?b?c", "bare_pieces": b"x?did&=v&a=b=c"}


TARGETS = {
    "lan_packet": lan_packets, "device_session": device_sessions, "channel": channel, "mqtt": mqtt,
    "http_answer": http, "product_codec": product, "ap_list": ap_list, "ftc": ftc,
    "qr_text": qr_text,
}


def main():
    out = sys.argv[1]
    for target, make in TARGETS.items():
        folder = os.path.join(out, target)
        os.makedirs(folder, exist_ok=True)
        for name, data in make().items():
            with open(os.path.join(folder, name), "wb") as f:
                f.write(data)


if __name__ == "__main__":
    main()
