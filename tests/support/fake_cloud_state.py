"""Stateful mode of fake_cloud.py: accounts, codes, bindings per user and the bound list,
push channels and the product site, kept in memory and answered like the cloud does.

Seed (the --state file, JSON; every key optional):

    {"users": [{"username": "...", "phone": "...", "email": "...", "password": "..."}],
     "devices": [{"did": "...", "mac": "...", "product_key": "...", "passcode": "...",
                  "host": "m2m.tev.test", "port": 1883, "is_online": true, "type": "normal",
                  "dev_alias": "", "remark": "", "wifi_soft_version": "04020013",
                  "qr_content": "..."}],
     "bindings": {"<username, phone or e-mail of a user>": ["<did>", ...]},
     "products": {"<product_key>": {"body": <JSON value or text>, "etag": "..."}},
     "product_secrets": {"<product_key>": "<secret>"},
     "sms_code": "1234"}

Scripted routes (--routes) still win over the state, so a test can make one call fail.
GET /_control/state returns the state; POST /_control/state merges a JSON object of the
seed's form into it (products and devices replace entries with the same key).

A password reset by e-mail sends a mail (kept in `mails`, newest last) whose link is the
cloud's page /reset_password?code=...: GET shows its form, POST (form fields or query
"code" and "new_pwd") sets the new password once.
"""
import hashlib
import html
import json
import secrets
import threading
import urllib.parse

APP_TOKEN_PREFIX = "apptok"


def _md5(text):
    return hashlib.md5(text.encode("utf-8")).hexdigest()


def _json(status, obj, headers=None):
    h = {"Content-Type": "application/json"}
    h.update(headers or {})
    return {"status": status, "body": json.dumps(obj, separators=(",", ":")), "headers": h}


RESET_HOST = "openapi.tev.test"
RESET_PAGE = "/reset_password"


def _page(status, text):
    return {"status": status, "body": "<html><body><p>%s</p></body></html>" % text,
            "headers": {"Content-Type": "text/html; charset=utf-8"}}


def _error(code, message, status=400):
    return _json(status, {"error_code": code, "error_message": message, "detail_message": None})


class CloudState:
    def __init__(self, seed):
        self.lock = threading.Lock()
        self.users = []          # dicts: uid, username, phone, email, password, is_anonymous, phone_id, info
        self.tokens = {}         # user token -> uid
        self.app_tokens = set()
        self.devices = {}        # did -> device dict
        self.bindings = {}       # uid -> [did]
        self.products = {}       # product key -> {"body": text, "etag": text}
        self.product_secrets = {}
        self.sms_code = "1234"
        self.captchas = {}       # captcha id -> code
        self.channels = {}       # uid -> {cid: type}
        self.counter = 0
        self.reset_codes = {}    # code of a reset mail's link -> uid
        self.mails = []          # the last mails sent: {"to", "link", "code"}
        self.mails_sent = 0
        self.merge(seed or {})

    # ------------------------------------------------------------------ state

    def _new_user(self, **fields):
        self.counter += 1
        user = {"uid": _md5("uid%d" % self.counter), "username": "", "phone": "", "email": "", "password": "",
                "is_anonymous": False, "phone_id": "", "info": {}}
        user.update(fields)
        self.users.append(user)
        self.bindings.setdefault(user["uid"], [])
        return user

    def _find_user(self, name):
        for u in self.users:
            if name and name in (u["username"], u["phone"], u["email"]):
                return u
        return None

    def _by_uid(self, uid):
        for u in self.users:
            if u["uid"] == uid:
                return u
        return None

    def _issue(self, user):
        self.counter += 1
        token = _md5("token%d%s" % (self.counter, user["uid"]))
        self.tokens[token] = user["uid"]
        return {"uid": user["uid"], "token": token, "expire_at": 4102444800}

    def merge(self, seed):
        with self.lock:
            for u in seed.get("users", []):
                user = self._find_user(u.get("username") or u.get("phone") or u.get("email"))
                if user is None:
                    self._new_user(username=u.get("username", ""), phone=u.get("phone", ""),
                                   email=u.get("email", ""), password=u.get("password", ""))
                else:
                    user.update({k: v for k, v in u.items() if k in ("password", "phone", "email")})
            for d in seed.get("devices", []):
                dev = {"host": "m2m.tev.test", "port": 1883, "is_online": True, "type": "normal",
                       "dev_alias": "", "remark": "", "wifi_soft_version": "04020013", "is_disabled": False}
                dev.update(d)
                self.devices[dev["did"]] = dev
            for name, dids in seed.get("bindings", {}).items():
                user = self._find_user(name)
                if user is not None:
                    self.bindings[user["uid"]] = list(dids)
            for pk, p in seed.get("products", {}).items():
                body = p.get("body", "")
                text = body if isinstance(body, str) else json.dumps(body, ensure_ascii=False)
                self.products[pk] = {"body": text, "etag": p.get("etag", _md5(text))}
            self.product_secrets.update(seed.get("product_secrets", {}))
            if "sms_code" in seed:
                self.sms_code = seed["sms_code"]

    def snapshot(self):
        with self.lock:
            return {"users": [{k: u[k] for k in ("uid", "username", "phone", "email", "password", "is_anonymous",
                                                 "info")} for u in self.users],
                    "bindings": self.bindings, "channels": self.channels,
                    "devices": list(self.devices.values())}

    # ------------------------------------------------------------------ answers

    def answer(self, method, path, headers, body):
        bare, _, query = path.partition("?")
        if bare == RESET_PAGE:
            with self.lock:
                return self._reset_page(method, query, body)
        try:
            req = json.loads(body.decode("utf-8")) if body else {}
        except (ValueError, UnicodeDecodeError):
            return _error(9015, "form invalid")
        if not isinstance(req, dict):
            return _error(9015, "form invalid")
        with self.lock:
            if bare == "/v2/datapoint" and method == "GET":
                return self._datapoint(query, headers)
            if bare == "/app/request_token" and method == "POST":
                self.counter += 1
                token = APP_TOKEN_PREFIX + _md5("app%d" % self.counter)[:26]
                self.app_tokens.add(token)
                return _json(200, {"token": token, "expire_at": 4102444800})
            if bare == "/app/login" and method == "POST":
                user = self._find_user(req.get("username"))
                if user is None or user["password"] != req.get("password"):
                    return _error(9020, "username or password error")
                return _json(200, self._issue(user))
            if bare == "/app/users" and method == "POST":
                return self._create_user(req)
            if bare == "/app/reset_password" and method == "POST":
                return self._reset_password(req)
            if bare == "/app/verify/codes":
                return self._codes(method, req, headers)
            if bare == "/app/sms_code" and method == "POST":
                if headers.get("x-tevlora-application-token") not in self.app_tokens:
                    return _error(9004, "token invalid!")
                return _json(200, {"sms_code": self.sms_code})
            if bare == "/app/bind_mac" and method == "POST":
                return self._bind_mac(req, headers)
            user = self._user_of(headers)
            if user is None:
                return _error(9004, "token invalid!")
            if bare == "/app/users" and method == "PUT":
                return self._update_user(user, req)
            if bare == "/app/users" and method == "GET":
                info = user["info"]
                return _json(200, {"uid": user["uid"], "username": user["username"], "email": user["email"],
                                   "phone": user["phone"], "is_anonymous": user["is_anonymous"],
                                   "name": info.get("name", ""), "gender": info.get("gender", ""),
                                   "birthday": info.get("birthday", ""), "address": info.get("address", ""),
                                   "lang": info.get("lang", ""), "remark": info.get("remark", "")})
            if bare == "/app/bindings" and method == "GET":
                return _json(200, {"devices": [self._bound_entry(did) for did in self.bindings[user["uid"]]
                                               if did in self.devices]})
            if bare == "/app/bindings" and method in ("POST", "DELETE"):
                return self._bind(user, req, method == "POST")
            if bare.startswith("/app/bindings/") and method == "PUT":
                return self._update_binding(user, bare[len("/app/bindings/"):], req)
            if bare == "/app/bind_latest" and method == "POST":
                for did, dev in self.devices.items():
                    if dev.get("qr_content") and dev.get("qr_content") == req.get("qr_content"):
                        self._add_binding(user, did)
                        return {"status": 201, "body": "", "headers": {}}
                return _error(9014, "device not found")
            if bare == "/tevlora_clound_push/push/clients" and method == "POST":
                if not req.get("cid") or not req.get("type"):
                    return _error(5001, "cid or type missing")
                self.channels.setdefault(user["uid"], {})[req["cid"]] = req["type"]
                return _json(200, {})
            if bare.startswith("/tevlora_clound_push/push/clients/") and method == "DELETE":
                cid = bare.rsplit("/", 1)[1]
                if cid not in self.channels.get(user["uid"], {}):
                    return _error(5300, "channel not found")
                del self.channels[user["uid"]][cid]
                return {"status": 204, "body": "", "headers": {}}
        return None

    def _user_of(self, headers):
        token = headers.get("x-tevlora-user-token")
        uid = self.tokens.get(token)
        return self._by_uid(uid) if uid else None

    def _code_ok(self, req, key="code"):
        return req.get(key) == self.sms_code

    def _create_user(self, req):
        if "phone_id" in req:
            for u in self.users:
                if u["is_anonymous"] and u["phone_id"] == req["phone_id"]:
                    return _json(201, self._issue(u))
            return _json(201, self._issue(self._new_user(is_anonymous=True, phone_id=req["phone_id"])))
        if "authData" in req:
            auth = req["authData"]
            name = "%s:%s" % (auth.get("src"), auth.get("uid"))
            user = self._find_user(name) or self._new_user(username=name)
            return _json(201, self._issue(user))
        if "phone" in req:
            if not self._code_ok(req):
                return _error(9010, "code invalid")
            if self._find_user(req["phone"]):
                return _error(9018, "phone unavailable")
            return _json(201, self._issue(self._new_user(phone=req["phone"], password=req.get("password", ""))))
        if "email" in req:
            if self._find_user(req["email"]):
                return _error(9022, "email unavailable")
            return _json(201, self._issue(self._new_user(email=req["email"], password=req.get("password", ""))))
        if "username" in req:
            if self._find_user(req["username"]):
                return _error(9019, "username unavailable")
            return _json(201, self._issue(self._new_user(username=req["username"],
                                                         password=req.get("password", ""))))
        return _error(9015, "form invalid")

    def _reset_password(self, req):
        if "email" in req:
            user = self._find_user(req["email"])
            if user is None:
                return _error(9005, "user not exist")
            code = secrets.token_hex(8)
            self.reset_codes[code] = user["uid"]
            self.mails.append({"to": req["email"], "code": code,
                               "link": "http://%s%s?code=%s" % (RESET_HOST, RESET_PAGE, code)})
            del self.mails[:-16]
            self.mails_sent += 1
            return _json(200, {})
        user = self._find_user(req.get("phone"))
        if user is None:
            return _error(9005, "user not exist")
        if not self._code_ok(req):
            return _error(9010, "code invalid")
        user["password"] = req.get("new_pwd", "")
        return _json(200, {})

    def _reset_page(self, method, query, body):
        fields = dict(urllib.parse.parse_qsl(query))
        if method == "POST":
            fields.update(urllib.parse.parse_qsl(body.decode("utf-8", "replace")))
        code = fields.get("code", "")
        uid = self.reset_codes.get(code)
        user = self._by_uid(uid) if uid else None
        if user is None:
            return _page(404, "链接无效或已使用。")
        if method == "GET":
            return _page(200, '<form method="post" action="%s"><input type="hidden" name="code" value="%s">'
                         '新密码 <input type="password" name="new_pwd"> <button>重设密码</button></form>'
                         % (RESET_PAGE, html.escape(code)))
        if method != "POST":
            return None
        if not fields.get("new_pwd"):
            return _page(400, "请输入新密码。")
        user["password"] = fields["new_pwd"]
        del self.reset_codes[code]
        return _page(200, "密码已重设，请用新密码登录。")

    def _update_user(self, user, req):
        stamp = {"updatedAt": "2026-12-17 00:00:00"}
        if "old_pwd" in req:
            if req["old_pwd"] != user["password"]:
                return _error(9020, "username or password error")
            user["password"] = req.get("new_pwd", "")
            return _json(200, stamp)
        if "phone" in req:
            if "code" in req and not self._code_ok(req):
                return _error(9010, "code invalid")
            user["phone"] = req["phone"]
        if "email" in req:
            user["email"] = req["email"]
        if "username" in req:
            user["username"] = req["username"]
        if "password" in req:
            user["password"] = req["password"]
        if ("username" in req or "phone" in req or "email" in req) and "password" in req:
            user["is_anonymous"] = False
        for key in ("name", "gender", "birthday", "address", "lang", "remark"):
            if key in req:
                user["info"][key] = req[key]
        return _json(200, stamp)

    def _codes(self, method, req, headers):
        if headers.get("x-tevlora-application-token") not in self.app_tokens:
            return _error(9004, "token invalid!")
        if method == "GET":
            self.counter += 1
            cid = "captcha%d" % self.counter
            self.captchas[cid] = "abcd"
            return _json(200, {"captcha_id": cid, "captcha_url": "http://openapi.tev.test/captcha/%s.png" % cid})
        if method == "POST":
            if self.captchas.get(req.get("captcha_id")) != req.get("captcha_code"):
                return _error(9010, "captcha code invalid")
            return _json(201, {})
        if method == "PUT":
            return _json(200, {}) if self._code_ok(req, "sms_code") else _error(9010, "code invalid")
        return None

    def _bound_entry(self, did):
        dev = self.devices[did]
        keys = ("did", "mac", "product_key", "passcode", "host", "port", "is_online", "is_disabled", "type",
                "dev_alias", "remark", "wifi_soft_version")
        return {k: dev[k] for k in keys if k in dev}

    def _add_binding(self, user, did):
        if did not in self.bindings[user["uid"]]:
            self.bindings[user["uid"]].append(did)

    def _bind(self, user, req, bind):
        ok, failed = [], []
        for item in req.get("devices", []):
            did = item.get("did")
            dev = self.devices.get(did)
            if bind:
                if dev is None or dev.get("passcode") != item.get("passcode"):
                    failed.append(did)
                    continue
                self._add_binding(user, did)
                if "remark" in item:
                    dev["remark"] = item["remark"]
                if "dev_alias" in item:
                    dev["dev_alias"] = item["dev_alias"]
            else:
                if did not in self.bindings[user["uid"]]:
                    failed.append(did)
                    continue
                self.bindings[user["uid"]].remove(did)
            ok.append(did)
        return _json(200 if bind else 200, {"success": ok, "failed": failed})

    def _update_binding(self, user, did, req):
        if did not in self.bindings[user["uid"]] or did not in self.devices:
            return _error(9017, "device not bound")
        dev = self.devices[did]
        if "remark" in req:
            dev["remark"] = req["remark"]
        if "dev_alias" in req:
            dev["dev_alias"] = req["dev_alias"]
        return _json(200, {"remark": dev["remark"], "dev_alias": dev["dev_alias"]})

    def _bind_mac(self, req, headers):
        user = self._user_of(headers)
        if user is None:
            return _error(9004, "token invalid!")
        pk = req.get("product_key")
        secret = self.product_secrets.get(pk)
        stamp = headers.get("x-tevlora-timestamp", "")
        if secret is None or headers.get("x-tevlora-signature") != _md5(secret + stamp):
            return _error(9002, "product key or signature invalid")
        for did, dev in self.devices.items():
            if dev["mac"].lower() == str(req.get("mac", "")).lower() and dev["product_key"] == pk:
                self._add_binding(user, did)
                return _json(201, self._bound_entry(did))
        return _error(9014, "device not found")

    def _datapoint(self, query, headers):
        params = dict(p.split("=", 1) for p in query.split("&") if "=" in p)
        product = self.products.get(params.get("product_key", ""))
        if product is None:
            return _error(10003, "product_key invalid", status=404)
        if headers.get("if-none-match") == product["etag"]:
            return {"status": 304, "body": "", "headers": {"ETag": product["etag"]}}
        return {"status": 200, "body": product["body"],
                "headers": {"Content-Type": "application/json", "ETag": product["etag"]}}
