/*
 * Keeps a named list of sub-devices in memory and has the group manager save each change to it.
 * addDevice and removeDevice check the request, keep a copy of the old list, change the list, then
 * save, and put the copy back when saving fails. Every outcome ends in onDidGetDevices, which
 * reports the code and the current list to the delegate on the main queue. The name and list are
 * guarded by one mutex common to all groups, the delegate by its own.
 */
#include "interfaces/TevWifiGroup.h"

#include <cctype>
#include <cstdio>

#include "dispatch/dispatch.h"
#include "interfaces/TevWifiSDK.h"
#include "plugins/TevGroupManager.h"
#include "plugins/TevSDKClientLog.h"
#include "tool/TevWifiErrorCode.h"

namespace td = tev::dispatch;

namespace {

std::string text(const tev::Value& record, const char* key) {
    auto it = record.find(key);
    return (it != record.end() && it->is_string()) ? it->get<std::string>() : std::string();
}

// The integer at the start of the text, like the C library reads it (0 without digits).
long long leadingInteger(const std::string& s) {
    // Reads " -7" as -7, "12ab" as 12 and "ab" as 0.
    std::size_t i = 0;
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    long long v = 0;
    for (; i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])); ++i) {
        // Up to this limit, 922337203685477579, v * 10 + 9 still fits in 64 bits. Beyond it
        // reading stops and the digits so far are the result.
        if (v > (INT64_MAX - 9) / 10) break;  // saturate rather than overflow
        v = v * 10 + (s[i] - '0');
    }
    return negative ? -v : v;
}

}  // namespace

// One non-recursive mutex serves every group. Code holding it must not call groupName(),
// members(), setMembers() or getDeviceFromDevices(), on this or another group, or it deadlocks.
std::mutex& TevWifiGroup::membersMutex() {
    static std::mutex mu;
    return mu;
}

TevWifiGroupRef TevWifiGroup::initWithGroup(const tev::Value& record, std::weak_ptr<TevGroupManager> manager) {
    if (!record.is_object()) return nullptr;
    TevWifiGroupRef g(new TevWifiGroup());
    g->gid_ = text(record, "gid");
    g->groupType_ = text(record, "productKey");
    g->uid_ = text(record, "uid");
    // An empty or non-numeric "gid" reads as 0 and is accepted; only a negative one is refused.
    // The product key is required because addDevice compares sub-devices with it.
    if (leadingInteger(g->gid_) < 0 || g->groupType_.empty()) return nullptr;
    g->manager_ = std::move(manager);
    g->setParameters(record);
    return g;
}

std::string TevWifiGroup::description() const {
    char addr[32];
    std::snprintf(addr, sizeof addr, "%p", static_cast<const void*>(this));
    auto d = delegate();
    char del[32];
    std::snprintf(del, sizeof del, "%p", static_cast<const void*>(d.get()));
    // groupName() and members() each take the lock in turn, so the name and list printed may come
    // from different moments.
    return std::string("<TevWifiGroup ") + addr + ", gid: " + gid_ + ", name: " + groupName() +
           ", type: " + groupType_ + ", devices: " + tevLogDump(members()) + ", delegate: " + del + ">";
}

// A record without a "devices" array keeps the present members, unlike assign, which empties them.
// In both, a missing "groupName" clears the name.
void TevWifiGroup::setParameters(const tev::Value& record) {
    std::lock_guard<std::mutex> lk(membersMutex());
    groupName_ = text(record, "groupName");
    auto it = record.find("devices");
    if (it != record.end() && it->is_array()) members_ = tevUniqueDictionaries(*it);
}

void TevWifiGroup::assign(const tev::Value& record) {
    std::lock_guard<std::mutex> lk(membersMutex());
    groupName_ = text(record, "groupName");
    auto it = record.find("devices");
    members_ = (it != record.end() && it->is_array()) ? tevUniqueDictionaries(*it) : tev::Value::array();
}

std::string TevWifiGroup::groupName() const {
    std::lock_guard<std::mutex> lk(membersMutex());
    return groupName_;
}

tev::Value TevWifiGroup::members() const {
    std::lock_guard<std::mutex> lk(membersMutex());
    return members_;
}

void TevWifiGroup::setMembers(tev::Value members) {
    std::lock_guard<std::mutex> lk(membersMutex());
    members_ = std::move(members);
}

// Returns a copy made under the lock, so the caller can use it after the list changes. Both ids
// must match, and an empty one matches nothing.
std::optional<tev::Value> TevWifiGroup::getDeviceFromDevices(const std::string& did, const std::string& subDid) const {
    if (did.empty() || subDid.empty()) return std::nullopt;
    std::lock_guard<std::mutex> lk(membersMutex());
    for (const auto& m : members_)
        if (m.is_object() && text(m, "did") == did && text(m, "sdid") == subDid) return m;
    return std::nullopt;
}

void TevWifiGroup::getDevices() {
    TEV_CLIENT_LOG_TRACE("start => %s", description().c_str());
    // No request is sent: the list in memory is the answer, so this reports success.
    onDidGetDevices(0);
}

void TevWifiGroup::addDevice(const std::string& did, const std::string& subDid) {
    TEV_CLIENT_LOG_TRACE("start => did: %s, sdid: %s", did.c_str(), subDid.c_str());
    auto manager = manager_.lock();
    auto subKey = manager ? manager->subProductKey(subDid, did) : std::nullopt;
    // A group takes only sub-devices whose product key equals its type. An expired manager leaves
    // subKey empty and returns here, so manager is not null below.
    if (!subKey || did.empty() || *subKey != groupType_) {
        onDidGetDevices(TEV_SDK_GROUP_FAILED_ADD_DEVICE);
        return;
    }
    // A group the store no longer lists takes no change (its file no longer follows it).
    if (!manager->holds(shared_from_this())) {
        onDidGetDevices(TEV_SDK_GROUP_FAILED_ADD_DEVICE);
        return;
    }
    // Adding a present member counts as success, with no second entry and no save.
    if (getDeviceFromDevices(did, subDid)) {
        onDidGetDevices(0);
        return;
    }
    tev::Value before;
    {
        // The lock covers only the copy and the change. It is released before save, which is
        // handed this group and could not read its members while the lock was held.
        std::lock_guard<std::mutex> lk(membersMutex());
        before = members_;
        members_.push_back({{"did", did}, {"sdid", subDid}});
    }
    if (!manager->save(shared_from_this())) {
        setMembers(std::move(before));  // the file still holds the old members
        onDidGetDevices(TEV_SDK_GROUP_FAILED_ADD_DEVICE);
        return;
    }
    onDidGetDevices(0);
}

void TevWifiGroup::removeDevice(const std::string& did, const std::string& subDid) {
    TEV_CLIENT_LOG_TRACE("start => did: %s, sdid: %s", did.c_str(), subDid.c_str());
    auto member = getDeviceFromDevices(did, subDid);
    // Checked before the manager, so an unknown member reports an invalid parameter even when the
    // manager is gone.
    if (!member) {
        onDidGetDevices(TEV_SDK_PARAM_INVALID);
        return;
    }
    auto manager = manager_.lock();
    if (!manager || !manager->holds(shared_from_this())) {
        onDidGetDevices(TEV_SDK_GROUP_FAILED_DELETE_DEVICE);
        return;
    }
    tev::Value before;
    {
        std::lock_guard<std::mutex> lk(membersMutex());
        before = members_;
        tev::Value kept = tev::Value::array();
        // Compares whole records, so every entry equal to the one found is dropped, while one with
        // the same ids but other fields stays.
        for (const auto& m : members_)
            if (m != *member) kept.push_back(m);
        members_ = std::move(kept);
    }
    if (!manager->save(shared_from_this())) {
        setMembers(std::move(before));
        onDidGetDevices(TEV_SDK_GROUP_FAILED_DELETE_DEVICE);
        return;
    }
    onDidGetDevices(0);
}

void TevWifiGroup::setDelegate(std::weak_ptr<TevWifiGroupDelegate> delegate) {
    std::lock_guard<std::mutex> lk(delegateMu_);
    delegate_ = std::move(delegate);
}

std::shared_ptr<TevWifiGroupDelegate> TevWifiGroup::delegate() const {
    std::lock_guard<std::mutex> lk(delegateMu_);
    // The caller gets a strong reference, or null once the delegate is gone, and the lock is
    // released before any callback runs.
    return delegate_.lock();
}

void TevWifiGroup::onDidGetDevices(long code) {
    // The list is copied now, so the delegate sees the members as they were at this result even if
    // they change before the block runs.
    tev::Value list = members();
    TevWifiGroupRef self = shared_from_this();
    // Capturing self keeps the group alive until the block has run. The delegate is looked up
    // inside the block, so one replaced or destroyed meanwhile is not called.
    td::mainQueue()->async([self, code, list] {
        auto d = self->delegate();
        if (!d) return;
        TEV_CLIENT_LOG_TRACE("Callback begin => delegate: %p", static_cast<void*>(d.get()));
        d->didGetDevices(self, tevErrorWithCode(code, "TevWifiGroup"), list);
        // The older callback comes second and gets the code translated to the older numbering,
        // where the newer one gets an error object.
        d->legacyDidGetDevices(self, list, tevTransErrorCodeToOldErrorCode(code));
        TEV_CLIENT_LOG_TRACE("Callback end");
    });
}
