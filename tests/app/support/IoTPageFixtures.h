#pragma once
// Fixtures several screen tests share: the launched application with the test screens in
// place, for the registration and password-reset pages (with the SMS application secret)
// and for screenshots in both window heights.
#include "support/IoTAppTestKit.h"
#include "support/IoTTestScreens.h"

namespace iot::test {

inline const std::string kSmsSecret = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";

// Registration and password reset: the pages ask the SMS code with this secret.
class SmsPagesTest : public AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        registerTestScreens();
        IoTAppSettings::shared().smsAppSecret = kSmsSecret;
        launch();
    }
    static void dismissAlert() { tev::ui::testkit::pressAlertButton("确定"); }
};

// The window at the height the test's parameter gives (320 points wide).
class ScreenshotTest : public AppTest, public ::testing::WithParamInterface<int> {
protected:
    void SetUp() override {
        AppTest::SetUp();
        registerTestScreens();
        tev::ui::UIScreen::setBounds(QSize(320, GetParam()));
        launch();
    }
    // Saves the window as name-<height>, checks the picture has the window's shape and shows
    // each of `texts` (expectShows).
    void shot(const std::string& name, const std::vector<std::string>& texts = {}) {
        settle();
        const QImage img = screenshot(name + "-" + std::to_string(GetParam()));
        ASSERT_FALSE(img.isNull()) << name;
        EXPECT_EQ(img.height() * 320, img.width() * GetParam()) << name;
        SCOPED_TRACE(name);
        expectShows(img, texts);
    }
};

}  // namespace iot::test
