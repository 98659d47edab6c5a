#include "interfaces/TevWifiCentralControlDevice.h"

#include "communication/TevTCP.h"
#include "dispatch/dispatch.h"

namespace td = tev::dispatch;

namespace {

const tev::Value kUnavailable = {{"netStatus", "unavailable"}};

}  // namespace

TevWifiSubDeviceList TevWifiCentralControlDevice::subDeviceList() const {
    std::lock_guard<std::mutex> lk(listMu_);
    return subDeviceList_;
}

std::shared_ptr<TevWifiCentralControlDeviceDelegate> TevWifiCentralControlDevice::delegate() const {
    return std::dynamic_pointer_cast<TevWifiCentralControlDeviceDelegate>(TevWifiDevice::delegate());
}

TevWifiSubDeviceRef TevWifiCentralControlDevice::findSubDevice(const std::string& subDid) const {
    std::lock_guard<std::mutex> lk(listMu_);
    for (const auto& s : subDeviceList_) {
        if (s->subDid() == subDid) return s;
    }
    return nullptr;
}

void TevWifiCentralControlDevice::applyEvents(const tev::Value& event) {
    long errorCode = static_cast<long>(tevGetIntegerFromDict(event, "errorCode", 0));
    // Answers to 1019, 1021 and 1023 report only their result, also when they name a sub-device.
    if (tevGetBoolFromDict(event, "isCentralControl", false)) {
        onDidGetSubDevices(errorCode);
        return;
    }
    if (tevDictHas(event, "subdevice", &tev::Value::is_object)) {
        if (auto sub = findSubDevice(tevGetStringFromDict(event["subdevice"], "subdid"))) {
            sub->applyEvents(event);
            return;
        }
    }
    if (tevDictHas(event, "subdevices", &tev::Value::is_array)) {
        updateSubDevices(event["subdevices"]);
        onDidGetSubDevices(errorCode);
        return;
    }
    applyDeviceEvents(event);
}

// Events arrive on one lane, so only readers race with this; they see the old list or the new.
void TevWifiCentralControlDevice::updateSubDevices(const tev::Value& entries) {
    TevWifiSubDeviceList building = subDeviceList();
    for (const auto& s : building) s->applyEvents(kUnavailable);
    for (const auto& entry : entries) {
        std::string subDid = tevGetStringFromDict(entry, "subdid");
        TevWifiSubDeviceRef found;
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
        tev::Value copy = entry.is_object() ? entry : tev::Value::object();
        copy["mac"] = macAddress();
        copy["did"] = did();
        if (auto sub = TevWifiSubDevice::initWithDict(copy)) building.push_back(std::move(sub));
    }
    TevWifiSubDeviceList kept;
    for (auto& s : building) {
        if (s->netStatus() != TevDeviceUnavailable) kept.push_back(std::move(s));
    }
    std::lock_guard<std::mutex> lk(listMu_);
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
    if (!TevTCP::isInited()) {
        onDidGetSubDevices(TEV_SDK_CLIENT_NOT_AUTHEN);
        return;
    }
    if (!subDid || subDid->empty()) {
        onDidGetSubDevices(TEV_SDK_PARAM_INVALID);
        return;
    }
    sendGatewayRequest(1023, subDid);
}

void TevWifiCentralControlDevice::onDidGetSubDevices(long result) {
    auto self = std::static_pointer_cast<TevWifiCentralControlDevice>(shared_from_this());
    TevError error = tevErrorWithCode(result, className());
    int legacy = tevTransErrorCodeToOldErrorCode(result);
    td::mainQueue()->async([self, error = std::move(error), legacy] {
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
