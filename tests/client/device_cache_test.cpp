// The device cache: identity rules, the unavailable mark, one object per device, and the
// product description text kept per file version.
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "communication/TevMessageTargets.h"
#include "plugins/TevCommonData.h"
#include "plugins/TevDeviceCache.h"
#include "plugins/TevProductFileText.h"

namespace {

// A complete list entry in which only MAC, did and status vary. The other values are the baseline
// that later checks rely on, such as being local and not disabled.
tev::Value entry(const char* mac, const char* did, const char* status = "online") {
    tev::Value e = {{"did", did}, {"productKey", "pk"}, {"productName", "净化器"}, {"mac", mac}, {"ip", "192.168.77.9"},
                    {"type", "normal"}, {"netStatus", status}, {"isLocal", true}, {"isBind", false},
                    {"isDisabled", false}, {"isProductDefined", true}, {"remark", ""}, {"alias", ""}};
    return e;
}

class DeviceCacheTest : public ::testing::Test {
protected:
    // The cache and the common data outlive a single test, so both are cleared to make device
    // counts and indices start from nothing.
    void SetUp() override {
        TevDeviceCache::resetForTests();
        TevCommonData::sharedInstance()->resetForTests();
    }
    static tev::Value list(std::initializer_list<tev::Value> entries) { return tev::Value(entries); }
};

}  // namespace

TEST_F(DeviceCacheTest, IdentityRules) {
    struct Lookup {
        const char* name;
        tev::Value key;
        int expected;  // index into the cache, -1 for nothing
    };
    // The position in this list becomes the index in devices(), which the expected column below
    // refers to.
    TevDeviceCache::addDevices(list({entry("AA", "D1"), entry("BB", ""), entry("CC", "D3")}));
    auto all = TevDeviceCache::devices();
    ASSERT_EQ(all.size(), 3u);
    // A did finds its device on its own. A given MAC must match as well, so "aa" does not find
    // "AA". A cached device without a did is found by MAC whatever did is asked for (BB with DX),
    // but one that has a did is not (AA with D2).
    Lookup lookups[] = {
        {"did alone", {{"did", "D3"}}, 2},
        {"did and mac", {{"mac", "AA"}, {"did", "D1"}}, 0},
        {"mac of a device without did", {{"mac", "BB"}, {"did", "DX"}}, 1},
        {"mac cached with another did", {{"mac", "AA"}, {"did", "D2"}}, -1},
        {"letter case counts", {{"mac", "aa"}, {"did", "D1"}}, -1},
        {"empty key", tev::Value::object(), -1},
    };
    for (const auto& l : lookups) {
        SCOPED_TRACE(l.name);
        auto got = TevDeviceCache::getDeviceFromDict(l.key);
        // Compares pointers: the lookup must return the cached object itself, not an equal copy.
        EXPECT_EQ(got, l.expected < 0 ? nullptr : all[l.expected]);
    }
}

TEST_F(DeviceCacheTest, EntriesMakeUpdateAndMarkUnavailable) {
    // Three entries, two objects: "D9" has no MAC and is skipped.
    TevDeviceCache::addDevices(list({entry("AA", ""), entry("", "D9"), entry("BB", "D2")}));
    auto first = TevDeviceCache::devices();
    ASSERT_EQ(first.size(), 2u) << "an entry without mac makes no object";
    EXPECT_EQ(first[0]->did(), "");

    // MAC "AA" comes back with a did: the same object takes it (rule 3).
    TevDeviceCache::addDevices(list({entry("AA", "D1", "controlled")}));
    auto second = TevDeviceCache::devices();
    ASSERT_EQ(second.size(), 2u);
    // Keeping the object matters to callers that already hold it, because they see the new did and
    // status through their pointer.
    EXPECT_EQ(second[0], first[0]);
    EXPECT_EQ(second[0]->did(), "D1");
    EXPECT_EQ(second[0]->netStatus(), TevDeviceControlled);
    EXPECT_EQ(second[1]->netStatus(), TevDeviceUnavailable) << "missing from the newer list";

    // Back in a later list: the same object, available again.
    TevDeviceCache::addDevices(list({entry("AA", "D1"), entry("BB", "D2", "offline")}));
    auto third = TevDeviceCache::devices();
    ASSERT_EQ(third.size(), 2u);
    EXPECT_EQ(third[1], first[1]);
    EXPECT_EQ(third[1]->netStatus(), TevDeviceOffline);

    // A new did for a cached MAC is a second device.
    TevDeviceCache::addDevices(list({entry("AA", "D7")}));
    // AA with D1, AA with D7 and BB with D2 are now cached side by side.
    EXPECT_EQ(TevDeviceCache::devices().size(), 3u);

    // An empty list marks every device unavailable; nothing is dropped.
    TevDeviceCache::addDevices(tev::Value::array());
    for (auto& d : TevDeviceCache::devices()) EXPECT_EQ(d->netStatus(), TevDeviceUnavailable);
    EXPECT_EQ(TevDeviceCache::devices().size(), 3u);
}

TEST_F(DeviceCacheTest, ADeviceNamedTwiceInOneListIsOneObject) {
    tev::Value again = entry("AA", "D1", "controlled");
    TevDeviceCache::addDevices(list({entry("AA", "D1"), again}));
    auto all = TevDeviceCache::devices();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0]->netStatus(), TevDeviceControlled) << "the second entry updates the object";
}

TEST_F(DeviceCacheTest, NewObjectFieldsAndEntryFields) {
    // An entry with nothing but a MAC shows the starting values: a new device is unavailable and
    // disabled until an entry says otherwise.
    TevDeviceCache::addDevices(list({tev::Value{{"mac", "AA"}}}));
    // The pointer is held through the whole test. Later updates are visible through it because
    // they change the object in place.
    auto d = TevDeviceCache::devices().at(0);
    EXPECT_EQ(d->netStatus(), TevDeviceUnavailable);
    EXPECT_TRUE(d->isDisabled());
    EXPECT_FALSE(d->isLAN());
    EXPECT_EQ(d->passcode(), "");
    EXPECT_FALSE(d->isOnline());

    // The cached device has no did yet, so it is matched by MAC and takes "D1" from this entry.
    tev::Value e = entry("AA", "D1", "offline");
    e["remark"] = "客厅";
    e["type"] = "centralControl";
    TevDeviceCache::addDevices(list({e}));
    EXPECT_EQ(d->remark(), "客厅");
    EXPECT_EQ(d->productType(), TevDeviceNormal) << "type is taken at creation only";
    EXPECT_TRUE(d->isOnline()) << "an offline device seen on the local network counts as online";
    EXPECT_FALSE(d->isConnected());
    EXPECT_FALSE(d->isDisabled());

    // Wrongly typed values count as absent; other did texts do not replace a did.
    TevDeviceCache::pushEvents({{"mac", "AA"}, {"did", "D1"}}, {{"remark", 5}, {"isLocal", "yes"}, {"did", "D2"}});
    // The number 5 for a text and the text "yes" for a flag are ignored, so both fields keep the
    // values from the last list.
    EXPECT_EQ(d->remark(), "客厅");
    EXPECT_TRUE(d->isLAN());
    EXPECT_EQ(d->did(), "D1");
    // The empty and the unknown status text are treated like "unavailable" and do not raise an
    // error.
    for (const char* s : {"unavailable", "", "gone"}) {
        TevDeviceCache::pushDeviceEvents(d, {{"netStatus", s}});
        EXPECT_EQ(d->netStatus(), TevDeviceUnavailable) << s;
    }

    // A bind answer names the did only.
    TevDeviceCache::pushEvents({{"did", "D1"}}, {{"isBind", true}});
    EXPECT_TRUE(d->isBind("uid-1"));
    EXPECT_EQ(TevDeviceCache::getLanDeviceFromCache("AA"), d);
    // An empty MAC must not match anything.
    EXPECT_EQ(TevDeviceCache::getLanDeviceFromCache(""), nullptr);
}

TEST_F(DeviceCacheTest, SubscribedDevicesForTheHandshake) {
    TevDeviceCache::addDevices(list({entry("AA", "D1"), entry("BB", "D2")}));
    // With no subscription the result is absent, not an empty array, so callers have to test for a
    // value first.
    EXPECT_FALSE(TevDeviceCache::subscribedDevices().has_value());
    TevDeviceCache::pushEvents({{"mac", "BB"}, {"did", "D2"}}, {{"isSubscribed", true}, {"errorCode", 0}});
    auto subs = TevDeviceCache::subscribedDevices();
    ASSERT_TRUE(subs.has_value());
    // The entry is reduced to MAC and did, and the device without a subscription, AA, is left out.
    EXPECT_EQ(*subs, tev::Value::parse(R"([{"mac": "BB", "did": "D2"}])"));
    // The target gives the same answers as the static functions, since both work on the one cache.
    auto target = tevDeviceCacheTarget();
    EXPECT_EQ(target->subscribedDevices(), subs);
    EXPECT_EQ(target->devices().size(), 2u);
}

TEST_F(DeviceCacheTest, ProductTextIsReadOncePerFileVersion) {
    auto dir = std::filesystem::temp_directory_path() / ("tev-pf-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // The folder is set with a trailing slash, and the path checked below still has a single
    // separator before the file name.
    TevCommonData::sharedInstance()->setProductFilePath(dir.string() + "/");
    auto file = dir / "pk.json";
    { std::ofstream(file) << "\xEF\xBB\xBF{\"v\": 1}"; }

    // The counter runs on across tests, so the checks compare differences from this value.
    std::size_t reads = tevProductFileReads();
    TevDeviceCache::addDevices(list({entry("AA", "D1"), entry("BB", "D2")}));
    auto d = TevDeviceCache::devices().at(0);
    EXPECT_EQ(d->productFilePath(), file.string());
    EXPECT_EQ(d->productUI(), "{\"v\": 1}") << "the byte-order mark is not part of the text";
    // Fifty events on one device, with a second device of the same product in the cache, must not
    // add a read to the first one.
    for (int i = 0; i < 50; ++i) TevDeviceCache::pushDeviceEvents(d, {{"cmd", 2006}});
    EXPECT_EQ(tevProductFileReads() - reads, 1u) << "one read for every event of every device";

    // A new file version is read again.
    { std::ofstream(file) << "{\"v\": 22}"; }
    // The modification time is set explicitly because two writes in quick succession could
    // otherwise carry the same time stamp and look like one version.
    struct timeval later[2] = {{2000000000, 0}, {2000000000, 0}};
    ASSERT_EQ(::utimes(file.c_str(), later), 0);
    // An event without any field is enough to make the device notice the new file version.
    TevDeviceCache::pushDeviceEvents(d, tev::Value::object());
    EXPECT_EQ(d->productUI(), "{\"v\": 22}");
    EXPECT_EQ(tevProductFileReads() - reads, 2u);

    auto info = TevDeviceCache::getProductInfo("pk", std::nullopt);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ((*info)["result"], 0);
    // The second argument restricts the products asked for. "pk" is not in the list, so there is
    // no answer at all rather than an error result.
    EXPECT_FALSE(TevDeviceCache::getProductInfo("pk", tev::Value::parse(R"(["other"])")).has_value());

    // Both path and text from an event replace the fields; the text alone does not.
    TevDeviceCache::pushDeviceEvents(d, {{"productUI", "X"}});
    EXPECT_EQ(d->productUI(), "{\"v\": 22}");
    TevDeviceCache::pushDeviceEvents(d, {{"productFilePath", "/p"}, {"productUI", "X"}});
    EXPECT_EQ(d->productUI(), "X");

    // A product key that is not a plain name never becomes a path.
    TevDeviceCache::pushDeviceEvents(d, {{"productKey", "../../etc/passwd"}});
    // A key with separators and ".." is refused before a path is built, and the info call reports
    // 1. A valid key whose file is missing reports 2, as checked below.
    EXPECT_FALSE(d->productFilePath().has_value());
    EXPECT_EQ((*TevDeviceCache::getProductInfo("../../etc/passwd", std::nullopt))["result"], 1);

    std::filesystem::remove(file);
    TevDeviceCache::pushDeviceEvents(d, {{"productKey", "pk"}});
    EXPECT_EQ((*TevDeviceCache::getProductInfo("pk", std::nullopt))["result"], 2);
    std::filesystem::remove_all(dir);
}

TEST(ProductFileTextTest, EncodingsBecomeUtf8) {
    auto dir = std::filesystem::temp_directory_path() / ("tev-enc-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // The UTF-16 samples contain zero bytes, so they are built with an explicit length of 8: a
    // two-byte mark and three two-byte units. The middle unit 0x51C0 becomes E5 87 80 in UTF-8.
    // The last sample is not valid UTF-8 and has no mark, so E9 is read as Latin-1 and becomes C3
    // A9.
    struct Case {
        const char* name;
        std::string bytes;
        std::string text;
    } cases[] = {
        {"utf-8", "{\"n\":\"\xE5\x87\x80\"}", "{\"n\":\"\xE5\x87\x80\"}"},
        {"utf-16le", std::string("\xFF\xFE{\0\xC0\x51}\0", 8), "{\xE5\x87\x80}"},
        {"utf-16be", std::string("\xFE\xFF\0{\x51\xC0\0}", 8), "{\xE5\x87\x80}"},
        {"latin-1", "caf\xE9", "caf\xC3\xA9"},
    };
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto path = (dir / ("f" + std::to_string(i++) + ".json")).string();
        { std::ofstream(path, std::ios::binary) << c.bytes; }
        EXPECT_EQ(tevProductFileText(path), c.text);
    }
    // A file that cannot be read gives no value, which differs from an empty text.
    EXPECT_FALSE(tevProductFileText((dir / "missing.json").string()).has_value());
    EXPECT_FALSE(tevProductFilePath("", "pk").has_value());
    // The separator is added when the folder lacks one, so "/a" and "/a/" are both usable.
    EXPECT_EQ(tevProductFilePath("/a", "pk"), "/a/pk.json");
    // The key must be a plain name: empty, dots alone, a slash or a blank all give no path.
    for (const char* bad : {"", "..", "a/b", "a b", "."}) EXPECT_FALSE(tevProductFilePath("/a", bad).has_value()) << bad;
    std::filesystem::remove_all(dir);
}
