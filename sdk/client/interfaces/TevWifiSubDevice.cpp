/*
 * Builds gateway-side child devices from entries, keeps their product texts current as events
 * arrive, and stamps their id on outgoing messages, with the three own texts guarded by a mutex of
 * this class.
 */
#include "interfaces/TevWifiSubDevice.h"

#include <cstdio>

TevWifiSubDeviceRef TevWifiSubDevice::initWithDict(const tev::Value& entry) {
    if (tevGetStringFromDict(entry, "mac").empty()) {
        TEV_CLIENT_LOG_ERROR("sub-device entry without mac: %s", tevLogDump(entry).c_str());
        return nullptr;
    }
    // The constructor is protected, which std::make_shared cannot reach, hence the plain new.
    TevWifiSubDeviceRef sub(new TevWifiSubDevice());
    sub->initFields(entry);
    std::lock_guard<std::mutex> lk(sub->mu_);
    sub->subDid_ = tevGetStringFromDict(entry, "subdid");
    sub->subProductKey_ = tevGetStringFromDict(entry, "subProductKey");
    sub->subProductName_ = tevGetStringFromDict(entry, "subProductName");
    return sub;
}

std::string TevWifiSubDevice::description() const {
    char addr[32], del[32];
    std::snprintf(addr, sizeof addr, "%p", static_cast<const void*>(this));
    std::snprintf(del, sizeof del, "%p", static_cast<const void*>(delegate().get()));
    // Each getter locks for itself, so the text may mix values from before and after a concurrent
    // event.
    return std::string("<") + className() + ": " + addr + ", mac: " + macAddress() + ", did: " + did() +
           ", subDid: " + subDid() + ", subProductKey: " + subProductKey() + ", subProductName: " +
           subProductName() + ", delegate: " + del + ">";
}

void TevWifiSubDevice::applyEvents(const tev::Value& event) {
    {
        // The lock ends before the base class handles the event: the mutex is not recursive, and
        // code reached from there may call the getters. The sub-device id is not touched here; it
        // is set once at creation.
        std::lock_guard<std::mutex> lk(mu_);
        subProductKey_ = tevGetStringFromDict(event, "subProductKey", subProductKey_);
        subProductName_ = tevGetStringFromDict(event, "subProductName", subProductName_);
    }
    applyDeviceEvents(event);
}

std::string TevWifiSubDevice::subDid() const {
    std::lock_guard<std::mutex> lk(mu_);
    return subDid_;
}

std::string TevWifiSubDevice::subProductKey() const {
    std::lock_guard<std::mutex> lk(mu_);
    return subProductKey_;
}

std::string TevWifiSubDevice::subProductName() const {
    std::lock_guard<std::mutex> lk(mu_);
    return subProductName_;
}

void TevWifiSubDevice::mergeMessageWithSubDevice(tev::Value& message) const { message["subdid"] = subDid(); }
