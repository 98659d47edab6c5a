#pragma once
// The local device groups of every user: in memory and in one JSON file per user under
// <documents>/TevWifiSDK/GroupConfigInfo/, named "<uid>_group.json". No cloud or channel
// request is involved. Files are replaced whole (temporary file, then rename).
//
// A group file that cannot be read or parsed is set aside under another name when the list
// is built, so that user's next save cannot overwrite the groups it may still hold.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "TevValue.h"
#include "interfaces/TevWifiGroup.h"

class TevGroupManager : public std::enable_shared_from_this<TevGroupManager> {
public:
    // The sub-product key of a gateway's sub-device, or nothing when the device cache has none.
    using SubDeviceLookup = std::function<std::optional<std::string>(const std::string& subDid, const std::string& did)>;

    // A manager over `folder` (the shared one uses the documents folder). Empty until built.
    static std::shared_ptr<TevGroupManager> create(std::filesystem::path folder);
    static std::shared_ptr<TevGroupManager> sharedInstance();

    // ---- class operations on the shared instance ----
    static void init();  // builds the list on a global queue
    static void saveGroup(const TevWifiGroupRef& group);
    static long addGroup(const std::string& uid, const std::string& productKey, const tev::Value& parameters);
    static long setGroupParameters(const std::string& uid, const std::string& gid, const tev::Value& parameters);
    static long removeGroup(const std::string& uid, const std::string& gid);
    static TevWifiGroupList getGroups(const std::string& uid, const std::optional<std::vector<std::string>>& keys);

    // ---- the same on this instance ----
    std::filesystem::path getGroupConfigFilePath() const;
    // Nothing for a uid that is not a plain file name.
    std::optional<std::filesystem::path> getGroupConfigFilePathWithUid(const std::string& uid) const;
    void buildGroupCacheSync();
    void buildGroupCache();
    // False for a group this manager no longer lists (removed, or dropped by a rebuild).
    bool save(const TevWifiGroupRef& group);
    bool holds(const TevWifiGroupRef& group) const;
    long add(const std::string& uid, const std::string& productKey, const tev::Value& parameters);
    long setParameters(const std::string& uid, const std::string& gid, const tev::Value& parameters);
    long remove(const std::string& uid, const std::string& gid);
    TevWifiGroupList groups(const std::string& uid, const std::optional<std::vector<std::string>>& keys) const;
    std::int64_t lastGid() const;

    std::optional<std::string> subProductKey(const std::string& subDid, const std::string& did) const;
    void setSubDeviceLookup(SubDeviceLookup lookup);
    // Every entry a {"did", "sdid"} of a known sub-device of that product (true for no array).
    bool devicesMatch(const tev::Value& devices, const std::string& productKey) const;

    static bool isPlainUid(const std::string& uid);

private:
    explicit TevGroupManager(std::filesystem::path folder);
    std::filesystem::path folder() const;
    // The caller holds mu_.
    void buildLocked(bool keepLastGid);
    bool saveCacheToFile(const TevWifiGroupRef& group);
    bool listed(const TevWifiGroupRef& group) const;
    bool deleteFile(const std::string& uid);

    std::filesystem::path folder_;
    mutable std::mutex mu_;
    std::int64_t lastGid_ = 0;
    TevWifiGroupList groupList_;
    // Users whose unreadable file could not be set aside: their file is never written.
    std::set<std::string> lockedUids_;
    mutable std::mutex lookupMu_;
    SubDeviceLookup lookup_;
};
