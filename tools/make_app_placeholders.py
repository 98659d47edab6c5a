#!/usr/bin/env python3
"""Writes the application's placeholder images (plain shapes, @2x PNG) into
app/resources/IoTProcessModule. Run again after adding a name; existing files are kept
unless --force is given, so drawn artwork replaces a placeholder for good."""
import os
import struct
import sys
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "..", "app", "resources", "IoTProcessModule")

BLUE = (38, 127, 231, 255)
GREY = (160, 160, 160, 255)
GREEN = (43, 134, 129, 255)
WHITE = (255, 255, 255, 230)
RED = (217, 64, 56, 255)
ORANGE = (240, 150, 40, 255)
LIGHT = (250, 240, 235, 255)

# name: (width, height in points, colour, shape) -- shape: box, round, dot, arrow
IMAGES = {
    "device-12": (60, 60, BLUE, "round"), "device-13": (60, 60, GREY, "round"),
    "device-29": (60, 60, BLUE, "round"), "device-37": (60, 60, GREY, "round"),
    "1105连接设备1-1": (60, 60, GREEN, "round"), "1105连接设备2-1": (60, 60, GREY, "round"),
    "device_list-31": (8, 15, GREEN, "dot"), "device_list-34": (8, 15, ORANGE, "dot"),
    "device_list-32": (8, 15, GREY, "arrow"),
    "logout_icon": (22, 22, WHITE, "round"), "return_icon": (22, 22, WHITE, "arrow"),
    "confirm_icon": (22, 22, WHITE, "dot"), "icon_menu": (22, 22, WHITE, "box"),
    "menu_88": (30, 30, BLUE, "round"), "menu_88-02": (30, 30, GREEN, "round"),
    "menu_senior": (30, 30, ORANGE, "round"), "menu_88-03": (30, 30, BLUE, "dot"),
    "menu_88-04": (30, 30, GREY, "round"),
    "fault_tips_box": (260, 170, LIGHT, "box"), "fault_tips": (22, 18, RED, "round"),
    "switch_off": (41, 20, GREY, "round"), "switch_on": (41, 20, GREEN, "round"),
    "step": (30, 30, BLUE, "dot"), "step-08": (30, 30, BLUE, "dot"), "step-13": (30, 30, BLUE, "dot"),
    "step-15": (30, 30, BLUE, "dot"), "step-17": (30, 30, BLUE, "dot"), "step-18": (30, 30, BLUE, "dot"),
    "success": (60, 60, GREEN, "dot"),
    "stripe_poin": (10, 10, BLUE, "dot"), "stripe_min": (10, 10, GREY, "dot"),
    "上等离子亮": (40, 40, BLUE, "round"), "上等离子暗": (40, 40, GREY, "round"),
    "上锁亮": (40, 40, BLUE, "round"), "上锁暗": (40, 40, GREY, "round"),
    "PM25亮": (40, 40, BLUE, "round"), "PM25暗": (40, 40, GREY, "round"),
    "上杀菌亮": (40, 40, BLUE, "round"), "上杀菌暗": (40, 40, GREY, "round"),
    "icon_start": (22, 22, WHITE, "dot"), "quality_pointer": (6, 80, WHITE, "box"),
}
for w in ["sunny", "cloudy", "partly", "snow", "heavy_snow", "fog", "dust", "rain", "heavy_rain", "shower",
          "sleet", "thundershowers", "sleet_rain", "rain_snow"]:
    IMAGES["weather_" + w] = (30, 30, ORANGE, "round")


def inside(shape, x, y, w, h):
    if shape == "box":
        return True
    if shape == "dot":
        r = min(w, h) / 2.0
        return (x - w / 2.0) ** 2 + (y - h / 2.0) ** 2 <= r * r
    if shape == "arrow":  # a chevron pointing left or right is enough to tell it apart
        return abs((x - w * 0.3) - abs(y - h / 2.0)) < max(1.5, w * 0.12)
    rad = min(w, h) / 4.0
    cx = min(max(x, rad), w - rad)
    cy = min(max(y, rad), h - rad)
    return (x - cx) ** 2 + (y - cy) ** 2 <= rad * rad


def png(w, h, colour, shape):
    rows = bytearray()
    for y in range(h):
        rows.append(0)
        for x in range(w):
            rows.extend(colour if inside(shape, x + 0.5, y + 0.5, w, h) else (0, 0, 0, 0))

    def chunk(kind, data):
        c = struct.pack(">I", len(data)) + kind + data
        return c + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(bytes(rows), 9)) + chunk(b"IEND", b""))


def main():
    force = "--force" in sys.argv
    os.makedirs(OUT, exist_ok=True)
    for name, (w, h, colour, shape) in IMAGES.items():
        path = os.path.join(OUT, name + "@2x.png")
        if os.path.exists(path) and not force:
            continue
        with open(path, "wb") as f:
            f.write(png(w * 2, h * 2, colour, shape))


if __name__ == "__main__":
    main()
