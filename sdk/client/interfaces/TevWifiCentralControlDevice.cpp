/*
 * Keeps a gateway's sub-devices in step with the daemon and reports results to the delegate. An
 * incoming event takes one of four ways: a request's result, a known sub-device's event, a new
 * list, or an event of the gateway itself. Requests only send a message; their outcome comes back
 * later as an event, or at once when they can't be sent. Either way it goes through
 * onDidGetSubDevices to the main queue. listMu_ guards both the list and the dropped ids, and is
 * not held while events are applied to a sub-device or the delegate is called.
 */
#include "interfaces/TevWifiCentralControlDevice.h"

#include <algorithm>

#include "communication/TevTCP.h"
#include "dispatch/dispatch.h"

namespace td = tev::dispatch;

namespace {

const tev::Value kUnavailable = {{"netStatus", "unavailable"}};

// Dropped ids remembered per gateway: far more than a gateway fronts.
constexpr std::size_t kMaxDroppedSubDids = 256;

}  // namespace

TevWifiSubDeviceList TevWifiCentralControlDevice::subDeviceList() const {
    std::lock_guard<std::mutex> lk(listMu_);
    return subDeviceList_;
}

std::shared_ptr<TevWifiCentralControlDeviceDelegate> TevWifiCentralControlDevice::delegate() const {
    return std::dynamic_pointer_cast<TevWifiCentralControlDeviceDelegate>(TevWifiDevice::delegate());
}

// Returns a shared reference, so the sub-device stays alive for the caller even if the list is
// replaced once the lock is gone.
TevWifiSubDeviceRef TevWifiCentralControlDevice::findSubDevice(const std::string& subDid) const {
    std::lock_guard<std::mutex> lk(listMu_);
    for (const auto& s : subDeviceList_) {
        if (s->subDid() == subDid) return s;
    }
    return nullptr;
}

bool TevWifiCentralControlDevice::wasDropped(const std::string& subDid) const {
    std::lock_guard<std::mutex> lk(listMu_);
    return std::find(droppedSubDids_.begin(), droppedSubDids_.end(), subDid) != droppedSubDids_.end();
}

void TevWifiCentralControlDevice::applyEvents(const tev::Value& event) {
    long errorCode = static_cast<long>(tevGetIntegerFromDict(event, "errorCode", 0));
    // Answers to 1019, 1021 and 1023 report only their result, also when they name a sub-device.
    if (tevGetBoolFromDict(event, "isCentralControl", false)) {
        onDidGetSubDevices(errorCode);
        return;
    }
    if (tevDictHas(event, "subdevice", &tev::Value::is_object)) {
        const std::string subDid = tevGetStringFromDict(event["subdevice"], "subdid");
        if (auto sub = findSubDevice(subDid)) {
            sub->applyEvents(event);
            return;
        }
        // The daemon puts a newer list in the place of one still waiting, so a sub-device's
        // report may come after the list that dropped it: it is still not the gateway's.
        if (tevGetIntegerFromDict(event, "isStatusReport", 0) == 1 && wasDropped(subDid)) {
            TEV_CLIENT_LOG_DEBUG("report of sub-device %s, no longer listed by %s, dropped", subDid.c_str(),
                                 macAddress().c_str());
            return;
        }
    }
    if (tevDictHas(event, "subdevices", &tev::Value::is_array)) {
        // The list is replaced before the callback is posted, because the posted block reads the
        // list when it runs.
        updateSubDevices(event["subdevices"]);
        onDidGetSubDevices(errorCode);
        return;
    }
    applyDeviceEvents(event);
}

// Events arrive on one lane, so only readers race with this; they see the old list or the new.
void TevWifiCentralControlDevice::updateSubDevices(const tev::Value& entries) {
    // Copies the pointers, not the sub-devices: one that is listed again stays the same object for
    // whoever already holds it. Each is first marked unavailable, and its entry then has to bring
    // it back.
    TevWifiSubDeviceList building = subDeviceList();
    for (const auto& s : building) s->applyEvents(kUnavailable);
    for (const auto& entry : entries) {
        std::string subDid = tevGetStringFromDict(entry, "subdid");
        TevWifiSubDeviceRef found;
        // The search also covers sub-devices added earlier in this loop, so a repeated id updates
        // the object just made instead of adding a second.
        for (const auto& s : building) {
            if (s->subDid() == subDid) {
                found = s;
                break;
            }
        }
        if (found) {
            found->applyEvents(entry);
            continue;
        }
        // The gateway's own mac and did replace whatever the entry carries. An entry that is not
        // an object becomes one holding just these two, and nothing is added when initWithDict
        // returns null.
        tev::Value copy = entry.is_object() ? entry : tev::Value::object();
        copy["mac"] = macAddress();
        copy["did"] = did();
        if (auto sub = TevWifiSubDevice::initWithDict(copy)) building.push_back(std::move(sub));
    }
    TevWifiSubDeviceList kept;
    std::vector<std::string> dropped;
    for (auto& s : building) {
        // Whatever still reads unavailable leaves the list, whether no entry named it or its entry
        // gave it no other status.
        if (s->netStatus() != TevDeviceUnavailable) kept.push_back(std::move(s));
        else dropped.push_back(s->subDid());
    }
    // The list and the dropped ids change under one lock, so they always match for a reader. The
    // dropped sub-devices are still owned by building, which outlives this lock, so their release
    // here does not destroy them while it is held.
    std::lock_guard<std::mutex> lk(listMu_);
    auto& ids = droppedSubDids_;
    // An id that is listed again must be forgotten here, or it would still count as dropped.
    for (const auto& s : kept) ids.erase(std::remove(ids.begin(), ids.end(), s->subDid()), ids.end());
    for (auto& id : dropped) {
        // Removing the id before appending it avoids duplicates and moves it to the end, which
        // keeps the order by latest drop.
        ids.erase(std::remove(ids.begin(), ids.end(), id), ids.end());
        ids.push_back(std::move(id));
    }
    // Trims from the front, the oldest drops: with 258 ids the first two go.
    if (ids.size() > kMaxDroppedSubDids) ids.erase(ids.begin(), ids.end() - kMaxDroppedSubDids);
    subDeviceList_ = std::move(kept);
}

void TevWifiCentralControlDevice::sendGatewayRequest(long cmd, const std::optional<std::string>& subDid) {
    if (!TevTCP::isInited()) {
        onDidGetSubDevices(TEV_SDK_CLIENT_NOT_AUTHEN);
        return;
    }
    tev::Value m = {{"cmd", cmd}, {"sn", 0}, {"mac", macAddress()}, {"did", did()}};
    if (subDid) m["subdid"] = *subDid;
    TevTCP::send(m);
}

void TevWifiCentralControlDevice::getSubDevices() {
    TEV_CLIENT_LOG_TRACE("getSubDevices start => %s", description().c_str());
    sendGatewayRequest(1019, std::nullopt);
}

void TevWifiCentralControlDevice::addSubDevice() {
    TEV_CLIENT_LOG_TRACE("addSubDevice start => %s", description().c_str());
    sendGatewayRequest(1021, std::nullopt);
}

void TevWifiCentralControlDevice::deleteSubDevice(const std::optional<std::string>& subDid) {
    TEV_CLIENT_LOG_TRACE("deleteSubDevice start => %s, subDid: %s", description().c_str(),
                         subDid.value_or("(null)").c_str());
    // Checked here as well as in sendGatewayRequest so that a client that is not ready gets that
    // error first, even when the id is also missing.
    if (!TevTCP::isInited()) {
        onDidGetSubDevices(TEV_SDK_CLIENT_NOT_AUTHEN);
        return;
    }
    // Without this a missing id would send 1023 with no subdid at all.
    if (!subDid || subDid->empty()) {
        onDidGetSubDevices(TEV_SDK_PARAM_INVALID);
        return;
    }
    sendGatewayRequest(1023, subDid);
}

void TevWifiCentralControlDevice::onDidGetSubDevices(long result) {
    // Needs the gateway to be owned by a shared_ptr. The reference keeps it alive until the queued
    // block has run.
    auto self = std::static_pointer_cast<TevWifiCentralControlDevice>(shared_from_this());
    TevError error = tevErrorWithCode(result, className());
    int legacy = tevTransErrorCodeToOldErrorCode(result);
    td::mainQueue()->async([self, error = std::move(error), legacy, payer = tev::log::currentPayer()] {
        tev::log::ChargeTo charge(payer);
        // Looked up when the block runs, so a delegate set meanwhile gets the result, and one
        // already gone gets none. Holding d keeps it alive through both calls.
        auto d = self->delegate();
        if (!d) return;
        TEV_CLIENT_LOG_TRACE("Callback begin => delegate: %p", static_cast<void*>(d.get()));
        // The list as it is when the block runs: an answer reports what is held then.
        TevWifiSubDeviceList list = self->subDeviceList();
        d->didDiscovered(self, error, list);
        d->legacyDidDiscovered(self, list, legacy);
        TEV_CLIENT_LOG_TRACE("Callback end");
    });
}
