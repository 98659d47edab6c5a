// The product-file table's ties to this daemon run: who may refresh, which product keys are
// still in use (local devices, cloud devices and sub-devices), the download workers and the
// pushes that follow a save.
#include "process/productFileLinks.h"

#include <cjson/cJSON.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "coreData/clientNode.h"
#include "coreData/daemonState.h"
#include "coreData/localDevice.h"
#include "coreData/productFile.h"
#include "coreData/remoteDevice.h"
#include "coreData/snRoute.h"
#include "coreData/threadShare.h"
#include "process/pendingHandlers.h"
#include "process/processClientRequest.h"
#include "process/processDeviceRouting.h"
#include "tool/TevSDKLog.h"

namespace {

// Compares at most 33 characters, so a 32-character key is compared together with its terminator
// and does not match a longer string that merely starts with it.
bool sameKey(const char* a, const char* b) { return std::strncmp(a, b, 33) == 0; }

// The tables count their records per product key where the records change, so each of these
// is a lookup however many records strangers made.
bool localDeviceHasProduct(const char* productKey) { return TevWifiSDKCountLocalDevicesOfProduct(productKey) > 0; }

// A record the user holds: in session, subscribed, or logged in to before (its passcode). Any
// other record is a stranger's, whatever it claims.
bool heldLocalDeviceHasProduct(const char* productKey) {
    // The count covers held records only, so one held record is enough, however many others carry
    // the same key.
    return TevWifiSDKCountHeldLocalDevicesOfProduct(productKey) > 0;
}

bool subDeviceHasProduct(const char* productKey) { return TevWifiSDKCountSubDevicesOfProduct(productKey) > 0; }

// Finished jobs still in the list do not count. A null productKey matches a running download of
// any product.
bool isDownloadWorkerOf(const threadNode_t* t, const char* productKey) {
    if (t->isDone || t->threadShareBuf == nullptr || t->threadShareBuf->threadType != ThreadTypeUpdateConfigFile) {
        return false;
    }
    // The cast holds only because the job type was checked above. A job without an input buffer
    // counts as a download of some product, but never of a particular one.
    const auto* in = static_cast<const updateDeviceConfigFileIn_t*>(t->threadShareBuf->inBuf);
    return productKey == nullptr || (in != nullptr && sameKey(in->productKey, productKey));
}

// The first client's endpoints with the site replaced: the download worker reads the site
// from the job's endpoints.
cloudServiceInfo_t siteEndpoints(const char* domain, int port) {
    // Works on a copy, so the client's own endpoints stay as they are. With no client connected,
    // everything but the site domain and port stays zero.
    cloudServiceInfo_t info{};
    if (clientNode_t* c = TevWifiSDKGetClientList()) info = c->cloudServiceInfo;
    std::snprintf(info.siteDomain, sizeof(info.siteDomain), "%s", domain ? domain : "");
    info.sitePort = static_cast<std::uint32_t>(port);
    return info;
}

// Distinct tokens whose cloud records hold a device of the product.
std::vector<std::string> tokensOfProduct(const char* productKey) {
    std::vector<std::string> tokens;
    for (remoteDeviceListNode_t* r = TevWifiSDKGetRemoteDeviceList(); r != nullptr; r = r->next) {
        for (remoteDeviceNode_t* d = r->deviceList; d != nullptr; d = d->next) {
            if (!sameKey(d->deviceInfo.productKey, productKey)) continue;
            // Two records can carry the same token, so the list is searched before adding. The
            // break below ends the walk at the record's first matching device, since one is enough
            // to name its token.
            if (std::find(tokens.begin(), tokens.end(), r->token) == tokens.end()) tokens.emplace_back(r->token);
            break;
        }
    }
    return tokens;
}

// 2002 to the subscribers of every gateway with a sub-device of the product, listing all
// known sub-devices of that gateway.
void notifySubdeviceListChanged(const char* productKey) {
    // Gateways are gathered first, as distinct pairs of mac and did, so each gets one message:
    // three sub-devices of the product under two gateways give two messages, not three.
    std::vector<std::pair<std::string, std::string>> gateways;
    for (subDeviceNode_t* n = TevWifiSDKGetSubDeviceList(); n != nullptr; n = n->next) {
        if (!sameKey(n->subProductKey, productKey)) continue;
        std::pair<std::string, std::string> g{n->mac, n->did};
        if (std::find(gateways.begin(), gateways.end(), g) == gateways.end()) gateways.push_back(g);
    }
    for (const auto& g : gateways) {
        cJSON* list = cJSON_CreateArray();
        if (list == nullptr) return;
        // This second walk does not filter by product: the message carries the gateway's whole
        // list, including sub-devices of other products.
        for (subDeviceNode_t* n = TevWifiSDKGetSubDeviceList(); n != nullptr; n = n->next) {
            if (g.first != n->mac || g.second != n->did) continue;
            cJSON* o = cJSON_CreateObject();
            if (o == nullptr) continue;
            // Starts empty so that the name field is still a valid string if the lookup writes
            // nothing.
            char subProductName[128 + 1] = "";
            TevWifiSDKGetProductName(n->subProductKey, subProductName);
            cJSON_AddStringToObject(o, "subdid", std::to_string(n->subdid).c_str());
            cJSON_AddStringToObject(o, "subProductKey", n->subProductKey);
            cJSON_AddStringToObject(o, "subProductName", subProductName);
            cJSON_AddStringToObject(o, "netStatus", n->isOnline ? "online" : "offline");
            cJSON_AddItemToArray(list, o);
        }
        char* text = cJSON_PrintUnformatted(list);
        cJSON_Delete(list);
        // A failed print skips this gateway only, while a failed array creation above ends the
        // whole round.
        if (text == nullptr) continue;
        // Only mac and did are filled in; every other field of this temporary gateway record is
        // zero.
        deviceInfo_t gateway{};
        TEV_COPY_FIELD(gateway.mac, g.first.c_str());
        TEV_COPY_FIELD(gateway.did, g.second.c_str());
        processSubdeviceListNotify(&gateway, text);
        cJSON_free(text);
    }
}

// A product with a local device is announced to all clients. Otherwise only the tokens whose cloud
// records hold it are told, once per token. The gateway message goes out in both cases, as
// sub-devices are tracked apart from both.
void notifyProductNameChanged(const char* productKey) {
    if (localDeviceHasProduct(productKey)) {
        TevWifiSDKPushDeviceListChangedToAllClients();
    } else {
        for (const std::string& token : tokensOfProduct(productKey)) TevWifiSDKPushDeviceListChangedToClient(token.c_str());
    }
    notifySubdeviceListChanged(productKey);
}

// Builds one message and writes it to each client that qualifies. The object stays owned here and
// is freed after the loop, so it must outlive every write.
void pushDatapointChanged(const char* productKey, const char* path) {
    // A local product goes to every client; a cloud-only one to the clients of the tokens
    // whose records hold it; a product known only from sub-devices to nobody.
    bool local = localDeviceHasProduct(productKey);
    std::vector<std::string> tokens;
    if (!local) {
        tokens = tokensOfProduct(productKey);
        // An empty token list means no cloud record holds the product, so nothing is built.
        if (tokens.empty()) return;
    }
    cJSON* obj = cJSON_CreateObject();
    if (obj == nullptr) {
        TEV_LOG_ERROR("cJSON_CreateObject failed");
        return;
    }
    cJSON_AddItemToObject(obj, "cmd", cJSON_CreateNumber(2004));
    cJSON_AddItemToObject(obj, "productKey", cJSON_CreateString(productKey));
    cJSON_AddItemToObject(obj, "productFilePath", cJSON_CreateString(path));
    for (clientNode_t* c = TevWifiSDKGetClientList(); c != nullptr; c = c->next) {
        if (c->fd < 1) continue;
        // For a cloud-only product the client's token must be among those collected. This comes
        // before the handshake check, so clients the message does not concern cause no error line.
        if (!local && std::find(tokens.begin(), tokens.end(), c->token) == tokens.end()) continue;
        if (!c->isHandShake) {
            TEV_LOG_ERROR("client %d does not complete the handshake", c->fd);
            continue;
        }
        TevWifiSDKWriteToClient(c, obj);
    }
    cJSON_Delete(obj);
}

}  // namespace

// The broadest of the three key checks: a sub-device alone is enough here, though it does not make
// the key held. An empty or null key is never in use.
bool TevWifiSDKIsProductKeyInUse(const char* productKey) {
    if (productKey == nullptr || productKey[0] == '\0') return false;
    return localDeviceHasProduct(productKey) || subDeviceHasProduct(productKey) ||
           TevWifiSDKIsProductKeyOfRemoteDevice(productKey);
}

bool TevWifiSDKIsProductKeyOfStrangers(const char* productKey) {
    if (productKey == nullptr || productKey[0] == '\0') return false;
    // One sub-device or cloud device settles the answer, whatever the local records look like.
    if (subDeviceHasProduct(productKey) || TevWifiSDKIsProductKeyOfRemoteDevice(productKey)) return false;
    // With two local records of the key, one of them subscribed, the held count is above zero and
    // the answer is false. With no local record it is false too, so an unused key is not a
    // stranger's.
    return localDeviceHasProduct(productKey) && !heldLocalDeviceHasProduct(productKey);
}

bool TevWifiSDKIsProductKeyHeld(const char* productKey) {
    if (productKey == nullptr || productKey[0] == '\0') return false;
    return TevWifiSDKIsProductKeyOfRemoteDevice(productKey) || heldLocalDeviceHasProduct(productKey);
}

// The lambdas capture nothing and read the client list, job list and system state when called, so
// one installation follows later changes. The filled structure is handed over in the last step.
void TevWifiSDKInstallProductFileHooks(void) {
    productFileHooks_t h;
    h.canRefresh = [] {
        const systemInfo_t* info = TevWifiSDKGetSystemInfo();
        // All four must hold: a client exists, one is in the foreground, the network is not
        // disabled and the internet is reachable.
        return TevWifiSDKGetClientList() != nullptr && TevWifiSDKIsAnyClientForeground() && info->netDisable == 0 &&
               info->internetReachable != 0;
    };
    h.isFreeWifi = [] { return TevWifiSDKGetSystemInfo()->netFree != 0; };
    h.isProductKeyInUse = TevWifiSDKIsProductKeyInUse;
    h.isProductKeyOfStrangers = TevWifiSDKIsProductKeyOfStrangers;
    h.isProductKeyHeld = TevWifiSDKIsProductKeyHeld;
    h.productFileWorkerCount = [] {
        int n = 0;
        // The check's true or false is added as 1 or 0, so n is the number of unfinished
        // downloads.
        for (threadNode_t* t = TevWifiSDKGetThreadNodeList(); t != nullptr; t = t->next) n += isDownloadWorkerOf(t, nullptr);
        return n;
    };
    h.isDownloadRunning = [](const char* productKey) {
        for (threadNode_t* t = TevWifiSDKGetThreadNodeList(); t != nullptr; t = t->next) {
            if (isDownloadWorkerOf(t, productKey)) return true;
        }
        return false;
    };
    h.cloudSiteList = [] {
        std::vector<productFileSite_t> sites;
        std::set<std::string> seen;
        for (clientNode_t* c = TevWifiSDKGetClientList(); c != nullptr; c = c->next) {
            const cloudServiceInfo_t& info = c->cloudServiceInfo;
            // Sites are told apart by openAPIDomain, not by siteDomain: of two clients sharing the
            // first, only the earlier one's site is listed. The empty-site test comes first, so a
            // client without a site does not mark its openAPIDomain as seen and hide a later
            // client that has one.
            if (info.siteDomain[0] == '\0' || !seen.insert(info.openAPIDomain).second) continue;
            sites.push_back(productFileSite_t{info.siteDomain, static_cast<int>(info.sitePort)});
        }
        return sites;
    };
    h.startDownload = [](const char* domain, int port, const char* productKey, const char* eTag) {
        cloudServiceInfo_t info = siteEndpoints(domain, port);
        // The event function returns 0 on success, which is turned into true here.
        return TevWifiSDKUpdateDeviceConfigFileEvent(&info, productKey, eTag) == 0;
    };
    h.notifyProductNameChanged = notifyProductNameChanged;
    h.notifyDeviceDatapointChanged = pushDatapointChanged;
    TevWifiSDKSetProductFileHooks(h);
}
