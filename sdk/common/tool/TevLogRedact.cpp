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
    // "qrcontent": a device QR text carries the device's passcode.
    static const std::array<const char*, 21> kExact = {
        "password", "oldpassword", "newpassword", "old_pwd", "new_pwd", "pwd", "passwd", "token", "passcode",
        "appsecret", "productsecret", "code", "sms_code", "key", "wifikey", "channelkey", "wifi_key", "psk", "secret",
        "authorization", "qrcontent"};
    const std::string k = lower(key);
    for (const char* e : kExact) {
        if (k == e) return true;
    }
    // token-like and code-like names: user_token, X-Tevlora-User-token, verifyCode, passcode...
    return k.find("token") != std::string::npos || k.find("password") != std::string::npos ||
           k.find("passcode") != std::string::npos || k.find("secret") != std::string::npos ||
           (k.size() > 4 && k.compare(k.size() - 4, 4, "code") == 0 && k != "errorcode" && k != "error_code" &&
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
