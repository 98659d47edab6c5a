// The module's access-point list reply, as read off its socket.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "provisioning/provisioningWorkers.h"

// The three header readers get the same raw bytes as the parser, and their results are ignored:
// they only have to survive any input.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    TevWifiSDKLanPacketSize(data, size);
    TevWifiSDKLanPacketCmd(data, size);
    uint32_t len = 0;
    TevWifiSDKLanPacketLen(data, size, &len);
    apListNode_t* head = nullptr;
    TevWifiSDKParseAPListResp(data, size, &head);
    for (apListNode_t* n = head; n != nullptr; n = n->next) {
        // strnlen stops at the field's end even without a terminator; abort makes the fuzzer
        // record the input.
        if (strnlen(n->ssid, sizeof(n->ssid)) > 32) std::abort();
    }
    TevWifiSDKFreeAPList(head);
    return 0;
}
