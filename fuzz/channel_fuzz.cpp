// The command channel: frames as a local process may send them (cut into the pieces the
// first byte chooses), then each complete body through the request head and the key checks
// every request shares, and the log form of the request.
#include <cjson/cJSON.h>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "coreData/clientNode.h"
#include "process/requestCheck.h"
#include "socketFeed.h"
#include "tool/TevLogRedact.h"

namespace {
void checkRequest(const char* body) {
    tevLogRedactJson(body);
    cJSON* root = cJSON_Parse(body);
    if (root == nullptr) return;
    int cmd = 0;
    int sn = 0;
    TevWifiSDKParseRequestHead(root, &cmd, &sn);
    if (cmd < 0 || cmd > 99999) std::abort();
    volatile int reply = cmd + 1;  // what every answer does with it
    (void)reply;
    const char* text = nullptr;
    double number = 0;
    bool flag = false;
    int port = 0;
    for (const char* key : {"mac", "did", "token", "uid", "appid", "productKey", "ssid"}) {
        TevWifiSDKCheckString(root, key, TevKeyRequired, 32, &text);
        TevWifiSDKCheckString(root, key, TevKeyOptional, 0, &text, false, true);
        if (text != nullptr) TevWifiSDKIsPlainName(text, 64);
    }
    TevWifiSDKCheckNumber(root, "timeout", TevKeyOptional, &number);
    TevWifiSDKCheckBool(root, "isBackground", TevKeyOptional, &flag);
    TevWifiSDKCheckPort(root, "openAPIPort", TevKeyOptional, &port);
    if (port < 0 || port > 65535) std::abort();
    int value = 0;
    TevWifiSDKRequestInt(cJSON_GetObjectItem(root, "logPrintLevel"), 0, 3, &value);
    if (value < 0 || value > 3) std::abort();
    cJSON_Delete(root);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto* c = static_cast<clientNode_t*>(std::calloc(1, sizeof(clientNode_t)));
    feedThroughSocketPair(data, size, [c](int fd) {
        c->fd = fd;
        int state = TevWifiSDKReadFromNonblockClient(c);
        if (state == TEV_READ_COMPLETE) checkRequest(reinterpret_cast<const char*>(TevWifiSDKClientFrame(c) + 4));
        return state < TEV_READ_CLOSED;
    });
    std::free(c->heapBuf);
    delete c->out;  // the reader never queues output; freed for completeness
    std::free(c);
    return 0;
}
