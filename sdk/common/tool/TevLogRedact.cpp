#include "tool/TevLogRedact.h"

#include <cjson/cJSON.h>

#include <algorithm>
#include <array>
#include <cctype>

namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

void redactItem(cJSON* item) {
    for (cJSON* child = item ? item->child : nullptr; child; child = child->next) {
        // Whatever a secret key holds (text, number, list, object) is masked as a whole.
        if (child->string && tevLogIsSecretKey(child->string)) {
            cJSON* masked = cJSON_CreateString("******");
            if (masked == nullptr) continue;
            // The key moves to the replacement; replacing alone would leave it nameless.
            masked->string = child->string;
            masked->type |= child->type & cJSON_StringIsConst;
            child->string = nullptr;
            cJSON_ReplaceItemViaPointer(item, child, masked);
            child = masked;
            continue;
        }
        redactItem(child);
    }
}

}  // namespace

bool tevLogIsSecretKey(std::string_view key) {
    // "qrcontent": a device QR text carries the device's passcode; "phone_id": the phone id
    // is the anonymous account's credential.
    static const std::array<std::string_view, 22> kExact = {
        "password", "oldpassword", "newpassword", "old_pwd", "new_pwd", "pwd", "passwd", "token", "passcode",
        "appsecret", "productsecret", "code", "sms_code", "key", "wifikey", "channelkey", "wifi_key", "psk", "secret",
        "authorization", "qrcontent", "phone_id"};
    // Judged on a lower-case copy; keys of ordinary length are copied on the stack (every key
    // of every logged JSON text passes here).
    char small[64];
    std::string large;
    std::string_view k;
    if (key.size() <= sizeof small) {
        for (std::size_t i = 0; i < key.size(); ++i) small[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(key[i])));
        k = std::string_view(small, key.size());
    } else {
        large = lower(key);
        k = large;
    }
    for (std::string_view e : kExact) {
        if (k == e) return true;
    }
    // token-like and code-like names: user_token, X-Tevlora-User-token, verifyCode, passcode...
    return k.find("token") != std::string_view::npos || k.find("password") != std::string_view::npos ||
           k.find("passcode") != std::string_view::npos || k.find("secret") != std::string_view::npos ||
           (k.size() > 4 && k.substr(k.size() - 4) == "code" && k != "errorcode" && k != "error_code" &&
            k != "statuscode" && k != "productcode");
}

std::string tevLogRedactJson(std::string_view json) {
    std::string text(json);
    cJSON* root = cJSON_ParseWithLength(text.c_str(), text.size());
    if (root != nullptr) {
        redactItem(root);
        char* printed = cJSON_PrintUnformatted(root);
        std::string out = printed ? printed : "";
        cJSON_free(printed);
        cJSON_Delete(root);
        return out;
    }
    // Not JSON (a cut or broken text): mask the value of every "key": pair whose key is secret.
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] != '"') {
            out += text[i++];
            continue;
        }
        std::size_t close = text.find('"', i + 1);
        if (close == std::string::npos) {
            out.append(text, i, std::string::npos);
            break;
        }
        std::string key = text.substr(i + 1, close - i - 1);
        out.append(text, i, close - i + 1);
        i = close + 1;
        std::size_t colon = i;
        while (colon < text.size() && (text[colon] == ' ' || text[colon] == '\t')) ++colon;
        if (colon >= text.size() || text[colon] != ':' || !tevLogIsSecretKey(key)) continue;
        std::size_t v = colon + 1;
        while (v < text.size() && (text[v] == ' ' || text[v] == '\t')) ++v;
        std::size_t vend = v;
        if (vend < text.size() && text[vend] == '"') {
            ++vend;
            while (vend < text.size() && text[vend] != '"') vend += (text[vend] == '\\') ? 2 : 1;
            vend = std::min(vend + 1, text.size());
        } else {
            while (vend < text.size() && text[vend] != ',' && text[vend] != '}' && text[vend] != ']') ++vend;
        }
        out += ":\"******\"";
        i = vend;
    }
    return out;
}

bool tevLogMayHoldSecretKey(std::string_view json) {
    // Every key ends in a quote followed by a colon; the key is what lies back to the quote
    // before it. A key with an escape in it is not judged here (its decoded name may differ).
    for (std::size_t i = 0; i < json.size(); ++i) {
        if (json[i] != '"') continue;
        std::size_t k = i + 1;
        while (k < json.size() && (json[k] == ' ' || json[k] == '\t' || json[k] == '\n' || json[k] == '\r')) ++k;
        if (k >= json.size() || json[k] != ':') continue;
        std::size_t open = json.rfind('"', i == 0 ? 0 : i - 1);
        if (i == 0 || open == std::string_view::npos) return true;
        std::string_view key = json.substr(open + 1, i - open - 1);
        if (key.find('\\') != std::string_view::npos || (open > 0 && json[open - 1] == '\\')) return true;
        if (tevLogIsSecretKey(key)) return true;
    }
    return false;
}

std::string tevLogRedactCompactJson(std::string_view json) {
    if (!tevLogMayHoldSecretKey(json)) return std::string(json);
    return tevLogRedactJson(json);
}

