#pragma once
// A local device group: a named set of sub-devices of one product, owned by one user and
// kept only on this phone by TevGroupManager. Member changes are written to the owner's
// group file at once and reported through the group's own delegate on the main queue.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "TevValue.h"
#include "plugins/TevWifiError.h"

class TevWifiGroup;
class TevGroupManager;
using TevWifiGroupRef = std::shared_ptr<TevWifiGroup>;

class TevWifiGroupDelegate {
public:
    virtual ~TevWifiGroupDelegate() = default;
    // Both optional; the newer form is called first. `deviceList`: [{"did", "sdid"}].
    virtual void didGetDevices(const TevWifiGroupRef& group, const TevError& error, const tev::Value& deviceList) {
        (void)group, (void)error, (void)deviceList;
    }
    virtual void legacyDidGetDevices(const TevWifiGroupRef& group, const tev::Value& deviceList, int result) {
        (void)group, (void)deviceList, (void)result;
    }
};

class TevWifiGroup : public std::enable_shared_from_this<TevWifiGroup> {
public:
    // From a record {"gid", "productKey", "uid", "groupName", "devices"}; nothing when the
    // gid is negative or the product key empty.
    static TevWifiGroupRef initWithGroup(const tev::Value& record, std::weak_ptr<TevGroupManager> manager = {});

    std::string description() const;
    // "groupName" (empty when absent) and, when "devices" is an array, the members without repeats.
    void setParameters(const tev::Value& record);
    // Name and members as a record read from the group file gives them (no "devices": none).
    void assign(const tev::Value& record);
    // The member {"did", "sdid"} equal to both, or nothing.
    std::optional<tev::Value> getDeviceFromDevices(const std::string& did, const std::string& subDid) const;

    const std::string& gid() const { return gid_; }
    std::string groupName() const;
    const std::string& groupType() const { return groupType_; }
    const std::string& productKey() const { return groupType_; }
    const std::string& uid() const { return uid_; }
    // Copy of the members, taken under the group mutex.
    tev::Value members() const;
    void setMembers(tev::Value members);

    // Each reports once through onDidGetDevices.
    void getDevices();
    void addDevice(const std::string& did, const std::string& subDid);
    void removeDevice(const std::string& did, const std::string& subDid);

    void setDelegate(std::weak_ptr<TevWifiGroupDelegate> delegate);
    std::shared_ptr<TevWifiGroupDelegate> delegate() const;

    void onDidGetDevices(long code);

    // The one mutex of every group's member list (taken after the manager's).
    static std::mutex& membersMutex();

private:
    TevWifiGroup() = default;
    std::string gid_;
    std::string groupName_;
    std::string groupType_;
    std::string uid_;
    tev::Value members_ = tev::Value::array();
    std::weak_ptr<TevGroupManager> manager_;
    mutable std::mutex delegateMu_;
    std::weak_ptr<TevWifiGroupDelegate> delegate_;
};

using TevWifiGroupList = std::vector<TevWifiGroupRef>;
