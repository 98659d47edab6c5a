// The product a LAN session encodes its writes with, against the real daemon on virtual time:
// the module's own answer to the hardware question or the cloud's binding confirm it; what
// datagrams name does not, since anyone may send them from the module's own address. A module
// that gives no hardware answer while a host forging its address names another product every
// 0.3 s never gets a write laid out for that product: writes are refused with a clear error
// until the module, asked again in session, tells its own. And a write before the first login
// is answered "not ready", whatever became of the product file.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <cctype>
#include <cstdlib>
#include <string>

#include "process/dataPointCodec.h"
#include "process/productModelCache.h"
#include "support/lanClaimFixture.h"
#include "tool/TevWifiErrorCode.h"

namespace {

using namespace tevtest::lanclaim;

// {"Switch": true} as laid out by a product's file (hex of the P0), "" when it cannot be.
std::string switchOnIn(DaemonRunner& daemon, const char* productKey) {
    std::string hex;
    daemon.onDaemon([&](TevDaemonState&) {
        auto model = TevWifiSDKGetProductModel(productKey);
        if (model == nullptr) return;
        cJSON* data = cJSON_Parse("{\"Switch\":true}");
        int len = 0, code = 0;
        unsigned char* p0 = nullptr;
        TevWifiSDKEncodeWithModel(model.get(), data, nullptr, &len, &p0, &code);
        cJSON_Delete(data);
        if (p0 == nullptr) return;
        hex = hexOf(std::string(reinterpret_cast<const char*>(p0), static_cast<std::size_t>(len)));
        std::free(p0);
    });
    for (char& c : hex) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return hex;
}

// The choice itself, in every combination of what there is to go by.
TEST(SessionProductChoiceTest, TheModuleOrTheCloudConfirmsADatagramOnlyWhileItsAddressNamedOneProduct) {
    deviceInfo_t cloud{};
    TEV_COPY_FIELD(cloud.productKey, "cloudPk");
    cloud.type = 1;
    const lanIdentity_t named = TevLanMakeIdentity(kDid, "namedPk", 0);
    const struct {
        const char* name;
        const char* moduleKey;
        bool bound, hasNamed, namedTwo;
        const char* key;
        int type;
        bool confirmed;
    } cases[] = {
        {"the module's answer first", "modulePk", true, true, true, "modulePk", 2, true},
        {"the module's answer, unbound", "modulePk", false, true, false, "modulePk", 2, true},
        {"no answer: the cloud's binding", "", true, true, true, "cloudPk", 1, true},
        {"no answer, unbound: the one product its address named", "", false, true, false, "namedPk", 0, false},
        {"no answer, unbound, two named: the record's held", "", false, true, true, "recordPk", 2, false},
        {"nothing to go by: the record's", "", false, false, false, "recordPk", 2, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const lanSessionProduct_t p = TevWifiSDKChooseSessionProduct(
            c.moduleKey, c.bound ? &cloud : nullptr, c.hasNamed ? &named : nullptr, c.namedTwo, "recordPk", 2);
        EXPECT_STREQ(p.productKey, c.key);
        EXPECT_EQ(p.type, c.type);
        EXPECT_EQ(p.confirmed, c.confirmed);
    }
}

class LanFirstWriteTest : public LanDaemonFixture {};

// When the forger names the other product: before the login, beside the purifier's own
// notices; once the session runs; or alone for 40 s while the purifier is silent (away, or
// restarting), the login following its return.
enum class Forged { BeforeTheLogin, AfterTheLogin, AloneWhileThePurifierIsSilent };

class LanSessionProductTest : public LanDaemonFixture, public ::testing::WithParamInterface<Forged> {
protected:
    // The forger's three notices of a second, and G's own notice every tenth second.
    void second(LanHost& forger, int s) {
        for (int i = 0; i < 3; ++i) forger.send(onlineNotice(kMac, kDid, kOtherPk));
        if (s % 10 == 0) fleet_.cmd({{"op", "announce"}, {"mac", kMac}});
    }
    // A write of {"Switch": true}: its answer's error code; what reached G is checked apart.
    int switchOn() {
        client_.send(json{{"cmd", 1035}, {"sn", ++sn_}, {"mac", kMac}, {"did", kDid}, {"data", {{"Switch", true}}}});
        auto reply = client_.readCmd(1036, 30000);
        return reply ? reply->value("errorCode", -1) : -1;
    }
    // Every control G received, laid out as `own` (none in another layout).
    void expectOnlyOwnLayout(const std::string& own, const std::string& other) {
        for (const auto& p0 : fleet_.stats(kMac).value("businessLog", json::array())) {
            const std::string hex = p0.get<std::string>();
            if (hex.rfind("01", 0) != 0) continue;  // status queries
            EXPECT_NE(hex, other) << "a write reached the purifier laid out for another product";
            EXPECT_EQ(hex, own);
        }
    }
};

TEST_P(LanSessionProductTest, NoWriteIsLaidOutForAProductOnlyAForgerNamed) {
    writeOtherProductFile();
    const std::string own = switchOnIn(daemon_, kPk), other = switchOnIn(daemon_, kOtherPk);
    ASSERT_FALSE(own.empty());
    ASSERT_NE(own, other);
    addPurifier();
    fleet_.cmd({{"op", "set"}, {"mac", kMac}, {"noAnswer", json::array({0x13})}});  // no hardware answer
    LanHost forger(kIp);  // G's own source address
    if (GetParam() == Forged::BeforeTheLogin) forger.send(onlineNotice(kMac, kDid, kOtherPk));
    fleet_.cmd({{"op", "announce"}, {"mac", kMac}});
    ASSERT_TRUE(daemon_.waitUntil([](TevDaemonState&) { return TevWifiSDKGetLocalDeviceByMAC(kMac) != nullptr; }));
    if (GetParam() == Forged::AloneWhileThePurifierIsSilent) {
        fleet_.cmd({{"op", "set"}, {"mac", kMac}, {"answerDiscovery", false}});
        for (int s = 1; s <= 40; ++s) {
            for (int i = 0; i < 3; ++i) forger.send(onlineNotice(kMac, kDid, kOtherPk));
            clock_->advance(std::chrono::seconds(1));
            daemon_.waitPasses(1);
        }
        fleet_.cmd({{"op", "set"}, {"mac", kMac}, {"answerDiscovery", true}});
    }
    ASSERT_EQ(subscribe().value("errorCode", -1), 0);
    ASSERT_TRUE(secondsUntilSessionAt(kIp, 30, [&](int s) {
        if (GetParam() != Forged::AfterTheLogin) second(forger, s);
    }));
    // Twenty writes, a second apart, while the forger names the other product every 0.3 s.
    int refused = 0, done = 0;
    for (int s = 1; s <= 20; ++s) {
        second(forger, s);
        clock_->advance(std::chrono::seconds(1));
        const int code = switchOn();
        if (code == 0) ++done;
        if (code == TEV_SDK_DEVICE_NOT_READY) ++refused;
        EXPECT_TRUE(code == 0 || code == TEV_SDK_DEVICE_NOT_READY) << "write " << s << ": " << code;
    }
    EXPECT_TRUE(tev::test::eventually([&] { return writesReceived() == done; }));
    expectOnlyOwnLayout(own, other);
    if (refused > 0) {
        EXPECT_NE(readFile(sysPath()).find("is not confirmed: the module has not told its own"), std::string::npos)
            << "a refusal says why";
    }
    EXPECT_GE(fleet_.count(kMac, "hwReqs"), 2) << "the session asked the module again";
    bool sameSession = false;
    daemon_.onDaemon([&](TevDaemonState&) { sameSession = inSessionAt(kIp); });
    EXPECT_TRUE(sameSession) << "the purifier keeps its session";

    // The module answers the hardware question now: asked again, it confirms its own product,
    // and every write reaches it laid out for it while the forger goes on.
    fleet_.cmd({{"op", "set"}, {"mac", kMac}, {"noAnswer", json::array()}});
    bool confirmed = false;
    for (int s = 21; s <= 40 && !confirmed; ++s) {
        second(forger, s);
        clock_->advance(std::chrono::seconds(1));
        daemon_.waitPasses(2);
        daemon_.onDaemon([&](TevDaemonState&) {
            auto* n = TevWifiSDKGetLocalDeviceByMAC(kMac);
            confirmed = n != nullptr && n->productConfirmed != 0;
        });
    }
    ASSERT_TRUE(confirmed) << "the module's answer to the question asked again confirms its product";
    const int before = writesReceived();
    for (int i = 0; i < 3; ++i) {
        second(forger, 41 + i);
        EXPECT_EQ(switchOn(), 0);
    }
    EXPECT_TRUE(tev::test::eventually([&] { return writesReceived() == before + 3; }));
    expectOnlyOwnLayout(own, other);
    daemon_.onDaemon([](TevDaemonState&) { EXPECT_STREQ(TevWifiSDKGetLocalDeviceByMAC(kMac)->deviceInfo.productKey, kPk); });
}

INSTANTIATE_TEST_SUITE_P(Orders, LanSessionProductTest,
                         ::testing::Values(Forged::BeforeTheLogin, Forged::AfterTheLogin,
                                           Forged::AloneWhileThePurifierIsSilent),
                         [](const auto& info) {
                             switch (info.param) {
                                 case Forged::BeforeTheLogin: return std::string("ForgedBeforeTheLogin");
                                 case Forged::AfterTheLogin: return std::string("ForgedAfterTheLogin");
                                 default: return std::string("ForgedAloneWhileThePurifierIsSilent");
                             }
                         });

// A subscribed purifier on the LAN whose first login has not happened yet (the first-login
// wait runs), its product's file not downloaded: a write is answered "not ready" (8031), as
// it is once the file is there; nothing reaches the purifier.
TEST_F(LanFirstWriteTest, AWriteBeforeTheFirstLoginIsAnsweredNotReady) {
    for (const bool withFile : {false, true}) {
        SCOPED_TRACE(withFile ? "its product file stored" : "no product file");
        const std::string mac = withFile ? "ACCF23000081" : "ACCF23000080";
        const std::string did = "d-" + mac;
        const std::string pk = withFile ? kPk : "f00dfeedf00dfeedf00dfeedf00dfeed";
        fleet_.cmd({{"op", "add"}, {"ip", withFile ? "127.0.0.81" : "127.0.0.80"}, {"mac", mac}, {"did", did},
                    {"productKey", pk}, {"passcode", "PC8"}, {"status", kStatus}});
        fleet_.cmd({{"op", "announce"}, {"mac", mac}});
        ASSERT_TRUE(daemon_.waitUntil(
            [&](TevDaemonState&) { return TevWifiSDKGetLocalDeviceByMAC(mac.c_str()) != nullptr; }));
        client_.send(json{{"cmd", 1029}, {"sn", ++sn_}, {"mac", mac}, {"did", did}});
        auto subscribed = client_.readCmd(1030, 30000);
        ASSERT_TRUE(subscribed);
        client_.send(json{{"cmd", 1035}, {"sn", ++sn_}, {"mac", mac}, {"did", did}, {"data", {{"Switch", true}}}});
        auto reply = client_.readCmd(1036, 30000);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->value("errorCode", -1), TEV_SDK_DEVICE_NOT_READY) << reply->dump();
        EXPECT_EQ(fleet_.count(mac, "business"), 0);
    }
}

}  // namespace
