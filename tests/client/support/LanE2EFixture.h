#pragma once
// End to end on the local network: the real daemon and the real client (channel, message
// center, device cache, device objects) against fake purifiers in the test's namespace.
// The site folder holds the purifier's product file as "pk1" and "pk2".
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/tempdir.h"
#include "coreData/lanIdentity.h"
#include "clock/clock.h"
#include "communication/TevDaemonApi.h"
#include "communication/TevMessageCenter.h"
#include "communication/TevTCP.h"
#include "dispatch/dispatch.h"
#include "plugins/TevCommonData.h"
#include "plugins/TevDeviceCache.h"

namespace tev::test {

class LanE2ETest : public ::testing::Test {
protected:
    static constexpr const char* kAppId = "0123456789abcdef0123456789abcdef";

    static void SetUpTestSuite() {
        std::string tmplPath = tev::test::tempBase() + "/tev-lan-e2e-XXXXXX";
        char* tmpl = tmplPath.data();
        dir() = ::mkdtemp(tmpl);
        ::setenv("TEV_DATA_DIR", dir().c_str(), 1);
        ::setenv("TEV_SITE_DOMAIN", "site.tev.test", 1);
        auto site = std::filesystem::path(dir()) / "Documents" / "TevWifiSDK" / "productFile" / "site.tev.test";
        std::filesystem::create_directories(site);
        for (const char* key : {"pk1", "pk2"})
            std::filesystem::copy_file(TEV_SOURCE_DIR "/app/resources/data.json", site / (std::string(key) + ".json"));
    }
    static void TearDownTestSuite() { std::filesystem::remove_all(dir()); }
    void SetUp() override {
        tev::dispatch::setMainThread();
        TevCommonData::sharedInstance()->resetForTests();
        TevCommonData::sharedInstance()->setAppId(kAppId);
        TevDeviceCache::resetForTests();
        tevSetDaemonApi(nullptr);
        TevTCP::setDelegate(TevMessageCenter::sharedInstance());
    }
    void TearDown() override {
        TevTCP::willTerminate();
        EXPECT_TRUE(pumpUntil([] { return !TevTCP::isDaemonStarted(); }));
        TevTCP::channelQueue()->sync([] {});
        tev::dispatch::drainMain();
    }
    // Lets real time and virtual time pass together (the daemon's discovery and table rules
    // run on the clock seam) until the condition holds.
    template <class F>
    bool pumpUntil(F cond, int seconds = 90) {
        for (int i = 0; i < seconds * 20; ++i) {
            tev::dispatch::drainMain();
            if (cond()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            if (i % 4 == 3) vc_->advance(std::chrono::milliseconds(200));
        }
        return cond();
    }
    // A device login answered on real time alone, after a newly heard MAC's first-login wait
    // has passed: its own waits (the client's 10 s, the daemon's worker deadlines) run on
    // virtual time, which pumpUntil would let run ahead of a loaded daemon thread.
    template <class F>
    bool loginAnswered(F cond, int seconds = 30) {
        vc_->advance(std::chrono::seconds(kLanFirstLoginWait));
        for (int i = 0; i < seconds * 200; ++i) {
            tev::dispatch::drainMain();
            if (cond()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return cond();
    }
    static TevWifiDeviceRef device(const char* mac) {
        for (auto& d : TevDeviceCache::devices()) {
            if (d->macAddress() == mac) return d;
        }
        return nullptr;
    }
    static std::string& dir() {
        static std::string d;
        return d;
    }

    tev::clock::ScopedVirtualClock vc_;
};

}  // namespace tev::test
