// Daemon events and push 2008. Delivery of "device" and "m2m" events needs the local device
// table and the cloud lists; until those exist such events reach nobody.
#include "process/processEvent.h"

#include <cjson/cJSON.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "clock/clock.h"
#include "coreData/clientNode.h"
#include "tool/TevSDKLog.h"

namespace {

// Seconds between two pushes of the same event while it stays in the list. An event reported at
// 100 is next due at 160; at 159 the difference of 59 is still too short.
constexpr std::time_t kReportInterval = 60;

// Returns a reference to the list head in the daemon state, so assigning to it, or taking its
// address as the delete loops do, changes the shared list itself.
eventNode_t*& eventList() { return TevWifiSDKGetDaemonState().eventList; }

// The source is compared over one character less than its field, the most a terminated copy can
// hold. A longer source therefore still finds the node that keeps its shortened copy.
bool sameEvent(const eventNode_t* e, const char* type, const char* source, int eventID) {
    return e->eventID == eventID && std::strncmp(e->eventType, type, sizeof(e->eventType)) == 0 &&
           std::strncmp(e->eventSource, source, sizeof(e->eventSource) - 1) == 0;
}

// Type, source and ID together identify a node. A repeat renews the creation time, which puts off
// the expiry, but leaves lastReportTime alone, so a failure that recurs every second is not pushed
// any sooner.
void insertEvent(const char* type, const char* source, int eventID) {
    if (eventNode_t* e = TevWifiSDKGetEventNode(type, source, eventID)) {
        e->createTime = tev::clock::nowSeconds();
        return;
    }
    auto* e = static_cast<eventNode_t*>(std::calloc(1, sizeof(eventNode_t)));
    if (e == nullptr) {
        TEV_LOG_ERROR("malloc eventNode_t failed errno %d: %s", errno, strerror(errno));
        return;
    }
    e->eventID = eventID;
    TEV_COPY_FIELD(e->eventType, type);
    TEV_COPY_FIELD(e->eventSource, source);
    // A device or m2m occurrence is reported once and expires in the same pass.
    e->createTime = std::strcmp(type, "daemon") == 0 ? tev::clock::nowSeconds() : 0;
    // Zero stands for "never reported" and makes the event due at the next
    // TevWifiSDKAutoReportEvent.
    e->lastReportTime = 0;
    e->next = eventList();
    eventList() = e;
}

// A null eventID removes all IDs of the type and source. link points at the pointer leading to the
// current node, so the head needs no special case, and after a removal link stays put because it
// already leads to the next node.
void deleteWhere(const char* type, const char* source, const int* eventID) {
    for (eventNode_t** link = &eventList(); *link != nullptr;) {
        eventNode_t* e = *link;
        bool match = std::strncmp(e->eventType, type, sizeof(e->eventType)) == 0 &&
                     std::strncmp(e->eventSource, source, sizeof(e->eventSource) - 1) == 0 &&
                     (eventID == nullptr || e->eventID == *eventID);
        if (match) {
            *link = e->next;
            std::free(e);
        } else {
            link = &e->next;
        }
    }
}

void deliver(const eventNode_t* e, const char* text) {
    for (clientNode_t* c = TevWifiSDKGetClientList(); c != nullptr; c = c->next) {
        if (!TevWifiSDKIsClientAuthorized(c)) {
            TEV_LOG_DEBUG("client %d does not complete the handshake", c->fd);
            continue;
        }
        bool wanted = false;
        if (std::strcmp(e->eventType, "daemon") == 0) {
            wanted = true;
        } else if (std::strcmp(e->eventType, "token") == 0) {
            // A token event goes to the clients signed in with that token. A type without a branch
            // here leaves wanted false and is written to nobody.
            wanted = std::strncmp(c->token, e->eventSource, sizeof(c->token)) == 0;
        }
        if (!wanted) continue;
        int fd = c->fd;
        if (TevWifiSDKWriteTextToClient(c, text, std::strlen(text)) == 0) {
            TEV_LOG_DEBUG("write to clientFd %d success, jsonStr: %s", fd, text);
        } else {
            TEV_LOG_ERROR("write to clientFd %d failed, jsonStr: %s", fd, text);
        }
    }
}

}  // namespace

void TevWifiSDKInsertEventOfDaemon(int eventID) { insertEvent("daemon", "", eventID); }

void TevWifiSDKInsertEventOfDevice(const char* macAndDid, int eventID) {
    if (macAndDid == nullptr || macAndDid[0] == '\0') {
        TEV_LOG_ERROR("Invalid parameter, macAndDid %s", macAndDid ? macAndDid : "(null)");
        return;
    }
    insertEvent("device", macAndDid, eventID);
}

void TevWifiSDKInsertEventOfM2M(const char* host, int eventID) {
    if (host == nullptr || host[0] == '\0') {
        TEV_LOG_ERROR("Invalid parameter, domain %s", host ? host : "(null)");
        return;
    }
    insertEvent("m2m", host, eventID);
}

eventNode_t* TevWifiSDKGetEventNode(const char* type, const char* source, int eventID) {
    if (type == nullptr || source == nullptr) return nullptr;
    for (eventNode_t* e = eventList(); e != nullptr; e = e->next) {
        if (sameEvent(e, type, source, eventID)) return e;
    }
    return nullptr;
}

void TevWifiSDKDeleteEventOfDaemon(int eventID) { deleteWhere("daemon", "", &eventID); }

void TevWifiSDKDeleteEventByTypeAndSource(const char* type, const char* source) {
    if (type == nullptr || source == nullptr) return;
    deleteWhere(type, source, nullptr);
}

void TevWifiSDKDeleteEventOfDevice(const char* macAndDid) { TevWifiSDKDeleteEventByTypeAndSource("device", macAndDid); }
void TevWifiSDKDeleteEventOfM2M(const char* host) { TevWifiSDKDeleteEventByTypeAndSource("m2m", host); }
void TevWifiSDKDeleteEventOfToken(const char* token) { TevWifiSDKDeleteEventByTypeAndSource("token", token); }

// Must run before TevWifiSDKDeleteTimeoutEvents in a pass: a new device or m2m event has creation
// time 0 and would otherwise be removed before its report.
void TevWifiSDKAutoReportEvent() {
    std::time_t now = tev::clock::nowSeconds();
    for (eventNode_t* e = eventList(); e != nullptr; e = e->next) {
        if (e->lastReportTime != 0 && now - e->lastReportTime < kReportInterval) continue;
        cJSON* obj = cJSON_CreateObject();
        if (obj == nullptr) {
            TEV_LOG_ERROR("cJSON_CreateObject failed");
            e->lastReportTime = now;
            continue;
        }
        cJSON_AddItemToObject(obj, "cmd", cJSON_CreateNumber(2008));
        cJSON_AddItemToObject(obj, "eventType", cJSON_CreateString(e->eventType));
        cJSON_AddItemToObject(obj, "eventSource", cJSON_CreateString(e->eventSource));
        cJSON_AddItemToObject(obj, "eventID", cJSON_CreateNumber(e->eventID));
        char* text = cJSON_PrintUnformatted(obj);
        cJSON_Delete(obj);
        if (text != nullptr) {
            deliver(e, text);
            cJSON_free(text);
        } else {
            TEV_LOG_ERROR("cJSON_PrintUnformatted failed");
        }
        // Set even when no client took the push or the text could not be printed, so the next
        // attempt waits for the full interval.
        e->lastReportTime = now;
    }
}

void TevWifiSDKDeleteTimeoutEvents(int seconds) {
    std::time_t now = tev::clock::nowSeconds();
    for (eventNode_t** link = &eventList(); *link != nullptr;) {
        eventNode_t* e = *link;
        // Age counts from the last occurrence, not from the last report. With a limit of 60, an
        // event created at 100 goes at 160; creation time 0 gives an age equal to the clock
        // itself.
        if (now - e->createTime >= seconds) {
            *link = e->next;
            std::free(e);
        } else {
            link = &e->next;
        }
    }
}

void TevWifiSDKDeleteAllEvents() {
    // The list is detached before its nodes are freed, so the shared head does not point at freed
    // memory; next is read before each free for the same reason.
    eventNode_t* e = eventList();
    eventList() = nullptr;
    while (e != nullptr) {
        eventNode_t* next = e->next;
        std::free(e);
        e = next;
    }
}
