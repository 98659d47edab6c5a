// The application against the real SDK (daemon thread, command channel, client) in the
// test's namespace, with a fake purifier on the local network and no cloud, so the typed
// sign-in fails; the list is then opened without a cloud account and shows the purifier
// the daemon found on the network.
#include <gmock/gmock.h>

#include "devicelist/IoTDeviceList.h"
#include "login/IoTLogin.h"
#include "support/IoTAppE2E.h"
#include "support/fake_purifier_client.h"

namespace iot::test {
namespace {

using namespace tev::ui;
using namespace std::chrono_literals;

constexpr const char* kMac = "ACCF23000101";

TEST_F(AppE2ETest, SignInAndThePurifierInTheList) {
    tev::test::FakePurifierFleet fleet(TEV_SOURCE_DIR);
    fleet.cmd({{"op", "add"}, {"ip", "127.0.0.2"}, {"mac", kMac}, {"did", "did-e2e"}, {"productKey", kProductKey},
               {"passcode", "PASS0101"}});
    ASSERT_NO_FATAL_FAILURE(launchAndWaitForTheSDK());
    auto login = std::dynamic_pointer_cast<IoTLogin>(top());
    ASSERT_NE(login, nullptr);

    // The typed sign-in goes through the channel to the daemon; without the cloud it ends
    // with the SDK's request time-out, or with the daemon's name lookup failing first (the
    // lookup gives up close to the time-out, so a loaded machine sees either).
    testkit::typeNamed(window(), "textUser", "13800000000");
    testkit::typeNamed(window(), "textPass", "pw-e2e-123");
    testkit::tapNamed(window(), "loginButton");
    EXPECT_EQ(model_->hudText(), "登录中...");
    ASSERT_TRUE(waitReal([] { return alertMessage().rfind("登录失败：", 0) == 0; }));
    EXPECT_THAT(alertMessage(), ::testing::AnyOf("登录失败：TEV_SDK_REQUEST_TIMEOUT", "登录失败：TEV_SDK_DNS_FAILED"));
    testkit::pressAlertButton("确定");

    // The list as it opens after a sign-in, here without a cloud account (no uid and token):
    // it asks the SDK and shows the purifier the daemon discovered, new (not bound), in the
    // second section.
    app_->IoTProcessModelDidLogin(0);
    settle();
    auto list = std::dynamic_pointer_cast<IoTDeviceList>(top());
    ASSERT_NE(list, nullptr);
    ASSERT_TRUE(waitReal([&] { return !list->arrayList()[1].empty(); }));
    auto device = list->arrayList()[1][0];
    EXPECT_EQ(device->macAddress(), kMac);
    EXPECT_EQ(device->did(), "did-e2e");
    UITableViewCell* row = list->tableView->cellForRowAtIndexPath({1, 0});
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->detailTextLabel()->textString(), kMac);
    EXPECT_EQ(qobject_cast<UILabel*>(row->accessoryView())->textString(), "未绑定");
    testkit::saveScreenshot(window(), "e2e-device-list");
}

}  // namespace
}  // namespace iot::test
