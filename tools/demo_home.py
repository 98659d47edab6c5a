#!/usr/bin/env python3
"""The simulated home the demo runs in, built from the test fixtures (Python 3 standard library).

    tests/support/netns-run tools/demo_home.py --dir DEMO [--reset] [--console] [-- APP ARGS...]

It refuses to run outside tests/support/netns-run: it binds the cloud's real ports and its
purifiers answer broadcasts, which must never reach a real network. Inside, it starts:

- the cloud (tests/support/fake_cloud.py in its stateful mode) on 127.0.0.1:80 and :443 for
  openapi/site/push.tev.test: the demo account, registration with a printed SMS code,
  bindings per user with a bound list naming the broker, binding by MAC and by QR content,
  the product site with ETags, a log sink for the SDK's uploads, and a weather service;
- mosquitto with a password file it keeps (each token the cloud issues becomes a broker
  user) and the test CA: plain on 1883 for the purifiers' own links, TLS on 8883 for the app;
- tests/support/fake_purifier.py: a VX-1108 on the LAN (127.0.0.2), a VX-1105 reachable only
  through the cloud, and a third purifier waiting for Wi-Fi setup (one-step provisioning),
  which joins the LAN (127.0.0.4) and the broker once the app sends it the home Wi-Fi; all
  apply writes to their status like real modules;
- the settings file of the app (DEMO/settings.json) and the phone's Wi-Fi (DEMO/wifi.json:
  the home network, with the key the waiting purifier expects).

With an app command after "--" it runs the app (console lines to DEMO/logs/app-console.log
unless --console) and stops everything when the app ends; without one it runs until its
standard input closes. SIGINT, SIGTERM and SIGHUP stop it, and the death of its parent too.
A stop is bounded: each part gets a few seconds, what is still running then is killed, and
if the whole stop outlasts STOP_DEADLINE seconds a watchdog kills every process of the home
and ends it.
The cloud's state (accounts, bindings) is kept in DEMO/cloud/state.json across runs;
--reset starts from a fresh demo account. One line "DEMO-HOME READY" marks that all is up.
DEMO/link.sock passes requests for the reset mails' page (and nothing else) on to the
cloud's HTTP port: with --link-port PORT, tools/demo_link.py (started by scripts/run.sh
outside the namespace) forwards this machine's 127.0.0.1:PORT to it, and the mails' links
shown on the terminal are http://127.0.0.1:PORT/..., for a browser on this machine.
DEMO/home.sock takes the purifiers' commands (fake_purifier.py's, one JSON object a line,
one answer a line): tests ask there what the purifiers received. One command is the home's
own: {"op": "restartBroker"} stops the broker and starts it again (the purifiers and the
app must join it again by themselves).

The purifiers measure their room: the indoor count (Dust_Air_Quality x 256 +
Peculiar_Air_Quality) falls while a purifier runs, faster in strong mode than in sleep,
rises slowly while it is off, and wanders a little; Air_Quality is the count's level. Each
change is reported to the app, on the LAN and through the broker.
"""
import argparse
import ctypes
import hashlib
import json
import os
import queue
import random
import shutil
import signal
import socket
import socketserver
import subprocess
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SUPPORT = os.path.join(ROOT, "tests", "support")
sys.path.insert(0, SUPPORT)
import fake_cloud  # noqa: E402
import fake_cloud_state  # noqa: E402
import demo_link  # noqa: E402  (beside this file)

PR_SET_PDEATHSIG = 1

DEMO_PHONE = "13800138000"
DEMO_PASSWORD = "demo1234"
SMS_CODE = "1234"
APP_ID = "7e1d3c5b9a2f4e6d8c0b1a2f3e4d5c6b"
PRODUCT_SECRET = "demo-product-secret-0001"
SMS_APP_SECRET = "demo-sms-app-secret-0001"
WEATHER_KEY = "DemoWeatherKey0123456789abcdefAB"
WEATHER_PATH = "/telematics/v3/weather"
MQTT_PORT, MQTT_TLS_PORT = 1883, 8883
# The home network the phone is on (the namespace's en0); the waiting purifier joins it
# when the app's one-step provisioning carries this name and key.
HOME_WIFI = {"SSID": "DemoHome", "BSSID": "02:00:00:00:77:01", "key": "demo-wifi-2026"}

# The purifiers of the home. Status bytes follow app/resources/data.json: byte 0 the switch
# bits and fan speed, then timers, sensitivity, filter life, Air_Quality (the level of the
# count: 0 优, 1 良, 2 中, 3 差), Timing_Off (0 for a VX-1108, 1 for a VX-1105), the indoor
# count's high byte (Dust_Air_Quality) and low byte (Peculiar_Air_Quality), alert and fault
# bits. They start at 85 (良), 64 (良) and 120 (中).
LAN_PURIFIER = {"mac": "ACCF23D11081", "did": "demo1108lan00000000001", "passcode": "LANPASS108",
                "ip": "127.0.0.2", "remark": "客厅 VX-1108", "status": "29000000000256010000550000"}
REMOTE_PURIFIER = {"mac": "ACCF23D11052", "did": "demo1105remote00000002", "passcode": "RMTPASS105",
                   "ip": "127.0.0.3", "remark": "父母家 VX-1105", "status": "63000000000248010100400000"}
# Known to the cloud, bound to nobody until the app binds it, waiting for Wi-Fi setup.
NEW_PURIFIER = {"mac": "ACCF23D11083", "did": "demo1108new00000000003", "passcode": "NEWPASS108",
                "ip": "127.0.0.4", "remark": "", "status": "09000000000364020000780000"}

# Status bytes of the readings, and how the room's air moves (per minute: the share of the
# way to clean air a running purifier makes, by Wind_Velocity 0 strong, 1 standard, 2 sleep,
# 3 auto; while off the air drifts back towards OUTSIDE_COUNT).
AIR_QUALITY_BYTE, COUNT_HIGH_BYTE, COUNT_LOW_BYTE = 7, 9, 10
CLEAN_COUNT, OUTSIDE_COUNT = 12, 150
CLEANING_PER_MINUTE = {0: 0.35, 1: 0.18, 2: 0.07, 3: 0.2}
DRIFT_OFF_PER_MINUTE = 0.05
AIR_TICK = 15  # seconds between measurements

# A stop gives the app this long to end on SIGTERM, the other processes and servers this
# long each; the watchdog ends the home after STOP_DEADLINE seconds whatever is left.
APP_STOP_SECONDS, PART_STOP_SECONDS, STOP_DEADLINE = 8, 3, 30


def log(msg):
    print("[demo-home] " + msg, flush=True)


def product_file():
    with open(os.path.join(ROOT, "app", "resources", "data.json"), encoding="utf-8") as f:
        return json.load(f)


def writable_table(product):
    """[byte_offset, bit_offset, len, unit] of the writable data points, in flag order."""
    attrs = product["entities"][0]["attrs"]
    return [[a["position"]["byte_offset"], a["position"]["bit_offset"], a["position"]["len"], a["position"]["unit"]]
            for a in attrs if a.get("type") == "status_writable"]


def qr_content(device, product_key):
    return "http://demo.tev.test/device?did=%s&passcode=%s&product_key=%s" % (
        device["did"], device["passcode"], product_key)


# ---------------------------------------------------------------------------------- cloud

class DemoCloudState(fake_cloud_state.CloudState):
    """The stateful cloud plus what the demo needs: tokens become broker users, the state
    survives restarts, SMS codes are shown on the terminal, a log sink, a weather service
    and the maker's web pages."""

    def __init__(self, seed, state_file, upload_dir, on_token, link_base=None):
        self.state_file = state_file
        self.link_base = link_base  # where the mails' links are opened from, if not in the home
        self.upload_dir = upload_dir
        self.on_token = on_token
        self.uploads = 0
        super().__init__(seed)

    # What users change; the product file, secrets and SMS code come from this build each start.
    KEPT = ("users", "tokens", "devices", "bindings", "channels", "counter")

    def load(self):
        with open(self.state_file, encoding="utf-8") as f:
            saved = json.load(f)
        with self.lock:
            for k in self.KEPT:
                if k in saved:
                    setattr(self, k, saved[k])

    def save(self):
        with self.lock:
            data = {k: getattr(self, k) for k in self.KEPT}
        tmp = self.state_file + ".tmp"
        with open(tmp, "w", encoding="utf-8") as f:
            json.dump(data, f, ensure_ascii=False, indent=1)
        os.replace(tmp, self.state_file)

    def _issue(self, user):
        answer = super()._issue(user)
        self.on_token(user["uid"], answer["token"])
        return answer

    # The cloud answers in the language the request names ("language: zh-CN" from the SDK).
    ZH_CN = {
        "username or password error": "用户名或密码错误",
        "token invalid!": "登录凭证无效！",
        "code invalid": "验证码错误",
        "captcha code invalid": "图片验证码错误",
        "phone unavailable": "手机号已被注册",
        "email unavailable": "邮箱已被注册",
        "username unavailable": "用户名已被注册",
        "user not exist": "用户不存在",
        "form invalid": "请求格式错误",
        "device not found": "设备不存在",
        "device not bound": "设备未绑定",
        "product key or signature invalid": "产品标识或签名无效",
        "cid or type missing": "缺少推送通道标识或类型",
        "channel not found": "推送通道不存在",
        "product_key invalid": "产品标识无效",
    }

    @classmethod
    def in_language(cls, result, headers):
        if result is None or headers.get("language", "").lower() != "zh-cn" or int(result.get("status", 200)) < 400:
            return result
        try:
            body = json.loads(result.get("body") or "{}")
        except ValueError:
            return result
        text = body.get("error_message") if isinstance(body, dict) else None
        if not isinstance(text, str) or text not in cls.ZH_CN:
            return result
        body["error_message"] = cls.ZH_CN[text]
        return dict(result, body=json.dumps(body, ensure_ascii=False, separators=(",", ":")))

    def answer(self, method, path, headers, body):
        bare, _, query = path.partition("?")
        if bare == WEATHER_PATH and method == "GET":
            return weather_answer(query)
        if bare in ("/", "/help", "/shop") and method == "GET":
            page = "<html><body><h3>演示之家</h3><p>这是演示环境中的网页。</p></body></html>"
            return {"status": 200, "body": page, "headers": {"Content-Type": "text/html; charset=utf-8"}}
        if bare == "/app/provision" and method == "POST":
            return {"status": 200, "body": "{\"sys_log\":1,\"biz_log\":1}",
                    "headers": {"Content-Type": "application/json"}}
        if bare == "/app/logging" and method == "POST":
            with self.lock:
                self.uploads += 1
                n = self.uploads
            with open(os.path.join(self.upload_dir, "%04d.multipart" % n), "wb") as f:
                f.write(body)
            return {"status": 201, "body": "{}", "headers": {"Content-Type": "application/json"}}
        if bare == "/app/sms_code" and method == "POST":
            try:
                phone = json.loads(body.decode("utf-8") or "{}").get("phone", "")
            except ValueError:
                phone = ""
            log("SMS code for %s: %s" % (phone or "the phone", self.sms_code))
        with self.lock:
            before = self.mails_sent
        result = super().answer(method, path, headers, body)
        with self.lock:
            sent = self.mails[len(self.mails) - min(self.mails_sent - before, len(self.mails)):]
        # No mail leaves the home: what it would say is shown here, as the SMS codes are.
        for mail in sent:
            link = mail["link"]
            if self.link_base:
                link = self.link_base + link[link.index("/", len("http://")):]
            log("Password reset mail for %s: open %s to choose the new password (code %s)"
                % (mail["to"], link, mail["code"]))
        if method != "GET" and result is not None:
            self.save()
        return self.in_language(result, headers)


def weather_answer(query):
    params = {}
    for pair in query.split("&"):
        if "=" in pair:
            k, v = pair.split("=", 1)
            params[k] = v
    if params.get("ak") != WEATHER_KEY:
        return {"status": 200, "body": json.dumps({"status": 210, "message": "APP不存在，AK有误请检查再重试"},
                                                  ensure_ascii=False),
                "headers": {"Content-Type": "application/json"}}
    from urllib.parse import unquote
    city = unquote(params.get("location", "")) or "北京"
    # The reading moves a little through the day, so repeated looks do not all agree.
    pm25 = 35 + (int(time.time() // 600) % 7) * 12
    answer = {"error": 0, "status": "success", "date": time.strftime("%Y-%m-%d"),
              "results": [{"currentCity": city, "pm25": str(pm25),
                           "index": [{"title": "穿衣", "zs": "较冷", "tipt": "穿衣指数", "des": "建议着厚外套。"}],
                           "weather_data": [{"date": "今天（实时：6℃）", "weather": "多云", "wind": "北风3-4级",
                                             "temperature": "8 ~ -1℃"}]}]}
    return {"status": 200, "body": json.dumps(answer, ensure_ascii=False),
            "headers": {"Content-Type": "application/json"}}


def seed(product, product_key):
    devices = []
    for d in (LAN_PURIFIER, REMOTE_PURIFIER, NEW_PURIFIER):
        devices.append({"did": d["did"], "mac": d["mac"], "product_key": product_key, "passcode": d["passcode"],
                        "host": "m2m.tev.test", "port": MQTT_TLS_PORT, "is_online": True, "remark": d["remark"],
                        "qr_content": qr_content(d, product_key)})
    return {"users": [{"phone": DEMO_PHONE, "password": DEMO_PASSWORD}],
            "devices": devices,
            "bindings": {DEMO_PHONE: [LAN_PURIFIER["did"], REMOTE_PURIFIER["did"]]},
            "products": {product_key: {"body": product}},
            "product_secrets": {product_key: PRODUCT_SECRET},
            "sms_code": SMS_CODE}


# ---------------------------------------------------------------------------------- home

def pdeathsig():
    # A child of ours ends with us, even when we are killed outright.
    try:
        ctypes.CDLL("libc.so.6", use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGTERM, 0, 0, 0)
    except OSError:
        pass


BROKER_USER_SECONDS = 5


def mqtt_string(text):
    data = text.encode("utf-8")
    return len(data).to_bytes(2, "big") + data


def broker_accepts(name, password, seconds):
    """True once an MQTT connect with these credentials is accepted on the plain port (the
    broker reads its password file again a moment after SIGHUP)."""
    client = "demo-check-%s" % os.urandom(4).hex()
    body = mqtt_string("MQTT") + bytes([4, 0xC2, 0, 10]) + mqtt_string(client) + mqtt_string(name) + \
        mqtt_string(password)
    length, encoded = len(body), b""
    while True:
        byte, length = length % 128, length // 128
        encoded += bytes([byte | (0x80 if length else 0)])
        if not length:
            break
    packet = b"\x10" + encoded + body
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            with socket.create_connection(("127.0.0.1", MQTT_PORT), timeout=1) as sock:
                sock.sendall(packet)
                ack = b""
                while len(ack) < 4:
                    chunk = sock.recv(4 - len(ack))
                    if not chunk:
                        break
                    ack += chunk
                if len(ack) == 4 and ack[0] == 0x20 and ack[3] == 0:
                    sock.sendall(b"\xe0\x00")
                    return True
        except OSError:
            pass
        time.sleep(0.05)
    return False


def wait_port(port, seconds=20):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


LINK_IDLE_SECONDS = 60


def bounded(what, fn, seconds):
    """Runs fn on a thread of its own, waiting at most `seconds` for it: a part that does not
    stop in time is left behind for the end of the process."""
    t = threading.Thread(target=fn, daemon=True)
    t.start()
    t.join(seconds)
    if t.is_alive():
        log("%s did not stop within %g s; left behind" % (what, seconds))


def air_level(count):
    """Air_Quality of an indoor count: the levels of the app's gauge."""
    return 3 if count > 200 else 2 if count > 100 else 1 if count > 50 else 0


def next_count(count, status, seconds, rng):
    """The indoor count `seconds` later in the room of a purifier with these status bytes."""
    if status[0] & 0x01:  # Switch: the purifier cleans, as fast as its Wind_Velocity
        target, rate = CLEAN_COUNT, CLEANING_PER_MINUTE[(status[0] >> 5) & 0x03]
    else:
        target, rate = OUTSIDE_COUNT, DRIFT_OFF_PER_MINUTE
    count += (target - count) * (1 - (1 - rate) ** (seconds / 60.0)) + rng.uniform(-2.5, 2.5)
    if rng.random() < seconds / 900.0:  # now and then someone cooks or opens a window
        count += rng.uniform(30, 90)
    return max(2, min(650, int(round(count))))


class Home:
    def __init__(self, args):
        self.dir = os.path.abspath(args.dir)
        self.args = args
        self.procs = []  # (name, Popen), stopped in reverse order
        self.servers = []
        self.fleet = None
        self.broker = None
        self.control = None
        self.link = None
        self.waiting = False
        self.on_broker = set()  # macs of the purifiers that joined the broker
        # A stop is asked by a plain store, never through a lock: a signal handler runs on the
        # main thread between two of its steps, and one that waited for a lock the main
        # thread held at that moment (as Event.set() does) would wait for ever.
        self.stop_asked = False
        self.requests = queue.Queue()  # the home's own commands, run by the main loop
        self.fleet_lock = threading.Lock()
        self.passwd_lock = threading.Lock()
        self.stopping = threading.Event()
        d = self.dir
        self.paths = {k: os.path.join(d, v) for k, v in {
            "certs": "certs", "cloud": "cloud", "broker": "broker", "app": "app", "logs": "logs",
            "screens": "screenshots", "settings": "settings.json", "wifi": "wifi.json",
            "control": "home.sock", "link": "link.sock"}.items()}

    def path(self, key, *more):
        return os.path.join(self.paths[key], *more)

    # -- folders and files
    def prepare(self):
        if self.args.reset:
            for key in ("cloud", "broker", "app", "logs", "screens"):
                shutil.rmtree(self.paths[key], ignore_errors=True)
        for key in ("certs", "cloud", "broker", "app", "logs", "screens"):
            os.makedirs(self.paths[key], exist_ok=True)
        os.makedirs(self.path("cloud", "requests"), exist_ok=True)
        os.makedirs(self.path("cloud", "uploads"), exist_ok=True)
        os.chmod(self.dir, 0o700)
        # A fresh test CA each start: its certificates live two days only.
        subprocess.run(["bash", os.path.join(SUPPORT, "make_test_certs.sh"), self.paths["certs"]], check=True)
        self.product = product_file()
        self.product_key = self.product["product_key"]
        settings = {
            "appId": APP_ID, "productKey": self.product_key, "productSecret": PRODUCT_SECRET,
            "smsAppSecret": SMS_APP_SECRET, "analyticsKey": "",
            "webSiteURL": "http://site.tev.test/help", "shopURL": "http://site.tev.test/shop",
            # The app sends a service key over plain http only to a loopback address.
            "weatherURL": "http://127.0.0.1" + WEATHER_PATH, "weatherKey": WEATHER_KEY,
            # The machine has no positioning: the home's place, for the outdoor PM2.5.
            "location": {"enabled": True, "latitude": 39.93, "longitude": 116.40, "country": "中国",
                         "province": "北京市", "city": "北京市", "district": "东城区"},
            "serviceTel": "4000000000", "crashReportMail": "crash@demo.tev.test",
            "openAPIHost": "openapi.tev.test", "openAPITLSPort": 443, "siteHost": "site.tev.test",
            "pushHost": "push.tev.test", "m2mTLS": True, "caFile": self.path("certs", "ca.pem"),
            "probeHost": "probe.tev.test", "probeURL": "https://probe.tev.test/",
        }
        write_json(self.paths["settings"], settings, 0o600)
        # The phone is on the home Wi-Fi (the namespace's en0).
        write_json(self.paths["wifi"], {"en0": {"SSID": HOME_WIFI["SSID"], "BSSID": HOME_WIFI["BSSID"]},
                                        "key": HOME_WIFI["key"]}, 0o600)

    # -- broker
    def add_broker_user(self, name, password):
        with self.passwd_lock:
            subprocess.run(["mosquitto_passwd", "-b", self.path("broker", "passwd"), name, password],
                           check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if self.broker is not None and self.broker.poll() is None:
                self.broker.send_signal(signal.SIGHUP)
                # The sign-in answer that carries the token waits until the broker takes it:
                # the app connects as soon as it has the answer.
                if not broker_accepts(name, password, BROKER_USER_SECONDS):
                    log("the broker has not taken the new user %s yet" % name)

    def start_broker(self):
        # One hashing pass for every user known at start: the purifiers' own and the app
        # users of the tokens the cloud has issued (kept across runs with its state).
        passwd = self.path("broker", "passwd")
        self.device_password = hashlib.sha256(os.urandom(16)).hexdigest()[:24]
        users = [("dev-" + dev["did"], self.device_password) for dev in (LAN_PURIFIER, REMOTE_PURIFIER, NEW_PURIFIER)]
        # A broker user is one uid: the latest token it was issued (the one its app now holds).
        latest = {}
        with self.state.lock:
            for token, uid in self.state.tokens.items():
                latest[uid] = token
        users += [("2$%s$%s" % (APP_ID, uid), token) for uid, token in latest.items()]
        fd = os.open(passwd, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w") as f:
            f.write("".join("%s:%s\n" % u for u in users))
        subprocess.run(["mosquitto_passwd", "-U", passwd], check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        certs = self.paths["certs"]
        conf = self.path("broker", "mosquitto.conf")
        with open(conf, "w") as f:
            f.write("user root\npersistence false\nlog_dest file %s\nlog_type error\nlog_type warning\n"
                    "log_type notice\nlog_type information\n"
                    "per_listener_settings false\nallow_anonymous false\npassword_file %s\n"
                    "listener %d 127.0.0.1\n"
                    "listener %d 127.0.0.1\ncafile %s\ncertfile %s\nkeyfile %s\ntls_version tlsv1.2\n"
                    % (self.path("logs", "mosquitto.log"), passwd, MQTT_PORT, MQTT_TLS_PORT,
                       os.path.join(certs, "ca.pem"), os.path.join(certs, "server.pem"),
                       os.path.join(certs, "server.key")))
        self.spawn_broker()

    def spawn_broker(self):
        self.broker = self.spawn("mosquitto", ["mosquitto", "-c", self.path("broker", "mosquitto.conf")])
        if not (wait_port(MQTT_PORT) and wait_port(MQTT_TLS_PORT)):
            raise RuntimeError("the broker did not start (see %s)" % self.path("logs", "mosquitto.log"))

    def restart_broker(self):
        """Stops the broker and starts it again with the users it knew. Runs on the main thread:
        a child's death signal follows the thread that started it."""
        old = self.broker
        self.end_processes([("mosquitto", old)], PART_STOP_SECONDS)
        self.procs = [(n, p) for n, p in self.procs if p is not old]
        self.spawn_broker()
        log("the broker was restarted")

    # -- cloud
    def load_cloud_state(self):
        state_file = self.path("cloud", "state.json")
        self.state = DemoCloudState(seed(self.product, self.product_key), state_file, self.path("cloud", "uploads"),
                                    lambda uid, token: self.add_broker_user("2$%s$%s" % (APP_ID, uid), token),
                                    self.link_base())
        if os.path.exists(state_file):
            self.state.load()
        self.state.save()

    def start_cloud(self):
        cloud = fake_cloud.Cloud(self.path("cloud", "requests"), None)
        cloud.state = self.state
        self.cloud = cloud
        http = fake_cloud.Server(("127.0.0.1", 80), fake_cloud.make_handler(cloud, "http"))
        import ssl
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(self.path("certs", "server.pem"), self.path("certs", "server.key"))
        https = fake_cloud.TlsServer(("127.0.0.1", 443), fake_cloud.make_handler(cloud, "https"), ctx)
        for s in (http, https):
            s.block_on_close = False  # closing waits for no handler (a client may hang)
            threading.Thread(target=s.serve_forever, daemon=True).start()
            self.servers.append(s)

    def link_base(self):
        return "http://127.0.0.1:%d" % self.args.link_port if self.args.link_port else None

    def start_link(self):
        """DEMO/link.sock: each connection carries one request, passed on to the cloud's HTTP
        port if it is for the reset mails' page. Whoever reaches the host's side of the link
        gets that page alone: not the API, not the cloud's /_control/ state."""

        class Handler(socketserver.BaseRequestHandler):
            def handle(self):
                self.request.settimeout(LINK_IDLE_SECONDS)
                rfile = self.request.makefile("rb", 0)  # unbuffered: what follows the head stays in the socket
                try:
                    head = fake_cloud.read_until(rfile, fake_cloud.MAX_HEAD)
                except (OSError, ValueError):
                    return
                finally:
                    rfile.close()
                if head is None:
                    return
                parts = head.split(b"\r\n", 1)[0].split(b" ")
                target = parts[1].decode("latin-1") if len(parts) == 3 else ""
                if target.partition("?")[0] != fake_cloud_state.RESET_PAGE:
                    body = b"Not found\n"
                    try:
                        self.request.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\n"
                                             b"Content-Length: %d\r\nConnection: close\r\n\r\n" % len(body) + body)
                    except OSError:
                        pass
                    return
                try:
                    cloud = socket.create_connection(("127.0.0.1", 80), timeout=LINK_IDLE_SECONDS)
                except OSError:
                    return
                try:
                    # The cloud answers one request a connection and closes it; its answer
                    # ends the link's connection too.
                    cloud.sendall(head)
                    cloud.settimeout(LINK_IDLE_SECONDS)
                    ahead = threading.Thread(target=demo_link.pipe, args=(self.request, cloud), daemon=True)
                    ahead.start()
                    demo_link.pipe(cloud, self.request)
                    try:
                        self.request.shutdown(socket.SHUT_RDWR)
                    except OSError:
                        pass
                    ahead.join(LINK_IDLE_SECONDS)
                except OSError:
                    pass
                finally:
                    cloud.close()

        class Server(socketserver.ThreadingMixIn, socketserver.UnixStreamServer):
            daemon_threads = True
            block_on_close = False

        path = self.paths["link"]
        if os.path.exists(path):
            os.unlink(path)
        try:
            self.link = Server(path, Handler)
        except OSError as e:  # a folder too deep for a socket name: the links open in the home only
            log("no link socket %s: %s" % (path, e))
            self.state.link_base = None
            return
        os.chmod(path, 0o600)
        threading.Thread(target=self.link.serve_forever, daemon=True).start()

    # -- purifiers
    def fleet_call(self, cmd):
        """One command to the purifiers and its answer; the start, the provisioning watch and
        the control socket share the one pipe."""
        with self.fleet_lock:
            self.fleet.stdin.write((json.dumps(cmd) + "\n").encode())
            self.fleet.stdin.flush()
            line = self.fleet.stdout.readline()
        if not line:
            raise RuntimeError("the fake purifiers ended")
        return json.loads(line.decode())

    def fleet_cmd(self, cmd):
        answer = self.fleet_call(cmd)
        if not answer.get("ok"):
            raise RuntimeError("fake purifier refused %s: %s" % (cmd.get("op"), answer.get("error")))
        return answer

    def start_purifiers(self):
        self.fleet = self.spawn("purifiers", [sys.executable, os.path.join(SUPPORT, "fake_purifier.py")],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        if json.loads(self.fleet.stdout.readline().decode() or "{}").get("ready") is not True:
            raise RuntimeError("the fake purifiers did not start")
        writable = writable_table(self.product)
        lan, remote = LAN_PURIFIER, REMOTE_PURIFIER
        self.fleet_cmd({"op": "add", "ip": lan["ip"], "mac": lan["mac"], "did": lan["did"],
                        "productKey": self.product_key, "passcode": lan["passcode"], "status": lan["status"],
                        "writable": writable, "firmware": "04020013"})
        # Only through the cloud: it answers no discovery and takes no local session.
        self.fleet_cmd({"op": "add", "ip": remote["ip"], "mac": remote["mac"], "did": remote["did"],
                        "productKey": self.product_key, "passcode": remote["passcode"], "status": remote["status"],
                        "writable": writable, "answerDiscovery": False, "tcp": False, "firmware": "04020013"})
        for dev in (lan, remote):
            self.join_cloud(dev)
        self.fleet_cmd({"op": "announce", "mac": lan["mac"]})
        self.waiting = self.start_waiting_purifier(writable)

    def join_cloud(self, dev):
        self.fleet_cmd({"op": "cloud", "mac": dev["mac"], "host": "127.0.0.1", "port": MQTT_PORT,
                        "user": "dev-" + dev["did"], "password": self.device_password,
                        "keepAlive": self.args.keep_alive})
        self.on_broker.add(dev["mac"])

    # -- what the purifiers measure
    def start_air(self):
        threading.Thread(target=self.air_loop, daemon=True).start()

    def air_loop(self):
        rng = random.Random()
        while not self.stopping.wait(AIR_TICK):
            for dev in (LAN_PURIFIER, REMOTE_PURIFIER, NEW_PURIFIER):
                try:
                    self.measure(dev, rng)
                except (OSError, ValueError, RuntimeError) as e:
                    if self.stopping.is_set():
                        return
                    log("the readings of %s: %s" % (dev["mac"], e))

    def measure(self, dev, rng):
        """One measurement: the count moves, Air_Quality follows it, and a change is reported
        on every LAN session and through the broker, as a module reports by itself."""
        status = bytes.fromhex(self.fleet_cmd({"op": "status", "mac": dev["mac"]})["status"])
        count = status[COUNT_HIGH_BYTE] * 256 + status[COUNT_LOW_BYTE]
        new = next_count(count, status, AIR_TICK, rng)
        if new == count:
            return
        # Only the readings' bytes: a write of the app that lands meanwhile is kept.
        self.fleet_cmd({"op": "patch", "mac": dev["mac"], "bytes": {
            str(AIR_QUALITY_BYTE): air_level(new), str(COUNT_HIGH_BYTE): new >> 8, str(COUNT_LOW_BYTE): new & 0xFF}})
        self.fleet_cmd({"op": "report", "mac": dev["mac"]})
        if dev["mac"] in self.on_broker:
            self.fleet_cmd({"op": "cloudReport", "mac": dev["mac"]})

    def start_waiting_purifier(self, writable):
        """The third purifier. Until some account has it bound it waits for Wi-Fi setup: it
        answers no discovery and listens on the namespace's far end of en0 for the one-step
        codes the app sends; with the home Wi-Fi's name and key it joins the LAN at its
        address, announces itself and then joins the broker. Once bound (a later start of
        the home) it is simply on the LAN. Returns whether it is waiting."""
        new = NEW_PURIFIER
        with self.state.lock:
            bound = any(new["did"] in dids for dids in self.state.bindings.values())
        self.fleet_cmd({"op": "add", "ip": new["ip"], "mac": new["mac"], "did": new["did"],
                        "productKey": self.product_key, "passcode": new["passcode"], "status": new["status"],
                        "writable": writable, "answerDiscovery": bound, "firmware": "04020013"})
        if bound:
            self.join_cloud(new)
            self.fleet_cmd({"op": "announce", "mac": new["mac"]})
            return False
        self.fleet_cmd({"op": "provision", "mac": new["mac"], "network": self.paths["wifi"]})
        threading.Thread(target=self.watch_provisioning, args=(new,), daemon=True).start()
        return True

    def watch_provisioning(self, dev):
        try:
            while not self.stopping.wait(0.5):
                done = self.fleet_cmd({"op": "provisioned", "mac": dev["mac"]}).get("provisioned")
                if done:
                    self.join_cloud(dev)
                    log("%s joined the home Wi-Fi (%s) and the cloud" % (dev["mac"], done.get("code")))
                    return
        except (OSError, ValueError, RuntimeError) as e:
            if not self.stopping.is_set():
                log("the waiting purifier: %s" % e)

    # -- the purifiers' control socket (tests ask what the purifiers received)
    def start_control(self):
        home = self

        class Handler(socketserver.StreamRequestHandler):
            def handle(self):
                for line in self.rfile:
                    try:
                        cmd = json.loads(line.decode())
                        answer = home.ask_main(cmd) if cmd.get("op") == "restartBroker" else home.fleet_call(cmd)
                    except (ValueError, RuntimeError, OSError, AttributeError) as e:
                        answer = {"ok": False, "error": str(e)}
                    self.wfile.write((json.dumps(answer) + "\n").encode())

        class Server(socketserver.ThreadingMixIn, socketserver.UnixStreamServer):
            daemon_threads = True
            block_on_close = False  # closing waits for no handler (a client may hang)

        path = self.paths["control"]
        if os.path.exists(path):
            os.unlink(path)
        try:
            self.control = Server(path, Handler)
        except OSError as e:  # a folder too deep for a socket name: the demo runs without it
            log("no control socket %s: %s" % (path, e))
            return
        os.chmod(path, 0o600)
        threading.Thread(target=self.control.serve_forever, daemon=True).start()

    # -- processes
    def spawn(self, name, argv, **kw):
        if "stdout" not in kw or "stderr" not in kw:
            out = open(self.path("logs", name + ".log"), "ab")
            kw.setdefault("stdout", out)
            kw.setdefault("stderr", out)
        # Own session: a Ctrl-C at the terminal reaches us alone, and we stop them in order.
        p = subprocess.Popen(argv, start_new_session=True, preexec_fn=pdeathsig, **kw)
        self.procs.append((name, p))
        return p

    def run_app(self, argv):
        env = dict(os.environ)
        env["TEV_WIFI_INFO_FILE"] = self.paths["wifi"]
        env["TEV_KEYCHAIN"] = "file"  # the account stays in the demo folder
        if env.get("QT_QPA_PLATFORM") == "offscreen":
            env.setdefault("TEV_SCREENSHOT_DIR", self.paths["screens"])  # the window, as files
        argv = argv + ["--data-dir", self.paths["app"], "--settings", self.paths["settings"]]
        kw = {"env": env}
        if self.args.console:
            kw["stdout"] = None
            kw["stderr"] = None
        else:
            out = open(self.path("logs", "app-console.log"), "ab")
            kw["stdout"] = out
            kw["stderr"] = out
        return self.spawn("app", argv, **kw)

    def ask_main(self, cmd):
        """A home command for the main loop (which alone starts processes); its answer."""
        done = queue.Queue()
        self.requests.put((cmd, done))
        try:
            return done.get(timeout=60)
        except queue.Empty:
            return {"ok": False, "error": "the home did not answer"}

    def serve_requests(self):
        while True:
            try:
                cmd, done = self.requests.get_nowait()
            except queue.Empty:
                return
            try:
                if cmd.get("op") == "restartBroker":
                    self.restart_broker()
                done.put({"ok": True})
            except (OSError, RuntimeError, subprocess.SubprocessError) as e:
                done.put({"ok": False, "error": str(e)})

    def end_processes(self, procs, seconds):
        """SIGTERM, then SIGKILL to what still runs after `seconds`, to each one's whole process
        group (each was started in a session of its own)."""
        for name, p in procs:
            if p.poll() is None:
                p.terminate()
        end = time.monotonic() + seconds
        for name, p in procs:
            try:
                p.wait(max(0.1, end - time.monotonic()))
            except subprocess.TimeoutExpired:
                log("%s did not end within %g s: killed" % (name, seconds))
                kill_group(p)
                try:
                    p.wait(PART_STOP_SECONDS)
                except subprocess.TimeoutExpired:
                    log("%s (pid %d) does not die" % (name, p.pid))

    def kill_all(self):
        for name, p in list(self.procs):
            if p.poll() is None:
                kill_group(p)
        for key in ("control", "link"):
            try:
                os.unlink(self.paths[key])
            except OSError:
                pass

    def watchdog(self):
        """Ends the home when a stop outlasts STOP_DEADLINE, whatever holds it up."""
        while not self.stop_asked:
            time.sleep(0.2)
        time.sleep(STOP_DEADLINE)
        log("the stop took longer than %d s: killing what is left" % STOP_DEADLINE)
        self.kill_all()
        os._exit(1)

    def stop(self):
        """Each part gets its deadline; the app goes first, so it does not see the home go."""
        self.stop_asked = True
        self.stopping.set()
        for key, what in (("control", "the control socket"), ("link", "the link socket")):
            server = getattr(self, key)
            setattr(self, key, None)
            if server is not None:
                bounded(what, lambda s=server: (s.shutdown(), s.server_close()), PART_STOP_SECONDS)
                try:
                    os.unlink(self.paths[key])
                except OSError:
                    pass
        for s in self.servers:
            bounded("the cloud", lambda s=s: (s.shutdown(), s.server_close()), PART_STOP_SECONDS)
        self.servers = []
        procs = list(reversed(self.procs))
        self.end_processes([(n, p) for n, p in procs if n == "app"], APP_STOP_SECONDS)
        self.end_processes([(n, p) for n, p in procs if n != "app"], PART_STOP_SECONDS)
        self.procs = []

    def banner(self, app_running):
        d = self.dir
        lines = [
            "",
            "Demo home is up, inside a private network namespace (nothing leaves this machine).",
            "  Demo account : %s  password %s" % (DEMO_PHONE, DEMO_PASSWORD),
            "  SMS code     : %s  (registration and password reset; each request is shown here)" % SMS_CODE,
            "  Reset mails  : shown here with their link (%s that sets the new password)"
            % ("a page to open in a browser on this machine" if self.link is not None and self.args.link_port
               else "a page of %s" % fake_cloud_state.RESET_HOST),
            "  Purifiers    : %s (on the LAN), %s (through the cloud)"
            % (LAN_PURIFIER["remark"], REMOTE_PURIFIER["remark"]),
            "                 and %s" % (
                "a third one waiting for Wi-Fi setup: add it with the app's + (one-step\n"
                "                 setup; home Wi-Fi %s, password %s)" % (HOME_WIFI["SSID"], HOME_WIFI["key"])
                if self.waiting else "a third one (%s), added earlier" % NEW_PURIFIER["mac"]),
            "  Data         : %s (app data in app/, cloud state in cloud/state.json)" % d,
            "  Logs         : %s/logs (app console, broker, purifiers); SDK logs in"
            " %s/app/Documents/TevWifiSDK/TevSDKLog" % (d, d),
            "  Settings     : %s/settings.json" % d,
        ]
        if os.environ.get("TEV_SCREENSHOT_DIR") or os.environ.get("QT_QPA_PLATFORM") == "offscreen":
            lines.append("  Screenshots  : %s" % os.environ.get("TEV_SCREENSHOT_DIR", self.paths["screens"]))
        lines.append("  Stop         : Ctrl-C" + ("" if app_running else " (or close standard input)"))
        lines.append("")
        print("\n".join(lines), flush=True)


def kill_group(p):
    try:
        os.killpg(p.pid, signal.SIGKILL)
    except OSError:
        pass


def write_json(path, obj, mode):
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        json.dump(obj, f, ensure_ascii=False, indent=2)
    os.chmod(tmp, mode)
    os.replace(tmp, path)


def main():
    ap = argparse.ArgumentParser(description="The simulated home of the demo (run it inside netns-run).")
    ap.add_argument("--dir", required=True, help="the demo folder")
    ap.add_argument("--reset", action="store_true", help="start from a fresh demo account")
    ap.add_argument("--console", action="store_true", help="the app's console lines to this terminal")
    ap.add_argument("--keep-alive", type=int, default=60, metavar="SECONDS",
                    help="the keep-alive the purifiers announce to the broker (default 60)")
    ap.add_argument("--link-port", type=int, default=0, metavar="PORT",
                    help="the port on this machine's 127.0.0.1 that tools/demo_link.py forwards to DEMO/link.sock;"
                         " the reset mails' links name it")
    ap.add_argument("app", nargs=argparse.REMAINDER, help="-- APP ARGS...: run the app in the home")
    args = ap.parse_args()
    if os.environ.get("TEV_NETNS") != "1":
        print("demo_home: run it inside tests/support/netns-run (it binds the cloud's ports and answers "
              "broadcasts)", file=sys.stderr)
        return 2
    app_argv = args.app[1:] if args.app[:1] == ["--"] else args.app
    pdeathsig()
    home = Home(args)

    def on_signal(signum, frame):
        home.stop_asked = True  # nothing more here: see Home.stop_asked

    for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(s, on_signal)
    threading.Thread(target=home.watchdog, daemon=True).start()
    rc = 0
    try:
        home.prepare()
        home.load_cloud_state()
        home.start_broker()
        home.start_cloud()
        home.start_purifiers()
        home.start_air()
        home.start_control()
        home.start_link()
        app = home.run_app(app_argv) if app_argv else None
        home.banner(app is not None)
        print("DEMO-HOME READY", flush=True)
        if app is None:
            threading.Thread(target=lambda: (sys.stdin.read(), setattr(home, "stop_asked", True)), daemon=True).start()
        while not home.stop_asked:
            if app is not None and app.poll() is not None:
                rc = app.returncode
                log("the app ended (status %d)" % rc)
                break
            if home.broker.poll() is not None or home.fleet.poll() is not None:
                log("a service of the home ended; see %s/logs" % home.dir)
                rc = 1
                break
            home.serve_requests()
            time.sleep(0.2)
    except Exception as e:  # any start failure ends the home cleanly
        log("failed: %s" % e)
        rc = 1
    finally:
        home.stop()
        log("stopped")
    return rc


if __name__ == "__main__":
    sys.exit(main())
