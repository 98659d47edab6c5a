// The command channel: frames as a local process may send them (cut into the pieces the
// first byte chooses), then each complete body through the request head and the key checks
// every request shares, and the log form of the request.
#include <cjson/cJSON.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "coreData/clientNode.h"
#include "process/requestCheck.h"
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
    if (size < 1) return 0;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 0;
    int bufSize = 1 << 20;
    setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &bufSize, sizeof(bufSize));
    setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &bufSize, sizeof(bufSize));
    size_t piece = 1 + data[0] % 64 * 37;
    data += 1;
    size -= 1;
    auto* c = static_cast<clientNode_t*>(std::calloc(1, sizeof(clientNode_t)));
    c->fd = sv[1];
    size_t sent = 0;
    bool open = true;
    for (int pass = 0; open && pass < 100000; ++pass) {
        if (sent < size) {
            size_t n = size - sent < piece ? size - sent : piece;
            ssize_t w = send(sv[0], data + sent, n, MSG_DONTWAIT);
            if (w > 0) sent += static_cast<size_t>(w);
            if (sent == size) shutdown(sv[0], SHUT_WR);
        }
        int state = TevWifiSDKReadFromNonblockClient(c);
        if (state == TEV_READ_COMPLETE) {
            const unsigned char* frame = TevWifiSDKClientFrame(c);
            checkRequest(reinterpret_cast<const char*>(frame + 4));
        } else if (state >= TEV_READ_CLOSED) {
            open = false;
        }
    }
    if (open) std::abort();  // the reader stopped making progress
    std::free(c->heapBuf);
    std::free(c->outBuf);
    std::free(c);
    close(sv[0]);
    close(sv[1]);
    return 0;
}
