/*
 * Keeps the users' device groups in one in-memory list and mirrors it to one JSON file per user.
 * The static methods forward to a shared instance. A build scans the folder and fills the list;
 * each change edits the list first and then rewrites or deletes that user's file. When the write
 * fails, the list is built again from the files, so memory and disk agree. The mutex mu_ covers
 * the list, the next gid and the set of locked users, and buildLocked, listed and saveCacheToFile
 * expect it to be held.
 */
#include "plugins/TevGroupManager.h"

#include <algorithm>
#include <system_error>

#include "dispatch/dispatch.h"
#include "interfaces/TevWifiSubDevice.h"
#include "plugins/TevDeviceCache.h"
#include "plugins/TevSDKClientLog.h"
#include "tool/TevWifiErrorCode.h"
#include "plugins/TevWifiError.h"
#include "store/NSUserDefaults.h"

namespace fs = std::filesystem;
namespace td = tev::dispatch;

namespace {

// The user id is the rest of the file name: user abc has abc_group.json.
const std::string kSuffix = "_group.json";

// No group list comes near this; a larger file is not read into memory.
constexpr std::size_t kMaxGroupFileBytes = 16 * 1024 * 1024;

// Only a regular file of this user: one another user planted while the folder was open to
// them would hand this user their groups.
std::optional<std::string> readFile(const fs::path& path) {
    std::string text, why;
    if (!tev::store::readOwnFile(path, kMaxGroupFileBytes, &text, &why)) {
        // A failure that comes without a reason is not logged, but the caller still gets nothing.
        if (!why.empty()) TEV_CLIENT_LOG_ERROR("group file not read: %s", why.c_str());
        return std::nullopt;
    }
    return text;
}

// Counts matches that do not overlap. The part must not be empty, or the search would never
// advance.
std::size_t occurrences(const std::string& s, const std::string& part) {
    std::size_t n = 0;
    for (auto pos = s.find(part); pos != std::string::npos; pos = s.find(part, pos + part.size())) ++n;
    return n;
}

// Reads leading digits, so 12abc gives 12. Text without a number and a number too large for long
// long both give 0, which leaves the next gid as it was or raises it to 1.
long long gidValue(const std::string& gid) {
    try {
        return std::stoll(gid);
    } catch (...) {
        return 0;
    }
}

// Moves an unreadable group file out of the way under a name the build never reads.
bool setAside(const fs::path& file, const std::string& uid) {
    // Takes the first free number, as in abc.group-unreadable.0. That name lacks the group suffix,
    // so later scans pass it by. A failed rename ends the attempt at once, and false means the
    // file is still in its old place.
    for (int n = 0; n < 1000; ++n) {
        fs::path aside = file.parent_path() / (uid + ".group-unreadable." + std::to_string(n));
        std::error_code ec;
        if (fs::exists(aside, ec)) continue;
        fs::rename(file, aside, ec);
        if (!ec) TEV_CLIENT_LOG_ERROR("group file of %s unreadable, kept as %s", uid.c_str(), aside.c_str());
        return !ec;
    }
    return false;
}

}  // namespace

TevGroupManager::TevGroupManager(fs::path folder) : folder_(std::move(folder)) {}

// The manager must be owned by a shared pointer, because building and adding call
// shared_from_this.
std::shared_ptr<TevGroupManager> TevGroupManager::create(fs::path folder) {
    return std::shared_ptr<TevGroupManager>(new TevGroupManager(std::move(folder)));
}

std::shared_ptr<TevGroupManager> TevGroupManager::sharedInstance() {
    // An empty folder: the documents folder of the moment (the data folder is a setting).
    static auto* instance = new std::shared_ptr<TevGroupManager>(create({}));
    return *instance;
}

// The build runs on a background queue, so groups asked for right after this call may not be there
// yet.
void TevGroupManager::init() { sharedInstance()->buildGroupCache(); }
void TevGroupManager::saveGroup(const TevWifiGroupRef& group) { sharedInstance()->save(group); }
long TevGroupManager::addGroup(const std::string& uid, const std::string& productKey, const tev::Value& parameters) {
    return sharedInstance()->add(uid, productKey, parameters);
}
long TevGroupManager::setGroupParameters(const std::string& uid, const std::string& gid, const tev::Value& parameters) {
    return sharedInstance()->setParameters(uid, gid, parameters);
}
long TevGroupManager::removeGroup(const std::string& uid, const std::string& gid) {
    return sharedInstance()->remove(uid, gid);
}
TevWifiGroupList TevGroupManager::getGroups(const std::string& uid, const std::optional<std::vector<std::string>>& keys) {
    return sharedInstance()->groups(uid, keys);
}

// The id becomes part of a file name, so separators, a zero byte and the dot names are refused. An
// id that contains the group suffix is refused too: its file name would hold the suffix twice, and
// the scan would skip it.
bool TevGroupManager::isPlainUid(const std::string& uid) {
    if (uid.empty() || uid == "." || uid == ".." || occurrences(uid, kSuffix) != 0) return false;
    return std::none_of(uid.begin(), uid.end(), [](char c) { return c == '/' || c == '\\' || c == '\0'; });
}

// Worked out on each call, so the shared instance follows a change of the data folder.
fs::path TevGroupManager::folder() const {
    return folder_.empty() ? tev::store::dataDirectory() / "Documents" / "TevWifiSDK" / "GroupConfigInfo" : folder_;
}

fs::path TevGroupManager::getGroupConfigFilePath() const {
    fs::path folder = this->folder();
    std::string why;
    // A refused folder shows again when the file is written.
    if (!tev::store::makeOwnDirectories(folder, &why)) TEV_CLIENT_LOG_ERROR("group folder refused: %s", why.c_str());
    return folder;
}

// Also creates the folder, which is why the read path calls folder() instead.
std::optional<fs::path> TevGroupManager::getGroupConfigFilePathWithUid(const std::string& uid) const {
    if (!isPlainUid(uid)) return std::nullopt;
    return getGroupConfigFilePath() / (uid + kSuffix);
}

void TevGroupManager::buildGroupCache() {
    // The task holds its own reference, so the manager cannot be destroyed before the build has
    // run.
    auto self = shared_from_this();
    td::globalQueue(td::Priority::Default)->async([self] { self->buildGroupCacheSync(); });
}

void TevGroupManager::buildGroupCacheSync() {
    std::lock_guard<std::mutex> lk(mu_);
    buildLocked(false);
}

// Replaces the list with what the files say. The caller holds mu_. With keepLastGid the next gid
// can rise but not fall, so a gid given out before a failed write is not given to another group.
void TevGroupManager::buildLocked(bool keepLastGid) {
    // Reading makes no folder: only a write does. A folder that is not this user's own is
    // not read (a loose one is tightened first).
    std::vector<fs::path> files;
    std::string why;
    if (tev::store::checkOwnDirectories(folder(), &why)) {
        std::error_code ec;
        // An error while listing ends the scan and keeps the files found up to then.
        for (fs::directory_iterator it(folder(), ec), end; !ec && it != end; it.increment(ec)) {
            std::string name = it->path().filename().string();
            // The suffix must occur once, stand at the end and leave at least one character for
            // the user id.
            if (occurrences(name, kSuffix) == 1 && name.size() > kSuffix.size() &&
                name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0)
                files.push_back(it->path());
        }
    } else if (!why.empty()) {
        TEV_CLIENT_LOG_ERROR("group folder refused: %s", why.c_str());
    }
    // Directory order is unspecified; sorting makes the order of the groups the same from one
    // build to the next.
    std::sort(files.begin(), files.end());
    // Groups the application may hold are updated in place, so a rebuild leaves none of
    // them stale; a group no longer in any file is dropped and stays so.
    TevWifiGroupList previous;
    // The swap empties the list and keeps the old objects at hand for matching.
    previous.swap(groupList_);
    // A rebuild after a failed write keeps the gids already given in this run.
    if (!keepLastGid) lastGid_ = 0;
    auto self = shared_from_this();
    for (const auto& file : files) {
        std::string name = file.filename().string();
        std::string uid = name.substr(0, name.size() - kSuffix.size());
        auto bytes = readFile(file);
        // Exceptions are off, so bad JSON gives a value that is no array and takes the same branch
        // as a file that could not be read.
        tev::Value content = bytes ? tev::Value::parse(*bytes, nullptr, false) : tev::Value();
        if (!content.is_array()) {
            // If the file cannot be moved, its user is locked, and saveCacheToFile then refuses to
            // write over content that may still be recovered.
            if (!setAside(file, uid)) lockedUids_.insert(uid);
            continue;
        }
        lockedUids_.erase(uid);
        for (const auto& element : content) {
            if (!element.is_object()) continue;
            tev::Value record = element;
            // The file name decides the owner, whatever uid the record itself carries.
            record["uid"] = uid;
            auto group = TevWifiGroup::initWithGroup(record, self);
            if (!group) continue;
            // A group is the same when uid, gid and product key all agree. The null test is needed
            // because objects already taken leave empty pointers behind.
            auto held = std::find_if(previous.begin(), previous.end(), [&](const TevWifiGroupRef& g) {
                return g && g->uid() == group->uid() && g->gid() == group->gid() &&
                       g->productKey() == group->productKey();
            });
            if (held != previous.end()) {
                (*held)->assign(record);
                group = std::move(*held);  // taken once: a repeated gid makes a new object
            }
            long long gid = gidValue(group->gid());
            // Keeps the next gid above every gid read: files with 3 and 7 make it 8.
            if (gid >= lastGid_) lastGid_ = gid + 1;
            groupList_.push_back(group);
        }
    }
}

bool TevGroupManager::save(const TevWifiGroupRef& group) {
    std::lock_guard<std::mutex> lk(mu_);
    // A group removed or dropped by a rebuild is no longer written: its change would be lost
    // at the next start, or would bring back a file its user emptied.
    if (!listed(group)) return false;
    return saveCacheToFile(group);
}

bool TevGroupManager::holds(const TevWifiGroupRef& group) const {
    std::lock_guard<std::mutex> lk(mu_);
    return listed(group);
}

// Compares pointers, so another object with the same uid and gid does not count as listed.
bool TevGroupManager::listed(const TevWifiGroupRef& group) const {
    return std::find(groupList_.begin(), groupList_.end(), group) != groupList_.end();
}

// The group only tells whose file to write; the content is every listed group of that user. That
// lets remove pass a group it has just taken out of the list.
bool TevGroupManager::saveCacheToFile(const TevWifiGroupRef& group) {
    if (!group || lockedUids_.count(group->uid())) return false;
    auto path = getGroupConfigFilePathWithUid(group->uid());
    if (!path) return false;
    tev::Value out = tev::Value::array();
    for (const auto& g : groupList_) {
        if (g->uid() != group->uid()) continue;
        out.push_back({{"gid", g->gid()}, {"productKey", g->productKey()}, {"groupName", g->groupName()},
                       {"devices", g->members()}});
    }
    std::string bytes;
    // Turning the value into text throws when a string in it is not valid UTF-8; the old file is
    // then left untouched.
    try {
        bytes = out.dump();
    } catch (const std::exception&) {
        TEV_CLIENT_LOG_DEBUG("cause an exception.");
        return false;
    }
    return tev::store::writeFileAtomically(*path, bytes);
}

// A file that is already gone counts as deleted, since fs::remove reports no error for it.
bool TevGroupManager::deleteFile(const std::string& uid) {
    auto path = getGroupConfigFilePathWithUid(uid);
    if (!path) return false;
    std::error_code ec;
    fs::remove(*path, ec);
    return !ec;
}

// One entry that is malformed, unknown or of another product rejects the whole list. An empty
// array passes, and so does a value that is no array.
bool TevGroupManager::devicesMatch(const tev::Value& devices, const std::string& productKey) const {
    if (!devices.is_array()) return true;
    for (const auto& entry : devices) {
        if (!entry.is_object()) return false;
        auto did = entry.find("did");
        auto sdid = entry.find("sdid");
        if (did == entry.end() || !did->is_string() || sdid == entry.end() || !sdid->is_string()) return false;
        auto key = subProductKey(sdid->get<std::string>(), did->get<std::string>());
        if (!key || *key != productKey) return false;
    }
    return true;
}

long TevGroupManager::add(const std::string& uid, const std::string& productKey, const tev::Value& parameters) {
    if (!isPlainUid(uid)) return TEV_SDK_USER_ID_INVALID;
    std::unique_lock<std::mutex> lk(mu_);
    tev::Value record = parameters.is_object() ? parameters : tev::Value::object();
    // These three are set after the copy, so a gid, uid or productKey in the parameters cannot
    // replace them.
    record["gid"] = std::to_string(lastGid_++);
    record["uid"] = uid;
    record["productKey"] = productKey;
    auto group = TevWifiGroup::initWithGroup(record, shared_from_this());
    if (!group) return 0;
    groupList_.push_back(group);
    if (!saveCacheToFile(group)) {
        // The new group is in no file, so the rebuild drops it again. Its gid stays used up.
        buildLocked(true);  // the list again matches the files
        return TEV_SDK_GROUP_FAILED_ADD_DEVICE;
    }
    return 0;
}

// The uid is checked before the gid: a user without any group gives the user error, a known user
// with an unknown gid gives the group error.
long TevGroupManager::setParameters(const std::string& uid, const std::string& gid, const tev::Value& parameters) {
    if (!parameters.is_object()) return TEV_SDK_PARAM_INVALID;
    std::unique_lock<std::mutex> lk(mu_);
    TevWifiGroupRef group;
    bool uidKnown = false;
    for (const auto& g : groupList_) {
        if (g->uid() != uid) continue;
        uidKnown = true;
        if (g->gid() == gid) {
            group = g;
            break;
        }
    }
    // Another user's gid is as unknown to this user as a gid nobody has.
    if (!group) return uidKnown ? static_cast<long>(TEV_SDK_GROUP_ID_INVALID) : static_cast<long>(TEV_SDK_USER_ID_INVALID);
    // Works on a copy so the caller's value stays whole. A device list that does not match the
    // group's product is left out, and the other parameters still apply.
    tev::Value copy = parameters;
    auto devices = copy.find("devices");
    if (devices != copy.end() && devices->is_array() && !devicesMatch(*devices, group->productKey()))
        copy.erase("devices");
    group->setParameters(copy);
    if (!saveCacheToFile(group)) {
        // The group already carries the new values; the rebuild puts the stored ones back into the
        // same object.
        buildLocked(true);
        return TEV_SDK_GROUP_FAILED_ADD_DEVICE;
    }
    return 0;
}

// A failed search has three answers: the user has no groups, the gid belongs to another user, or
// nobody has the gid.
long TevGroupManager::remove(const std::string& uid, const std::string& gid) {
    std::unique_lock<std::mutex> lk(mu_);
    auto found = std::find_if(groupList_.begin(), groupList_.end(),
                              [&](const TevWifiGroupRef& g) { return g->uid() == uid && g->gid() == gid; });
    if (found == groupList_.end()) {
        bool uidKnown = std::any_of(groupList_.begin(), groupList_.end(),
                                    [&](const TevWifiGroupRef& g) { return g->uid() == uid; });
        if (!uidKnown) return TEV_SDK_USER_ID_INVALID;
        bool gidKnown = std::any_of(groupList_.begin(), groupList_.end(),
                                    [&](const TevWifiGroupRef& g) { return g->gid() == gid; });
        return gidKnown ? static_cast<long>(TEV_SDK_GROUP_FAILED_DELETE_DEVICE) : static_cast<long>(TEV_SDK_GROUP_ID_INVALID);
    }
    TevWifiGroupRef removed = *found;
    // The position is kept as an index because erasing makes the iterator invalid.
    const auto at = found - groupList_.begin();
    groupList_.erase(found);
    bool othersRemain = std::any_of(groupList_.begin(), groupList_.end(),
                                    [&](const TevWifiGroupRef& g) { return g->uid() == uid; });
    // The user's last group takes the file with it, so no file with an empty array stays behind.
    bool written = othersRemain ? saveCacheToFile(removed) : deleteFile(uid);
    if (!written) {
        // The group is still in its file: listed again before the rebuild, the object the
        // application holds is the one the rebuild updates, not a new one.
        groupList_.insert(groupList_.begin() + at, removed);
        buildLocked(true);
        return TEV_SDK_GROUP_FAILED_DELETE_DEVICE;
    }
    return 0;
}

TevWifiGroupList TevGroupManager::groups(const std::string& uid,
                                         const std::optional<std::vector<std::string>>& keys) const {
    if (uid.size() != 32) return {};
    std::lock_guard<std::mutex> lk(mu_);
    TevWifiGroupList out;
    for (const auto& g : groupList_) {
        if (g->uid() != uid) continue;
        // Missing or empty keys mean no filter, so every group of the user is returned.
        if (keys && !keys->empty() && std::find(keys->begin(), keys->end(), g->productKey()) == keys->end()) continue;
        out.push_back(g);
    }
    return out;
}

std::int64_t TevGroupManager::lastGid() const {
    std::lock_guard<std::mutex> lk(mu_);
    return lastGid_;
}

// The lookup is copied and called after lookupMu_ is released, so it may itself replace the
// lookup. setParameters gets here with mu_ held, so a lookup must not call a manager method that
// takes mu_.
std::optional<std::string> TevGroupManager::subProductKey(const std::string& subDid, const std::string& did) const {
    SubDeviceLookup lookup;
    {
        std::lock_guard<std::mutex> lk(lookupMu_);
        lookup = lookup_;
    }
    // Once a lookup is set its answer is final, and the device cache is not asked even when it
    // finds nothing.
    if (lookup) return lookup(subDid, did);
    auto sub = std::dynamic_pointer_cast<TevWifiSubDevice>(TevDeviceCache::getSubDeviceWithSubDid(subDid, did));
    if (!sub) return std::nullopt;
    return sub->subProductKey();
}

// An empty function brings back the search in the device cache.
void TevGroupManager::setSubDeviceLookup(SubDeviceLookup lookup) {
    std::lock_guard<std::mutex> lk(lookupMu_);
    lookup_ = std::move(lookup);
}
