// Local device groups: the per-user JSON store, the codes of every group operation across
// two users, reloading by a new manager, gid numbering, unreadable files and failed writes,
// the group delegate, and the facade's group methods over the store.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "dispatch/dispatch.h"
#include "interfaces/TevWifiGroup.h"
#include "interfaces/TevWifiSDK.h"
#include "interfaces/TevWifiSDKBridge.h"
#include "plugins/TevGroupManager.h"
#include "plugins/TevSDKClientLog.h"

namespace fs = std::filesystem;
namespace td = tev::dispatch;

namespace {

// User ids have 32 characters. The length matters: the reload test shows that the same id cut to
// 31 finds no groups.
const std::string kUserA = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
const std::string kUserB = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
// Two product keys, so that tests can offer a group a sub-device of the wrong product.
const std::string kKeyLamp = "11111111111111111111111111111111";
const std::string kKeyFan = "22222222222222222222222222222222";

// Reads the bytes unchanged for exact comparison. A file that cannot be opened gives an empty
// string, so tests check existence separately.
std::string readAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Replaces the whole content. It does not create folders and reports no failure, so folder_ must
// exist before a test plants a file.
void writeAll(const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

std::vector<std::string> gids(const TevWifiGroupList& list) {
    std::vector<std::string> out;
    for (const auto& g : list) out.push_back(g->gid());
    return out;
}

// Records both forms of the answer in order of arrival. The newer line has the gid, code, domain
// and members, the legacy line just the gid and result. Both begin with a four-character prefix,
// and the member helper below counts on that to find the code.
class GroupRecorder : public TevWifiGroupDelegate {
public:
    void didGetDevices(const TevWifiGroupRef& g, const TevError& e, const tev::Value& list) override {
        lines.push_back("new " + g->gid() + " " + std::to_string(e.code) + " " + e.domain + " " + list.dump());
    }
    void legacyDidGetDevices(const TevWifiGroupRef& g, const tev::Value&, int result) override {
        lines.push_back("old " + g->gid() + " " + std::to_string(result));
    }
    std::vector<std::string> lines;
};

class GroupStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Process id and test name make the folder unique, so tests running side by side do not
        // share files. It is also removed first, in case an earlier run with the same id left one.
        dir_ = fs::path(::testing::TempDir()) / ("groups-" + std::to_string(::getpid()) + "-" +
                                                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        // The path is only computed, not created: a manager has to cope with a missing folder, and
        // tests that plant files create it themselves.
        folder_ = dir_ / "Documents/TevWifiSDK/GroupConfigInfo";
    }
    void TearDown() override { fs::remove_all(dir_); }

    // A manager whose device cache knows two sub-devices of gateway "gw1".
    std::shared_ptr<TevGroupManager> manager() {
        // Each call makes a separate manager over the same folder. A second call therefore shows
        // what a restarted application would read back from the files.
        auto m = TevGroupManager::create(folder_);
        // Answers with the sub-device's product key, which is compared with the group's key, or
        // with nullopt for an unknown one. The parameters come as sdid, did while the map is keyed
        // by did, sdid, hence the swapped pair in find().
        m->setSubDeviceLookup([](const std::string& sdid, const std::string& did) -> std::optional<std::string> {
            static const std::map<std::pair<std::string, std::string>, std::string> known = {
                {{"gw1", "11"}, kKeyLamp}, {{"gw1", "12"}, kKeyLamp}, {{"gw1", "21"}, kKeyFan}};
            auto it = known.find({did, sdid});
            if (it == known.end()) return std::nullopt;
            return it->second;
        });
        // Loads the files before the manager is handed out, so tests see its groups at once.
        m->buildGroupCacheSync();
        return m;
    }
    fs::path fileOf(const std::string& uid) const { return folder_ / (uid + "_group.json"); }

    fs::path dir_;
    fs::path folder_;
};

TEST_F(GroupStoreTest, FirstUseCreatesTheFolderAndNumbersFromZero) {
    auto m = manager();
    EXPECT_TRUE(m->groups(kUserA, std::nullopt).empty());
    EXPECT_EQ(m->add(kUserA, kKeyLamp, {{"groupName", "hall"}}), 0);
    EXPECT_TRUE(fs::is_directory(folder_));
    EXPECT_EQ(m->add(kUserA, kKeyLamp, {{"groupName", "bed"}}), 0);
    EXPECT_EQ(gids(m->groups(kUserA, std::nullopt)), (std::vector<std::string>{"0", "1"}));
    // Compares the exact text: no spaces, a fixed order of fields, the gid as a string and an
    // empty device list written out. A change of the format breaks this comparison.
    EXPECT_EQ(readAll(fileOf(kUserA)),
              R"([{"gid":"0","productKey":"11111111111111111111111111111111","groupName":"hall","devices":[]},)"
              R"({"gid":"1","productKey":"11111111111111111111111111111111","groupName":"bed","devices":[]}])");
}

// Every operation with its code, across two users, in one sequence.
TEST_F(GroupStoreTest, OperationsAcrossTwoUsers) {
    auto m = manager();
    // The operation is stored and run later, because it depends on what the steps before it left
    // in the store. The rows cannot be reordered freely.
    struct Step {
        const char* what;
        std::function<long()> op;
        long code;
    };
    // Looks the group up anew for every step and gives nullptr if this user has no such gid, even
    // when another user has it.
    auto group = [&](const std::string& uid, const std::string& gid) -> TevWifiGroupRef {
        for (const auto& g : m->groups(uid, std::nullopt))
            if (g->gid() == gid) return g;
        return nullptr;
    };
    // Member operations report through the delegate: the legacy line carries the code.
    auto recorder = std::make_shared<GroupRecorder>();
    // Turns a member operation, which answers through the delegate, into a return code like those
    // of the manager's own methods. The negative values are the helper's: -1 for no such group, -2
    // for anything but exactly two callbacks. No row expects them, so they show up as failures.
    auto member = [&](const std::string& uid, const std::string& gid, bool add, const std::string& did,
                      const std::string& sdid) -> long {
        auto g = group(uid, gid);
        if (!g) return -1;
        g->setDelegate(recorder);
        recorder->lines.clear();
        add ? g->addDevice(did, sdid) : g->removeDevice(did, sdid);
        td::drainMain();
        if (recorder->lines.size() != 2) return -2;
        // In "new 2 8156 TevWifiGroup []" the gid starts at index 4, so the search finds the space
        // after it at 5, and stol() reads 8156 from index 6 up to the next space.
        return std::stol(recorder->lines[0].substr(recorder->lines[0].find(' ', 4) + 1));
    };
    const tev::Value lampMembers = tev::Value::array({{{"did", "gw1"}, {"sdid", "11"}}});
    // Gids are counted across users: A gets 0, B gets 1, A gets 2. A user without any groups, or
    // with a bad id, gives 8150. Editing another user's gid gives 8152, the same as one nobody
    // has, whereas removing tells them apart: 8155 for B's group, 8152 for an unknown one. A
    // refused new member gives 8156, but adding a present member again succeeds. Removing a
    // non-member gives 8006.
    std::vector<Step> steps = {
        {"A adds gid 0 with a member", [&] { return m->add(kUserA, kKeyLamp, {{"groupName", "a0"}, {"devices", lampMembers}}); }, 0},
        {"B adds gid 1", [&] { return m->add(kUserB, kKeyFan, {{"groupName", "b1"}}); }, 0},
        {"A adds gid 2", [&] { return m->add(kUserA, kKeyLamp, {{"groupName", "a2"}}); }, 0},
        {"A adds with a uid that escapes the folder", [&] { return m->add("../x", kKeyLamp, {{"groupName", "x"}}); }, 8150},
        {"A edits its own group", [&] { return m->setParameters(kUserA, "2", {{"groupName", "a2-new"}}); }, 0},
        {"A edits B's group", [&] { return m->setParameters(kUserA, "1", {{"groupName", "stolen"}}); }, 8152},
        {"A edits a gid nobody has", [&] { return m->setParameters(kUserA, "9", {{"groupName", "x"}}); }, 8152},
        {"an edit by a user without groups", [&] { return m->setParameters(std::string(32, 'c'), "0", {{"groupName", "x"}}); }, 8150},
        {"an edit without parameters", [&] { return m->setParameters(kUserA, "0", nullptr); }, 8006},
        {"A adds a lamp to its lamp group", [&] { return member(kUserA, "2", true, "gw1", "12"); }, 0},
        {"A adds it again", [&] { return member(kUserA, "2", true, "gw1", "12"); }, 0},
        {"A adds a fan to its lamp group", [&] { return member(kUserA, "2", true, "gw1", "21"); }, 8156},
        {"A adds an unknown sub-device", [&] { return member(kUserA, "2", true, "gw1", "99"); }, 8156},
        {"A adds with an empty did", [&] { return member(kUserA, "2", true, "", "11"); }, 8156},
        {"B adds a fan to its fan group", [&] { return member(kUserB, "1", true, "gw1", "21"); }, 0},
        {"A removes a member", [&] { return member(kUserA, "2", false, "gw1", "12"); }, 0},
        {"A removes a non-member", [&] { return member(kUserA, "2", false, "gw1", "12"); }, 8006},
        {"A removes B's group", [&] { return m->remove(kUserA, "1"); }, 8155},
        {"A removes a gid nobody has", [&] { return m->remove(kUserA, "7"); }, 8152},
        {"a user without groups removes", [&] { return m->remove(std::string(32, 'c'), "0"); }, 8150},
        {"A removes gid 0", [&] { return m->remove(kUserA, "0"); }, 0},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        EXPECT_EQ(s.op(), s.code);
    }
    EXPECT_EQ(group(kUserB, "1")->groupName(), "b1");  // A's edit changed nothing of B's
    // Gid 0 was removed by the last step and member 12 came and went, so gid 2 remains with an
    // empty list. The new name shows that the one permitted edit reached the file.
    EXPECT_EQ(readAll(fileOf(kUserA)),
              R"([{"gid":"2","productKey":"11111111111111111111111111111111","groupName":"a2-new","devices":[]}])");
    EXPECT_EQ(readAll(fileOf(kUserB)),
              R"([{"gid":"1","productKey":"22222222222222222222222222222222","groupName":"b1","devices":[{"did":"gw1","sdid":"21"}]}])");
    EXPECT_FALSE(fs::exists(folder_ / "x_group.json"));
    // Where "../x" would lead if it were joined to the folder: one level up. The line before
    // covers the same name inside the folder.
    EXPECT_FALSE(fs::exists(dir_ / "Documents/TevWifiSDK/x_group.json"));

    // The delegate gets the newer form first, with the group's class as domain.
    auto g = group(kUserB, "1");
    g->setDelegate(recorder);
    recorder->lines.clear();
    g->getDevices();
    td::drainMain();
    EXPECT_EQ(recorder->lines,
              (std::vector<std::string>{R"(new 1 0 TevWifiGroup [{"did":"gw1","sdid":"21"}])", "old 1 0"}));

    // Removing a user's last group deletes the file.
    EXPECT_EQ(m->remove(kUserA, "2"), 0);
    // The file is deleted rather than left holding an empty list.
    EXPECT_FALSE(fs::exists(fileOf(kUserA)));
}

TEST_F(GroupStoreTest, EditsFilterDevicesAndClearTheName) {
    auto m = manager();
    ASSERT_EQ(m->add(kUserA, kKeyLamp, {{"groupName", "n"}}), 0);
    // An unknown sub-device: the name changes, the members stay.
    EXPECT_EQ(m->setParameters(kUserA, "0", {{"groupName", "n2"}, {"devices", tev::Value::array({{{"did", "gw1"}, {"sdid", "99"}}})}}), 0);
    auto g = m->groups(kUserA, std::nullopt).at(0);
    EXPECT_EQ(g->groupName(), "n2");
    EXPECT_EQ(g->members(), tev::Value::array());
    // Known ones, repeated: kept once. No name: cleared.
    tev::Value twice = tev::Value::array({{{"did", "gw1"}, {"sdid", "11"}}, {{"did", "gw1"}, {"sdid", "11"}}});
    // An edit without "groupName" clears the name instead of keeping it. The group object fetched
    // before this call shows the change, so edits update the object in place.
    EXPECT_EQ(m->setParameters(kUserA, "0", {{"devices", twice}}), 0);
    EXPECT_EQ(g->groupName(), "");
    EXPECT_EQ(g->members().dump(), R"([{"did":"gw1","sdid":"11"}])");
}

TEST_F(GroupStoreTest, ANewManagerReloadsAndContinuesAfterTheHighestGid) {
    fs::create_directories(folder_);
    // Of five entries two load. Gid 0 does, with its repeated member, and gid 4 does although it
    // has no "devices". The negative gid, the one with an empty product key and the bare number 7
    // are skipped without spoiling the rest of the file.
    writeAll(fileOf(kUserA),
             R"([{"gid":"0","productKey":")" + kKeyLamp + R"(","groupName":"a","devices":[{"did":"gw1","sdid":"11"},{"did":"gw1","sdid":"11"}]},)"
             R"({"gid":"-3","productKey":")" + kKeyLamp + R"(","groupName":"negative","devices":[]},)"
             R"({"gid":"6","productKey":"","groupName":"no key","devices":[]},)"
             R"(7,{"gid":"4","productKey":")" + kKeyFan + R"(","groupName":"b"}])");
    writeAll(fileOf(kUserB), R"([{"gid":"2","productKey":")" + kKeyFan + R"(","groupName":"c","devices":[]}])");
    auto m = manager();
    EXPECT_EQ(gids(m->groups(kUserA, std::nullopt)), (std::vector<std::string>{"0", "4"}));
    EXPECT_EQ(gids(m->groups(kUserA, std::vector<std::string>{kKeyFan})), (std::vector<std::string>{"4"}));
    // An empty filter list means no filter, just like nullopt; it does not mean that nothing
    // matches.
    EXPECT_EQ(gids(m->groups(kUserB, std::vector<std::string>{})), (std::vector<std::string>{"2"}));
    EXPECT_TRUE(m->groups(kUserA.substr(1), std::nullopt).empty());  // 31 characters
    // The repeated member in the file is loaded once.
    EXPECT_EQ(m->groups(kUserA, std::nullopt).at(0)->members().size(), 1u);
    EXPECT_EQ(m->add(kUserB, kKeyFan, {{"groupName", "d"}}), 0);
    // The new gid is 5: the highest accepted one is A's 4, so numbering spans both users' files.
    // The skipped entry with gid 6 does not count.
    EXPECT_EQ(gids(m->groups(kUserB, std::nullopt)), (std::vector<std::string>{"2", "5"}));

    auto again = manager();
    EXPECT_EQ(gids(again->groups(kUserB, std::nullopt)), (std::vector<std::string>{"2", "5"}));
    // lastGid() is the next number to give, one above the highest loaded gid 5.
    EXPECT_EQ(again->lastGid(), 6);
}

// A file that cannot be taken (broken, not a list, another user's) is kept aside, never
// overwritten and never read as groups; a loose folder, and an own file others may write,
// are narrowed before they are read.
TEST_F(GroupStoreTest, AnUnreadableFileIsKeptAsideAndNeverOverwritten) {
    fs::create_directories(folder_);
    // The text stops inside a string value, so it is not valid JSON even though its first group
    // looks almost complete.
    const std::string broken = R"([{"gid":"0","productKey":")" + kKeyLamp + R"(","groupName":"half)";
    writeAll(fileOf(kUserA), broken);
    writeAll(fileOf(kUserB), R"([{"gid":"3","productKey":")" + kKeyFan + R"(","groupName":"c","devices":[]}])");
    writeAll(folder_ / (std::string(32, 'c') + "_group.json"), R"({"not":"an array"})");
    // A well-formed file another user planted while the folder was open to everyone.
    const std::string userD(32, 'd');
    writeAll(fileOf(userD), R"([{"gid":"7","productKey":")" + kKeyFan + R"(","groupName":"planted","devices":[]}])");
    // Giving a file to another user requires root, so the test stops here when run without it.
    ASSERT_EQ(::chown(fileOf(userD).c_str(), 65534, 65534), 0);
    // Opens the folder, B's file and the planted file to everyone. B's file and the planted one
    // then differ in their owner, and that decides which is read and which is put aside.
    for (const fs::path& p : {folder_, fileOf(kUserB), fileOf(userD)}) ASSERT_EQ(::chmod(p.c_str(), 0777), 0);
    auto m = manager();
    EXPECT_TRUE(m->groups(kUserA, std::nullopt).empty());
    EXPECT_EQ(gids(m->groups(kUserB, std::nullopt)), (std::vector<std::string>{"3"}));
    EXPECT_FALSE(fs::exists(fileOf(kUserA)));
    // The file put aside is named after the user id with a number at the end, and holds the
    // original bytes. Its name no longer ends in "_group.json", so it is out of the way of the
    // next save.
    EXPECT_EQ(readAll(folder_ / (kUserA + ".group-unreadable.0")), broken);
    EXPECT_TRUE(fs::exists(folder_ / (std::string(32, 'c') + ".group-unreadable.0")));
    EXPECT_TRUE(m->groups(userD, std::nullopt).empty());
    EXPECT_TRUE(fs::exists(folder_ / (userD + ".group-unreadable.0")));
    EXPECT_EQ(fs::status(folder_).permissions() & fs::perms::mask, static_cast<fs::perms>(0755));
    // 0777 becomes 0755: write permission for group and others is taken away, the remaining bits
    // stay.
    EXPECT_EQ(fs::status(fileOf(kUserB)).permissions() & fs::perms::mask, static_cast<fs::perms>(0755));
    // Another user's file is renamed only; its permissions are left as they were.
    EXPECT_EQ(fs::status(folder_ / (userD + ".group-unreadable.0")).permissions() & fs::perms::mask,
              static_cast<fs::perms>(0777));

    // A's next save writes a new file; the old content stays where it was put.
    EXPECT_EQ(m->add(kUserA, kKeyLamp, {{"groupName", "new"}}), 0);
    EXPECT_EQ(readAll(folder_ / (kUserA + ".group-unreadable.0")), broken);
    auto again = manager();
    // B's gid 3 is the highest one accepted, so A's new group gets 4. The planted file's gid 7 has
    // no influence on the numbering.
    EXPECT_EQ(gids(again->groups(kUserA, std::nullopt)), (std::vector<std::string>{"4"}));
}

TEST_F(GroupStoreTest, AFailedWriteReportsFailureAndTheListMatchesTheFiles) {
    auto m = manager();
    ASSERT_EQ(m->add(kUserA, kKeyLamp, {{"groupName", "kept"}}), 0);
    ASSERT_EQ(m->add(kUserB, kKeyFan, {{"groupName", "b"}}), 0);
    // B's file can no longer be replaced: a folder stands in its place.
    fs::remove(fileOf(kUserB));
    // A file cannot be renamed over a directory, so the save fails whatever the permissions are,
    // even for root.
    fs::create_directories(fileOf(kUserB));

    EXPECT_EQ(m->setParameters(kUserB, "1", {{"groupName", "renamed"}}), 8156);
    // After the failed write the list is built again from the files. B has no readable file left,
    // so its group disappears, while A's is loaded as before.
    EXPECT_TRUE(m->groups(kUserB, std::nullopt).empty());  // nothing of B is on disk
    EXPECT_EQ(gids(m->groups(kUserA, std::nullopt)), (std::vector<std::string>{"0"}));

    // Makes sure the obstacle stands before the next attempt. If the directory is still there, the
    // call does nothing.
    fs::create_directories(fileOf(kUserB));
    EXPECT_EQ(m->add(kUserB, kKeyFan, {{"groupName", "lost"}}), 8156);
    EXPECT_TRUE(m->groups(kUserB, std::nullopt).empty());
    // Gids already given are not given again in this run.
    EXPECT_EQ(m->add(kUserA, kKeyLamp, {{"groupName", "next"}}), 0);
    // A has gid 0, B had 1, and the failed add used up 2, so the next group gets 3.
    EXPECT_EQ(gids(m->groups(kUserA, std::nullopt)), (std::vector<std::string>{"0", "3"}));

    // A member change that cannot be written is undone.
    auto g = m->groups(kUserA, std::nullopt).at(0);
    fs::remove(fileOf(kUserA));
    // The same obstacle now stands in A's place, while the group object fetched before remains in
    // use.
    fs::create_directories(fileOf(kUserA));
    auto recorder = std::make_shared<GroupRecorder>();
    g->setDelegate(recorder);
    g->addDevice("gw1", "11");
    td::drainMain();
    // The failure code comes together with the member list after the change was undone, so the
    // delegate does not see a member that was not saved.
    EXPECT_EQ(recorder->lines.at(0), "new 0 8156 TevWifiGroup []");
    EXPECT_EQ(g->members(), tev::Value::array());
}

// The application keeps the group objects it was given. One the store no longer lists (its
// group removed, or gone in the rebuild after a failed write) takes no change: the change
// fails with the write error and no file is touched. A rebuild updates the objects of the
// groups that remain in place, so they stay live.
TEST_F(GroupStoreTest, GroupObjectsTheStoreNoLongerListsTakeNoChange) {
    auto m = manager();
    const tev::Value lampMembers = tev::Value::array({{{"did", "gw1"}, {"sdid", "11"}}});
    ASSERT_EQ(m->add(kUserA, kKeyLamp, {{"groupName", "only"}, {"devices", lampMembers}}), 0);  // gid 0
    auto removed = m->groups(kUserA, std::nullopt).at(0);
    ASSERT_EQ(m->remove(kUserA, "0"), 0);
    ASSERT_FALSE(fs::exists(fileOf(kUserA)));

    auto recorder = std::make_shared<GroupRecorder>();
    removed->setDelegate(recorder);
    // Both changes would succeed on a listed group: 12 is a known lamp that is not a member, and
    // 11 is a member. The failure thus comes from the group's removal alone. Adding fails with
    // 8156, removing with 8155.
    const struct {
        const char* what;
        bool add;
        const char* sdid;
        const char* line;
    } cases[] = {
        {"add to a removed group", true, "12", R"(new 0 8156 TevWifiGroup [{"did":"gw1","sdid":"11"}])"},
        {"remove from a removed group", false, "11", R"(new 0 8155 TevWifiGroup [{"did":"gw1","sdid":"11"}])"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        recorder->lines.clear();
        c.add ? removed->addDevice("gw1", c.sdid) : removed->removeDevice("gw1", c.sdid);
        td::drainMain();
        ASSERT_FALSE(recorder->lines.empty());
        EXPECT_EQ(recorder->lines[0], c.line);
        // The removed object keeps the members it had, and the failed change leaves them alone.
        EXPECT_EQ(removed->members(), lampMembers);
        EXPECT_FALSE(fs::exists(fileOf(kUserA))) << "the emptied user's file is not made again";
    }

    // A failed write of B's rebuilds the list: A's group is the same object afterwards, and
    // a change through it reaches the file.
    ASSERT_EQ(m->add(kUserA, kKeyLamp, {{"groupName", "kept"}}), 0);  // gid 1
    // Taken before the failure, to compare it with what the rebuilt list contains.
    auto held = m->groups(kUserA, std::nullopt).at(0);
    fs::create_directories(fileOf(kUserB));
    // The write fails because a directory has B's file name. This is what sets off the rebuild
    // that A's group must survive.
    ASSERT_EQ(m->add(kUserB, kKeyFan, {{"groupName", "lost"}}), 8156);
    ASSERT_EQ(m->groups(kUserA, std::nullopt).size(), 1u);
    // Compares pointers, not contents: an equal but newly made object would leave the application
    // holding one the store no longer knows.
    EXPECT_EQ(m->groups(kUserA, std::nullopt).at(0), held);
    held->setDelegate(recorder);
    recorder->lines.clear();
    held->addDevice("gw1", "12");
    td::drainMain();
    ASSERT_FALSE(recorder->lines.empty());
    EXPECT_EQ(recorder->lines[0], R"(new 1 0 TevWifiGroup [{"did":"gw1","sdid":"12"}])");
    // A new manager reads the member back from the file, which proves that the change was saved
    // and not just made in memory.
    EXPECT_EQ(manager()->groups(kUserA, std::nullopt).at(0)->members().dump(), R"([{"did":"gw1","sdid":"12"}])");
}

// A removal whose write fails leaves the group in its file and in the list: the object the
// application holds stays the listed one and takes changes, as after any other failed write.
TEST_F(GroupStoreTest, AFailedRemovalKeepsTheHeldGroupObject) {
    auto m = manager();
    ASSERT_EQ(m->add(kUserA, kKeyLamp, {{"groupName", "hall"}}), 0);  // gid 0
    ASSERT_EQ(m->add(kUserA, kKeyLamp, {{"groupName", "bed"}}), 0);   // gid 1
    // Copies the list of shared pointers, so it keeps the objects and their order whatever the
    // store does with its own list.
    const TevWifiGroupList held = m->groups(kUserA, std::nullopt);
    ASSERT_EQ(held.size(), 2u);
    // A folder at the temporary file's name: the new list cannot be written, even by root.
    const fs::path blocker = fileOf(kUserA).string() + ".tmp." + std::to_string(::getpid());
    // The inner folder makes the directory non-empty, so a plain remove cannot clear it out of the
    // way.
    fs::create_directories(blocker / "x");
    // A failed write during a removal gives 8155, where adding and editing give 8156.
    EXPECT_EQ(m->remove(kUserA, "0"), 8155);
    // Comparing the vectors compares their shared pointers, so this covers both the identity and
    // the order of the groups.
    EXPECT_TRUE(m->groups(kUserA, std::nullopt) == held) << "the same objects, in the same order";
    EXPECT_TRUE(m->holds(held[0]));
    // Has to go before the member is added, or that save would fail for the same reason.
    fs::remove_all(blocker);

    auto recorder = std::make_shared<GroupRecorder>();
    held[0]->setDelegate(recorder);
    held[0]->addDevice("gw1", "11");
    td::drainMain();
    ASSERT_FALSE(recorder->lines.empty());
    EXPECT_EQ(recorder->lines[0], R"(new 0 0 TevWifiGroup [{"did":"gw1","sdid":"11"}])");
    // The file is intact after the failed removal and takes the later change: a fresh manager
    // finds gid 0 with its new member.
    EXPECT_EQ(manager()->groups(kUserA, std::nullopt).at(0)->members().dump(), R"([{"did":"gw1","sdid":"11"}])");
}

// ---- the facade over the shared store ----

class GroupFacadeTest : public ::testing::Test {
protected:
    // Puts a whole answer into one line, the code followed by gid:name for each group, as in
    // "groups 0 0:Default 1:fans". The members are not part of it.
    class Results : public TevWifiSDKDelegate {
    public:
        void didGetGroups(TevWifiSDK&, const TevError& e, const TevWifiGroupList& list) override {
            std::string line = "groups " + std::to_string(e.code);
            for (const auto& g : list) line += " " + g->gid() + ":" + g->groupName();
            lines.push_back(line);
        }
        std::vector<std::string> lines;
    };
    void SetUp() override {
        // The data folder is set through the environment before the SDK starts, so the shared
        // store works in this folder and not in the user's real one.
        dir_ = fs::path(::testing::TempDir()) / ("group-facade-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        ::setenv("TEV_KEYCHAIN", "file", 1);
        ::setenv("TEV_DATA_DIR", dir_.c_str(), 1);
        // Replaces the parts that would need a daemon: it counts as started and initialised, and
        // whatever is sent to it is dropped. The group methods can then run from the files alone.
        TevWifiSDKEnvironment e = tevDefaultWifiSDKEnvironment();
        e.isAppBackground = [] { return false; };
        e.isDaemonStarted = [] { return true; };
        e.sendWithAppID = [](const std::string&) {};
        e.isInited = [] { return true; };
        e.send = [](const tev::Value&) {};
        e.sendWithTimeout = [](const tev::Value&, std::optional<double>, const tev::Value&) {};
        e.netStatus = [] { return 2L; };
        tevSetWifiSDKEnvironment(e);
        TevWifiSDK::startWithAppID(std::string(32, 'a'));
        ASSERT_EQ(TevSDKClientLogInit("openapi.tev.test", 443, "", "PHONE", "model", "Linux", "6.1", "2.02",
                                      dir_.c_str(), 0),
                  0);
        // The store is shared and lives as long as the process, so it is loaded explicitly once
        // the new folder is in place.
        TevGroupManager::sharedInstance()->buildGroupCacheSync();
        TevWifiSDK::sharedInstance().setDelegate(results_);
    }
    // The SDK object and its environment outlive the fixture. The delegate is detached and the
    // replaced environment withdrawn, so later tests do not inherit them.
    void TearDown() override {
        TevWifiSDK::sharedInstance().setDelegate(nullptr);
        tevSetWifiSDKEnvironment(std::nullopt);
        fs::remove_all(dir_);
    }
    // Runs one facade call and returns its answer. The old lines are cleared first and the main
    // queue is drained after the call, because the answer comes through it. If there is not
    // exactly one answer, the text gives their number, so a missing or doubled callback appears in
    // the failure message.
    std::string run(const std::function<void(TevWifiSDK&)>& call) {
        results_->lines.clear();
        call(TevWifiSDK::sharedInstance());
        td::drainMain();
        return results_->lines.size() == 1 ? results_->lines[0] : "(" + std::to_string(results_->lines.size()) + " results)";
    }
    fs::path dir_;
    std::shared_ptr<Results> results_ = std::make_shared<Results>();
};

TEST_F(GroupFacadeTest, GroupMethodsUseTheStore) {
    const std::string token(32, 't');
    const tev::Value unknownDevices = tev::Value::array({{{"did", "gw9"}, {"sdid", "1"}}});
    // An empty name becomes "Default", and the unknown sub-device does not stop the group from
    // being created.
    EXPECT_EQ(run([&](TevWifiSDK& s) { s.addGroup(kUserA, token, kKeyLamp, "", unknownDevices); }), "groups 0 0:Default");
    EXPECT_EQ(run([&](TevWifiSDK& s) { s.addGroup(kUserA, token, kKeyFan, "fans", nullptr); }),
              "groups 0 0:Default 1:fans");
    // This filter is remembered beyond the call and shapes the answers below until another
    // getGroups() replaces it.
    EXPECT_EQ(run([&](TevWifiSDK& s) { s.getGroups(kUserA, token, std::vector<std::string>{kKeyFan}); }), "groups 0 1:fans");
    // The filter of getGroups applies to the lists that follow changes.
    EXPECT_EQ(run([&](TevWifiSDK& s) { s.editGroup(kUserA, token, "0", "lamps", nullptr); }), "groups 0 1:fans");
    EXPECT_EQ(run([&](TevWifiSDK& s) { s.editGroup(kUserB, token, "0", "mine", nullptr); }), "groups 8150");
    // The group is created, as the code 0 says, but it is a lamp group and the remembered filter
    // lets fan groups through, so the list is empty. The filter applies although it was set in a
    // call for user A.
    EXPECT_EQ(run([&](TevWifiSDK& s) { s.addGroup(kUserB, token, kKeyLamp, "b", nullptr); }), "groups 0");
    // The same edit gave 8150 while B had no groups. Now that B has one, the gid is looked up and
    // not found among B's, which gives 8152.
    EXPECT_EQ(run([&](TevWifiSDK& s) { s.editGroup(kUserB, token, "0", "mine", nullptr); }), "groups 8152");
    EXPECT_EQ(run([&](TevWifiSDK& s) { s.removeGroup(kUserB, token, "0"); }), "groups 8155");
    // Passing nullopt removes the filter, so the lamp group and the name it was given meanwhile
    // become visible.
    EXPECT_EQ(run([&](TevWifiSDK& s) { s.getGroups(kUserA, token, std::nullopt); }), "groups 0 0:lamps 1:fans");
    EXPECT_EQ(run([&](TevWifiSDK& s) { s.removeGroup(kUserA, token, "1"); }), "groups 0 0:lamps");
    // B's group, hidden by the filter when it was made, has gid 2, because the numbering continues
    // after A's 0 and 1.
    EXPECT_EQ(run([&](TevWifiSDK& s) { s.getGroups(kUserB, token, std::nullopt); }), "groups 0 2:b");
    // Shows that the facade saved below the folder chosen in SetUp(), at the same relative path
    // the store tests use.
    EXPECT_TRUE(fs::exists(dir_ / "Documents/TevWifiSDK/GroupConfigInfo" / (kUserA + "_group.json")));
}

}  // namespace
