// The client table and its subscriptions.
#include "coreData/clientNode.h"

#include <cjson/cJSON.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "clock/clock.h"
#include "coreData/localDevice.h"
#include "process/pendingHandlers.h"
#include "process/processClientRequest.h"
#include "process/processEvent.h"
#include "tool/TevLogCharge.h"
#include "tool/TevSDKLog.h"
#include "tool/TevWifiErrorCode.h"
#include "tool/TevWifiSDKTool.h"

namespace {

// Every function here reaches the lists through this one process-wide state, so a pointer taken
// from a list stays valid only until a call that frees the record.
TevDaemonState& st() { return TevWifiSDKGetDaemonState(); }

bool textEmpty(const char* s) { return s == nullptr || s[0] == '\0'; }

// A subscription with an empty did matches its mac with any did.
bool subscriptionMatches(const subscribeInfoNode_t* node, const char* mac, const char* did) {
    // Both compares are bounded by the field size. A null did is treated as empty, so it matches
    // only a subscription whose own did is empty: a stored did of "7" asked for with null gives
    // false.
    if (std::strncmp(node->mac, mac, sizeof(node->mac)) != 0) return false;
    return node->did[0] == '\0' || std::strncmp(node->did, did ? did : "", sizeof(node->did)) == 0;
}

// Puts the frame reader back to the start of a frame and drops a half-read one. It must run
// whenever a record's socket changes or closes, or bytes left from the old connection would be
// joined to those of the next. The pointer is cleared, so a second call does no harm.
void resetReader(clientNode_t* c) {
    std::free(c->heapBuf);
    c->heapBuf = nullptr;
    c->readLen = 0;
    c->frameLen = 0;
    c->readState = TEV_READ_NONE;
    c->skipLeft = 0;
}

// The records come from calloc and end with free, which runs no destructors, so the C++ output
// object needs its own delete first. outLen is cleared with it because closing a connection tests
// outLen to decide on a flush.
void dropOutput(clientNode_t* c) {
    delete c->out;
    c->out = nullptr;
    c->outLen = 0;
}

// Gives back each count under the record's token, so it has to run while the record is still
// allocated. Unlike unsubscribeAll it sends no push to the client.
void freeSubscriptions(clientNode_t* c) {
    subscribeInfoNode_t* s = c->subscribeList;
    while (s != nullptr) {
        subscribeInfoNode_t* next = s->next;
        TevWifiSDKChangeSubscriberCounts(c->token, s->mac, s->did, -1);
        std::free(s);
        s = next;
    }
    c->subscribeList = nullptr;
}

// Unlinks and frees one record (connection closed, subscriptions released).
void unsubscribeAll(clientNode_t* c);

// The walk holds the address of the link rather than the previous record, so removing the head
// needs no special case. The connection may already be closed (fd 0); then only memory and
// subscription counts are released.
void freeClient(clientNode_t* c) {
    clientNode_t** link = &st().clientList;
    while (*link != nullptr && *link != c) link = &(*link)->next;
    if (*link == c) *link = c->next;
    TevLogSetClientSocket(c->fd, false);
    if (c->fd >= 1) TEV_CLOSE(c->fd);
    c->fd = 0;
    resetReader(c);
    dropOutput(c);
    freeSubscriptions(c);
    std::free(c);
}

}  // namespace

clientNode_t* TevWifiSDKGetClientList() { return st().clientList; }

clientNode_t* TevWifiSDKGetClientNodeByFd(int fd) {
    // A record whose connection was closed stays in the list with fd 0, so looking up 0 must not
    // find it.
    if (fd < 1) return nullptr;
    for (clientNode_t* c = st().clientList; c != nullptr; c = c->next) {
        if (c->fd == fd) return c;
    }
    return nullptr;
}

clientNode_t* TevWifiSDKGetClientNodeByToken(const char* token) {
    if (token == nullptr) return nullptr;
    for (clientNode_t* c = st().clientList; c != nullptr; c = c->next) {
        // An empty token is compared like any other and matches a record that has not stored one
        // yet.
        if (std::strncmp(c->token, token, 33) == 0) return c;
    }
    return nullptr;
}

clientNode_t* TevWifiSDKGetClientNodeByConnGen(std::uint64_t connGen) {
    // Generations are handed out by pre-increment when a socket is attached to a client record.
    // Pending records stay at 0, which therefore means no connection here.
    if (connGen == 0) return nullptr;
    for (clientNode_t* c = st().clientList; c != nullptr; c = c->next) {
        if (c->fd >= 1 && c->connGen == connGen) return c;
    }
    return nullptr;
}

bool TevWifiSDKIsAnyClientForeground() {
    clientNode_t* c = st().clientList;
    // A record fresh from calloc has isBackground 0, so it counts as foreground until an update
    // says otherwise.
    if (c == nullptr) return true;
    for (; c != nullptr; c = c->next) {
        if (c->isBackground == 0) return true;
    }
    return false;
}

bool TevWifiSDKIsClientAuthorized(const clientNode_t* client) {
    // isHandShake belongs to the record and survives a reconnect, while keyVerified is cleared
    // with each new or closed socket. Both are needed, or a replaced connection would inherit the
    // trust of the one before it.
    return client != nullptr && client->isHandShake == 1 && client->keyVerified == 1 && client->fd >= 1;
}

// Takes over the descriptor: it ends up in a record, or is closed when memory runs out. An
// existing record is reused, so its texts, subscriptions and cloud settings carry over to the new
// connection and only the per-connection state starts afresh.
void TevWifiSDKInsertClientNodeByFd(int fd) {
    TevDaemonState& s = st();
    clientNode_t* c = s.clientList;
    if (c != nullptr) {
        if (c->fd >= 1) {
            TEV_LOG_DEBUG("clientFd %d replaced by new clientFd %d", c->fd, fd);
            TEV_CLOSE(c->fd);
        }
        TevLogSetClientSocket(c->fd, false);
        c->fd = fd;
        TevLogSetClientSocket(fd, true);
        // A new number even for the same record, so a late answer kept for generation 4 finds
        // nothing once the connection has become generation 5.
        c->connGen = ++s.nextConnGen;
        c->keyVerified = 0;
        resetReader(c);
        dropOutput(c);
        return;
    }
    c = static_cast<clientNode_t*>(std::calloc(1, sizeof(clientNode_t)));
    if (c == nullptr) {
        TEV_LOG_ERROR("malloc clientNode_t failed errno %d: %s", errno, strerror(errno));
        TEV_CLOSE(fd);
        return;
    }
    c->fd = fd;
    TevLogSetClientSocket(fd, true);
    c->connGen = ++s.nextConnGen;
    c->cloudServiceInfo = TevWifiSDKDefaultCloudServiceInfo();
    c->next = s.clientList;
    s.clientList = c;
}

void TevWifiSDKInsertPendingClient(int fd) {
    TevDaemonState& s = st();
    int count = 0;
    clientNode_t* oldest = nullptr;
    // New connections are put at the head, so the last one visited is the oldest.
    for (clientNode_t* p = s.pendingClientList; p != nullptr; p = p->next) {
        ++count;
        oldest = p;
    }
    // Making room before adding keeps the list at the limit: with 32 waiting, the 33rd arrival
    // drops one and the count returns to 32.
    if (count >= TEV_PENDING_MAX && oldest != nullptr) {
        TEV_LOG_ERROR("%d connections wait for their handshake, so close the oldest fd %d", count, oldest->fd);
        TevWifiSDKDropPendingClient(oldest);
    }
    auto* p = static_cast<clientNode_t*>(std::calloc(1, sizeof(clientNode_t)));
    if (p == nullptr) {
        TEV_LOG_ERROR("malloc clientNode_t failed errno %d: %s", errno, strerror(errno));
        TEV_CLOSE(fd);
        return;
    }
    p->fd = fd;
    // The monotonic clock keeps the timeout right when the wall clock is changed.
    p->acceptedAtMs = tev::clock::monoMillis();
    p->next = s.pendingClientList;
    s.pendingClientList = p;
}

clientNode_t* TevWifiSDKGetPendingClientList() { return st().pendingClientList; }

namespace {
// Does nothing when the record is not in the pending list. It only unlinks; the caller still owns
// the memory and the socket.
void unlinkPending(clientNode_t* p) {
    for (clientNode_t** link = &st().pendingClientList; *link != nullptr; link = &(*link)->next) {
        if (*link == p) {
            *link = p->next;
            return;
        }
    }
}
}  // namespace

void TevWifiSDKDropPendingClient(clientNode_t* pending) {
    if (pending == nullptr) return;
    unlinkPending(pending);
    if (pending->fd >= 1) TEV_CLOSE(pending->fd);
    resetReader(pending);
    dropOutput(pending);
    std::free(pending);
}

void TevWifiSDKExpirePendingClients() {
    std::int64_t now = tev::clock::monoMillis();
    clientNode_t* next = nullptr;
    for (clientNode_t* p = st().pendingClientList; p != nullptr; p = next) {
        // Read before the drop below, which frees p.
        next = p->next;
        // A wait of 4999 ms is kept and one of exactly 5000 ms is closed.
        if (now - p->acceptedAtMs < TEV_PENDING_KEY_TIMEOUT_MS) continue;
        TEV_LOG_ERROR("client fd %d did not complete the handshake within %d ms, so close it", p->fd,
                      TEV_PENDING_KEY_TIMEOUT_MS);
        TevWifiSDKDropPendingClient(p);
    }
}

// Moves only the socket; whatever the pending record had read or queued is discarded. The pointer
// passed in is dead afterwards. The returned client has keyVerified 0, so it is not authorized
// until that mark is set.
clientNode_t* TevWifiSDKPromotePendingClient(clientNode_t* pending) {
    if (pending == nullptr) return nullptr;
    unlinkPending(pending);
    int fd = pending->fd;
    pending->fd = 0;
    resetReader(pending);
    dropOutput(pending);
    std::free(pending);
    TevWifiSDKInsertClientNodeByFd(fd);
    // Looked up again rather than assumed: if no record could be allocated, the socket was closed
    // and this gives nullptr.
    return TevWifiSDKGetClientNodeByFd(fd);
}

void TevWifiSDKUpdateClientNode(int fd, int background, const char* clientVersion, const char* daemonVersion,
                                const char* appID, const char* uid, const char* token) {
    TevWifiSDKUpdateClientRecord(TevWifiSDKGetClientNodeByFd(fd), background, clientVersion, daemonVersion, appID,
                                 uid, token);
}

void TevWifiSDKUpdateClientRecord(clientNode_t* c, int background, const char* clientVersion,
                                  const char* daemonVersion, const char* appID, const char* uid, const char* token) {
    if (c == nullptr) return;
    // Any other value, such as -1, leaves the stored mark alone.
    if (background == 0 || background == 1) {
        bool wasForeground = false;
        // Must be worked out before the new mark is written, since c is normally in this list
        // itself. Only a change from no foreground record to one triggers the refresh, so repeated
        // foreground updates cost nothing.
        for (clientNode_t* n = st().clientList; n != nullptr; n = n->next) {
            if (n->isBackground == 0) wasForeground = true;
        }
        c->isBackground = static_cast<std::uint8_t>(background);
        if (!wasForeground && background == 0) {
            // The application came back: look for devices and refresh the bound list at once.
            TevWifiSDKAutoDiscoverDevice(&st().discoverFd, 1);
            // The bound list is requested only when all three stored texts are present.
            if (!textEmpty(c->token) && !textEmpty(c->uid) && !textEmpty(c->appID)) {
                TevWifiSDKGetBoundDeviceList(&c->cloudServiceInfo, c->token, c->uid, c->appID);
            }
        }
    }
    if (appID != nullptr) {
        // Supplying an appID, even an empty one, is what marks the handshake as done.
        c->isHandShake = 1;
        TEV_COPY_FIELD(c->appID, appID);
    }
    bool droppedSubscriptions = false;
    if (uid != nullptr) {
        // A different user must not keep the previous user's subscriptions. This runs before the
        // token is overwritten, because the counts are released under the old token. A first uid
        // on an empty record drops nothing.
        if (!textEmpty(c->uid) && std::strncmp(c->uid, uid, sizeof(c->uid)) != 0) {
            unsubscribeAll(c);
            droppedSubscriptions = true;
        }
        TEV_COPY_FIELD(c->uid, uid);
    }
    if (token != nullptr) {
        // Same user with a renewed token: the remote device list is moved to the new token before
        // the old text is lost. After a user change this is skipped.
        if (!droppedSubscriptions && !textEmpty(c->token) && std::strncmp(c->token, token, sizeof(c->token)) != 0) {
            TevWifiSDKChangeRemoteDeviceListToken(c->token, token);
        }
        TEV_COPY_FIELD(c->token, token);
    }
    if (clientVersion != nullptr) TEV_COPY_FIELD(c->clientVersion, clientVersion);
    if (daemonVersion != nullptr) TEV_COPY_FIELD(c->daemonVersion, daemonVersion);
}

void TevWifiSDKCloseClientConnection(clientNode_t* client) {
    if (client == nullptr || client->fd < 1) return;
    if (client->outLen > 0) TevWifiSDKFlushClientOutput(client);
    // The flush can itself close the connection on failure, so fd is tested again to avoid closing
    // it twice.
    if (client->fd < 1) return;
    TevLogSetClientSocket(client->fd, false);
    TEV_CLOSE(client->fd);
    client->fd = 0;
    client->keyVerified = 0;
    resetReader(client);
    dropOutput(client);
}

void TevWifiSDKDeleteClientNode(clientNode_t* client) {
    if (client == nullptr) return;
    freeClient(client);
}

// The two loops take the list head again each time, and they end because both free functions
// unlink the record first.
void deleteAllClientNode() {
    TevDaemonState& s = st();
    s.daemonSN = 0;
    TevWifiSDKDeleteAllThreadNodes();
    TevWifiSDKDeleteAllSNNodes();
    while (s.clientList != nullptr) freeClient(s.clientList);
    while (s.pendingClientList != nullptr) TevWifiSDKDropPendingClient(s.pendingClientList);
    TevWifiSDKDeleteAllSubDevices();
    deleteAllLocalDeviceNode();
    TevWifiSDKDeleteAllProductFiles();
    TevWifiSDKDeleteAllRemoteDeviceLists();
    TevWifiSDKClearDomainCache();
    // Last: freeing the tables above may still record events (closed sessions), and none
    // may outlive the stop.
    TevWifiSDKDeleteAllEvents();
}

int TevWifiSDKSubscribeDevice(int fd, const char* mac, const char* did) {
    if (fd < 1 || textEmpty(mac)) {
        TEV_LOG_ERROR("Invalid parameter, clientFd %d, mac %s", fd, mac ? mac : "(null)");
        return TEV_SDK_PARAM_INVALID;
    }
    clientNode_t* c = TevWifiSDKGetClientNodeByFd(fd);
    if (c == nullptr) return TEV_SDK_PARAM_INVALID;
    if (did == nullptr) did = "";
    for (subscribeInfoNode_t* n = c->subscribeList; n != nullptr; n = n->next) {
        // A held subscription with an empty did already covers every did of that mac. The reverse
        // does not hold: with "7" stored, a request with an empty did adds a second node.
        if (std::strncmp(n->mac, mac, sizeof(n->mac)) == 0 &&
            (n->did[0] == '\0' || std::strncmp(n->did, did, sizeof(n->did)) == 0)) {
            // Held already: the answer says the daemon holds it, so the record counts it
            // whatever the record went through meanwhile.
            TevWifiSDKRecountLocalSubscribers(n->mac);
            return TEV_SDK_SUCCESS;
        }
    }
    auto* node = static_cast<subscribeInfoNode_t*>(std::calloc(1, sizeof(subscribeInfoNode_t)));
    if (node == nullptr) {
        TEV_LOG_ERROR("malloc subscribeInfoNode_t failed errno %d: %s", errno, strerror(errno));
        return TEV_SDK_MEMORY_MALLOC_FAILED;
    }
    TEV_COPY_FIELD(node->mac, mac);
    TEV_COPY_FIELD(node->did, did);
    node->next = c->subscribeList;
    c->subscribeList = node;
    // Counted once per node added, and undone with -1 wherever a node is removed; a missed pair
    // would leave the device's count wrong.
    TevWifiSDKChangeSubscriberCounts(c->token, node->mac, node->did, 1);
    return TEV_SDK_SUCCESS;
}

int TevWifiSDKUnSubscribeDevice(int fd, const char* mac, const char* did) {
    if (fd < 1 || textEmpty(mac)) {
        TEV_LOG_ERROR("Invalid parameter, clientFd %d, mac %s", fd, mac ? mac : "(null)");
        return TEV_SDK_PARAM_INVALID;
    }
    clientNode_t* c = TevWifiSDKGetClientNodeByFd(fd);
    if (c == nullptr) return TEV_SDK_PARAM_INVALID;
    if (did == nullptr) did = "";
    // Removes the first match only, starting from the newest. Counts are changed while n is still
    // allocated, because its mac and did are passed on.
    for (subscribeInfoNode_t** link = &c->subscribeList; *link != nullptr; link = &(*link)->next) {
        subscribeInfoNode_t* n = *link;
        if (std::strncmp(n->mac, mac, sizeof(n->mac)) == 0 &&
            (n->did[0] == '\0' || std::strncmp(n->did, did, sizeof(n->did)) == 0)) {
            *link = n->next;
            TevWifiSDKChangeSubscriberCounts(c->token, n->mac, n->did, -1);
            std::free(n);
            return TEV_SDK_SUCCESS;
        }
    }
    return TEV_SDK_DEVICE_NOT_SUBSCRIBED;
}

void TevWifiSDKUnSubscribeAllDevices(int fd) { unsubscribeAll(TevWifiSDKGetClientNodeByFd(fd)); }

namespace {
void unsubscribeAll(clientNode_t* c) {
    if (c == nullptr) return;
    int fd = c->fd;
    subscribeInfoNode_t* n = c->subscribeList;
    // The list is detached first, so a lookup made during the loop already finds the client
    // without subscriptions.
    c->subscribeList = nullptr;
    while (n != nullptr) {
        subscribeInfoNode_t* next = n->next;
        TevWifiSDKChangeSubscriberCounts(c->token, n->mac, n->did, -1);
        // With the connection closed or not authorized this sends nothing, and the counts are
        // still released.
        notifyDeviceSubscribeChangedToClient(fd, n->mac, n->did, false);
        std::free(n);
        n = next;
    }
}
}  // namespace

bool TevWifiSDKIsClientSubscribedDevice(int fd, const char* mac, const char* did) {
    clientNode_t* c = TevWifiSDKGetClientNodeByFd(fd);
    if (c == nullptr || textEmpty(mac)) return false;
    for (subscribeInfoNode_t* n = c->subscribeList; n != nullptr; n = n->next) {
        if (subscriptionMatches(n, mac, did)) return true;
    }
    return false;
}

void notifyDeviceSubscribeChangedToClient(int fd, const char* mac, const char* did, bool subscribed) {
    clientNode_t* c = TevWifiSDKGetClientNodeByFd(fd);
    if (!TevWifiSDKIsClientAuthorized(c)) return;
    cJSON* obj = cJSON_CreateObject();
    if (obj == nullptr) {
        TEV_LOG_ERROR("cJSON_CreateObject failed");
        return;
    }
    cJSON_AddItemToObject(obj, "cmd", cJSON_CreateNumber(2005));
    cJSON_AddItemToObject(obj, "mac", cJSON_CreateString(mac ? mac : ""));
    cJSON_AddItemToObject(obj, "did", cJSON_CreateString(did ? did : ""));
    // Items added to obj belong to it, so the single delete below frees them, whether or not the
    // write succeeded.
    cJSON_AddItemToObject(obj, "subScribed", subscribed ? cJSON_CreateTrue() : cJSON_CreateFalse());
    TevWifiSDKWriteToClient(c, obj);
    cJSON_Delete(obj);
}
