// The add-device wizard: the step frame (header per page, cancel, cancel-to, next-to), the
// scan page with QR binding, one-step configuration on virtual time and the access-point
// pages, with the SDK's answers given through the facade's result entry points.
#include <fstream>

#include "model/IoTLog.h"
#include "store/NSUserDefaults.h"
#include "store/SecureStore.h"
#include "support/IoTWizardTestKit.h"
#include "support/QrTestImage.h"
#include "wizard/IoTAddDevice.h"
#include "wizard/IoTBindFailed.h"
#include "wizard/IoTConfigure.h"
#include "wizard/IoTConfigureFailed.h"
#include "wizard/IoTConfigureResult.h"
#include "wizard/IoTDisconnected.h"
#include "wizard/IoTSetWifi.h"
#include "wizard/IoTSoftAPConfigure.h"
#include "wizard/IoTWaitForConfigure.h"
#include "wizard/IoTWifiUtil.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QDir>
#include <QComboBox>
#include <QFileDialog>
#include <QPushButton>
#include <QStandardPaths>
#include <QTest>

namespace iot::test {
namespace {

using namespace tev::ui;
using namespace std::chrono_literals;

// The application goes to the background and comes back to the front.
void backToFront() {
    // Both calls are needed: pages reread the network, or hide their notice, when the application
    // returns to the front, and that return needs a background state before it.
    UIApplication::sharedApplication().enterBackground();
    UIApplication::sharedApplication().enterForeground();
    testkit::processEvents();
}

// Tells whether the shared process model still lists this very frame as open; frames are compared
// by pointer, not by content. The tests use it to see that a closed wizard has also left the
// model.
bool registered(const std::shared_ptr<IoTStepFrame>& f) {
    for (const auto& x : IoTProcessModel::sharedModel()->stepFrames())
        if (x == f) return true;
    return false;
}

// ---- step frame ----

TEST_F(WizardTest, HeaderFollowsEachPage) {
    // The pages are pushed one above another into the same frame, so the header has to follow from
    // whatever step the previous page left, backwards as well as forwards: 1, 2, 3, 2, 3.
    auto f = openWizard();
    ASSERT_NE(f, nullptr);
    const auto steps = IoTProcessModel::generalSteps();
    // The scan page is the second entry of the step table, index 1; index 0 belongs to the hotspot
    // page, which opens in a second wizard.
    EXPECT_EQ(f->currentStepIndex(), 1);
    EXPECT_EQ(header(), "搜索设备");
    EXPECT_EQ(f->textStep->geometry(), steps[1].frames);
    EXPECT_FALSE(f->imgStep->image().isNull());
    EXPECT_TRUE(registered(f));

    struct Case {
        // A factory rather than a finished page, so that a page is created when its case runs.
        std::function<std::shared_ptr<UIViewController>()> make;
        std::int64_t step;
        std::string text;
    };
    // Header texts are compared exactly, so the three leading blanks of "   按键" count.
    const std::vector<Case> cases = {
        {[] { return std::make_shared<IoTAddDevice>(); }, 2, "输入密码"},
        {[] { return IoTConfigure::initWithSkyjoin("TevHome", "pw"); }, 3, "配置"},
        {[] { return IoTConfigure::initWithQueryPasscode(makeDevice({.mac = "AC0001", .did = "d1"})); }, 2, "   按键"},
        {[] { return std::make_shared<IoTBindFailed>(); }, 3, "配置"},
    };
    for (const auto& c : cases) {
        push(c.make());
        EXPECT_EQ(f->currentStepIndex(), c.step) << c.text;
        EXPECT_EQ(header(), c.text);
        // The label's rectangle comes from the same table entry as the step, so a changed index
        // must move the label as well as change its text.
        EXPECT_EQ(f->textStep->geometry(), steps[static_cast<size_t>(c.step)].frames) << c.text;
    }
    // An index outside the table selects the first step.
    f->setCurrentStepIndex(9);
    // The last case left the index at 3, so reading 0 here shows that 9 was turned into the first
    // step and not just ignored.
    EXPECT_EQ(f->currentStepIndex(), 0);
    f->setCurrentStepIndex(-1);
    EXPECT_EQ(f->currentStepIndex(), 0);
}

// The header's back button acts by the page on top: it either pops one page or closes the whole
// wizard and shows the device list. Each case opens a fresh wizard, since half of the roads end
// it.
TEST_F(WizardTest, BackActionPerPage) {
    struct Case {
        const char* name;
        std::function<std::shared_ptr<UIViewController>()> make;
        // True when the button pops one page and leaves the wizard open, false when it closes the
        // wizard.
        bool keepsWizard;
    };
    const std::vector<Case> cases = {
        {"password", [] { return std::make_shared<IoTAddDevice>(); }, true},
        {"configure", [] { return IoTConfigure::initWithSkyjoin("TevHome", "pw"); }, true},
        {"countdown", [] { return IoTWaitForConfigure::initWithTimeout(60, TevWifiSkyjoin); }, true},
        {"bind failed", [] { return std::make_shared<IoTBindFailed>(); }, false},
        {"one-step failed", [] { return std::make_shared<IoTConfigureFailed>(); }, false},
        {"result", [] { return IoTConfigureResult::initWithResult(-1); }, false},
        {"scan page", nullptr, false},
    };
    for (const auto& c : cases) {
        auto f = openWizard();
        if (c.make) push(c.make());
        // Measured after the push. With one page above the scan page the depth is 2, so a plain
        // step back must leave 1.
        const size_t depth = f->navCtrl()->viewControllers().size();
        testkit::tapNamed(f->view(), "btnCancel");
        settle();
        if (c.keepsWizard) {
            EXPECT_EQ(top(), f) << c.name;
            EXPECT_EQ(f->navCtrl()->viewControllers().size(), depth - 1) << c.name;
            EXPECT_TRUE(registered(f)) << c.name;
            f->cancel(false);  // the scan page closes it
            settle();
        }
        // Whichever road was taken, the frame must now be off the outer stack, out of the model's
        // list and without its inner navigation controller.
        EXPECT_EQ(top(), list_) << c.name;
        EXPECT_FALSE(registered(f)) << c.name;
        EXPECT_EQ(f->navCtrl(), nullptr) << c.name;
    }
}

TEST_F(WizardTest, CancelToTargets) {
    // The list already in the outer stack: popped back to, the same screen.
    auto f = openWizard();
    // The target is worked out from the stack the frame stands in. With a list below, cancelTo
    // pops to that object, so its state survives, instead of building a second list.
    f->cancelTo(IoTWizardDeviceListTarget(f), true);
    settle();
    EXPECT_EQ(top(), list_);
    EXPECT_FALSE(registered(f));

    // No list below: a new one is pushed.
    nav()->popToRootViewControllerAnimated(false);
    settle();
    auto root = top();
    // No list is in the stack now to open a wizard from, so the frame is built by hand; it gets
    // its steps before it is pushed because the header is drawn from them.
    auto g = IoTStepFrame::initWithRootViewController(IoTScanResult::initWithDevices({}));
    g->setSteps(IoTProcessModel::generalSteps());
    nav()->pushViewController(g, false);
    settle();
    g->cancelTo(IoTWizardDeviceListTarget(g), false);
    settle();
    auto fresh = std::dynamic_pointer_cast<IoTDeviceList>(top());
    ASSERT_NE(fresh, nullptr);
    // A different object from the fixture's list proves that a new one was made. The stack size of
    // 2 below shows that it took the frame's place above the root rather than lying on top of it.
    EXPECT_NE(fresh, list_);
    ASSERT_EQ(nav()->viewControllers().size(), 2u);
    EXPECT_EQ(nav()->viewControllers()[0], root);

    // Not a screen: only the warning, the frame stays with an empty content area.
    fresh->onAddItem();
    settle();
    auto h = frame();
    ASSERT_NE(h, nullptr);
    // A null target still takes the frame out of the model's list, although the frame remains the
    // top screen.
    h->cancelTo(nullptr, true);
    settle();
    EXPECT_EQ(top(), h);
    EXPECT_FALSE(registered(h));
    const auto lines = IoTLogCaptured();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "warning: Can't push to this viewcontroller. Please check input param is valid."),
              lines.end());
}

TEST_F(WizardTest, NextToKeepsTheFirstWizardOpen) {
    // The manual road opens a second frame on top of the first instead of pushing into it, so two
    // wizards are registered at once and frame() changes its meaning after onManual().
    auto first = openWizard();
    auto failed = std::make_shared<IoTConfigureFailed>();
    push(failed);
    failed->onManual();
    settle();
    auto second = frame();
    ASSERT_NE(second, first);
    EXPECT_NE(pageAs<IoTSetWifi>(), nullptr);
    // The second wizard has its own step table and starts at index 0, while the first one began at
    // 1.
    EXPECT_EQ(second->currentStepIndex(), 0);
    EXPECT_EQ(header(), "选择设备热点");
    EXPECT_TRUE(registered(first));
    EXPECT_TRUE(registered(second));
    // The frame is looked up from the page: the failed page still belongs to the first wizard even
    // though the second one now covers it.
    EXPECT_EQ(IoTStepFrameOf(failed.get()), first);
    // The second wizard's first page keeps the frame it came from, the one a retry at the end of
    // the access-point road shows again.
    EXPECT_EQ(pageAs<IoTSetWifi>()->lastStep, first);
    // Half a second later the first wizard is back on its scan page.
    ASSERT_TRUE(testkit::advance(500ms));
    // The failed page has been popped underneath the second wizard, so whoever returns to the
    // first finds the scan page and not the old failure.
    ASSERT_EQ(first->navCtrl()->viewControllers().size(), 1u);
    EXPECT_NE(std::dynamic_pointer_cast<IoTScanResult>(first->navCtrl()->topViewController()), nullptr);
}

// A frame that leaves the navigation stack by a road other than its own cancel (the second
// wizard ending on the list, a pop to the list, sign-out) leaves the open-frame list too.
TEST_F(WizardTest, FrameLeavesTheListWithTheStack) {
    auto first = openWizard();
    auto failed = std::make_shared<IoTConfigureFailed>();
    push(failed);
    failed->onManual();
    settle();
    auto second = frame();
    // One call takes both frames off the outer stack. Nobody calls cancel on the first, so its
    // place in the model's list has to be cleared by its leaving the stack.
    second->cancelTo(IoTWizardDeviceListTarget(second), true);
    settle();
    EXPECT_EQ(top(), list_);
    EXPECT_TRUE(model_->stepFrames().empty());

    auto again = openWizard();
    nav()->popToViewController(list_, true);
    settle();
    EXPECT_FALSE(registered(again));
    // The local pointer keeps the frame and its inner stack alive here, unlike after its own
    // cancel, where navCtrl() is null. Even so, its pages no longer resolve to a frame.
    EXPECT_EQ(IoTStepFrameOf(again->navCtrl()->viewControllers().front().get()), nullptr);
}

// ---- scan page and QR binding ----

TEST_F(WizardTest, ScanResultPairs) {
    using Pairs = std::map<std::string, std::string>;
    // The table pins the text format: exactly one "?" parts the address from the pairs, "&" parts
    // the pairs, and a pair counts when it holds exactly one "=". Thus "passcode=P=1" and "x" are
    // dropped while "did=D1" beside them stays, a repeated key takes its last value, and %41 is
    // not decoded to "A".
    struct Case {
        std::string text;
        // No value means the text as a whole is refused; an empty map means it was well formed but
        // held no pairs, as with "a?".
        std::optional<Pairs> want;
    };
    const std::vector<Case> cases = {
        {"http://x.tev/app?did=D1&passcode=P1&product_key=K", Pairs{{"did", "D1"}, {"passcode", "P1"}, {"product_key", "K"}}},
        {"?product_key=K&passcode=P1&did=D1", Pairs{{"did", "D1"}, {"passcode", "P1"}, {"product_key", "K"}}},
        {"a?did=D1&did=D2", Pairs{{"did", "D2"}}},
        {"a?did=D1&passcode=P=1&x", Pairs{{"did", "D1"}}},
        {"a?did.x=1&=&k=", Pairs{{"did.x", "1"}, {"", ""}, {"k", ""}}},
        {"a?did=%41", Pairs{{"did", "%41"}}},
        {"a?", Pairs{}},
        {"no question mark", std::nullopt},
        {"a?did=D1?passcode=P1", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(IoTScanResult::getScanResult(c.text), c.want) << c.text;
}

TEST_F(WizardTest, PageWithAndWithoutDevices) {
    auto f = openWizard();
    auto empty = pageAs<IoTScanResult>();
    ASSERT_NE(empty, nullptr);
    // The page builds either the device table or the "nothing found" text, and the pointer of the
    // one it did not build stays null.
    EXPECT_EQ(empty->tableView, nullptr);
    EXPECT_EQ(testkit::textNamed(empty->view(), "textNoDev"), "没有发现新设备");
    f->cancel(false);
    settle();

    openWizard({makeDevice({.mac = "AC0001", .did = "d1", .isLocal = true, .isBind = false, .remark = "客厅"}),
                makeDevice({.mac = "AC0002", .did = "d2", .isLocal = true, .isBind = false})});
    auto scan = pageAs<IoTScanResult>();
    ASSERT_NE(scan->tableView, nullptr);
    EXPECT_EQ(scan->textNoDev, nullptr);
    // A row shows the device's remark, or the general product name when there is none, as for the
    // second device.
    EXPECT_EQ(scan->tableView->cellForRowAtIndexPath({0, 0})->textLabel()->textString(), "客厅");
    EXPECT_EQ(scan->tableView->cellForRowAtIndexPath({0, 1})->textLabel()->textString(), "空气净化器");
    // A tap binds that purifier by its did, with no passcode.
    scan->tableView->tapRow({0, 1});
    settle();
    auto configure = pageAs<IoTConfigure>();
    ASSERT_NE(configure, nullptr);
    EXPECT_EQ(configure->type, 0);
    // The request goes out when the row is tapped, before a button on the page is pressed, so it
    // is already counted here.
    ASSERT_EQ(sdk_->count("bindDevice"), 1u);
    auto req = sdk_->requestsNamed("bindDevice")[0].args;
    EXPECT_EQ(req["did"], "d2");
    EXPECT_EQ(req["uid"], "uid-1");
    EXPECT_EQ(req["token"], "token-1");
    // A discovered device brings no passcode, and the argument arrives as null rather than as an
    // empty text.
    EXPECT_TRUE(req["passCode"].is_null());
    EXPECT_EQ(testkit::textNamed(configure->view(), "textSummary"),
              "按下设备按键，灯闪即表示设备已进入配置模式，\n请在此界面等待数秒，界面将自动跳转");
    // "配置模式，" stays on one line.
    const auto lines = testkit::wrappedLines(testkit::find<QLabel>(configure->view(), "textSummary"));
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.find("配置模式，") != std::string::npos; }))
        << ::testing::PrintToString(lines);
}

std::string qrImage(const std::filesystem::path& dir, const std::string& name, const std::string& text) {
    return writeQrImage(dir, name, text);
}

// One reader stays open over the whole table. The refused codes come first and the valid one last,
// because a binding closes the reader and the request count runs on from case to case.
TEST_F(WizardTest, QrImagesBindOnlyValidCodes) {
    // The pairs stand in another order than in the refused codes, since they are found by key and
    // not by place.
    const std::string valid = "https://qr.tev.test/d?product_key=" + kProductKey + "&did=QRDID1&passcode=QRPASS77";
    struct Case {
        std::string name, text;
        bool binds;
    };
    const std::vector<Case> cases = {
        {"foreign", "x?did=D9&passcode=P9&product_key=otherproduct", false},
        {"case", "x?did=D9&passcode=P9&product_key=" + QString::fromStdString(kProductKey).toUpper().toStdString(), false},
        {"two-question-marks", "x?did=D9?passcode=P9&product_key=" + kProductKey, false},
        {"passcode-two-equals", "x?did=D9&passcode=P=9&product_key=" + kProductKey, false},
        {"no-did", "x?passcode=P9&product_key=" + kProductKey, false},
        {"valid", valid, true},
    };
    auto f = openWizard();
    auto scan = pageAs<IoTScanResult>();
    testkit::tapNamed(scan->view(), "btnScanQRCode");
    settle();
    auto reader = scan->reader();
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(reader->supportedOrientationsMask(), ZBarReaderViewController::OrientationAll);
    // The interleaved 2 of 5 bar code type is switched off in the scanner, so such codes are not
    // reported from a picture.
    EXPECT_FALSE(reader->scanner().isSymbologyEnabled(ZBarSymbolType::I25));
    EXPECT_EQ(IoTWifiSDKPort::delegate().get(), static_cast<TevWifiSDKDelegate*>(scan.get()));
    for (const auto& c : cases) {
        const auto image = qrImage(dataDir_, c.name, c.text);
        ASSERT_FALSE(image.empty()) << c.name;
        // True for the refused codes as well: the picture was read, and it is the page that turns
        // the content down.
        EXPECT_TRUE(reader->scanImageFile(image)) << c.name;
        settle();
        EXPECT_EQ(sdk_->count("bindDevice"), c.binds ? 1u : 0u) << c.name;
        // After a refused code the reader must remain on screen for another try; after the valid
        // one it must be gone, whether the page has dropped its pointer or the reader is no longer
        // presented.
        EXPECT_EQ(scan->reader() != nullptr && reader->presentingViewController() != nullptr, !c.binds) << c.name;
    }
    auto req = sdk_->requestsNamed("bindDevice")[0].args;
    EXPECT_EQ(req["did"], "QRDID1");
    EXPECT_EQ(req["passCode"], "QRPASS77");
    EXPECT_TRUE(req["remark"].is_null());
    EXPECT_EQ(model_->hudText(), "添加中...");
    EXPECT_TRUE(model_->isHUDShown());
    // Still the SDK delegate after the reader closed: the answer ends the wizard on the list.
    FakeWifiSDK::answerBind(0, "", "QRDID1");
    settle();
    EXPECT_EQ(top(), list_);
    EXPECT_FALSE(model_->isHUDShown());
    EXPECT_EQ(topBox(), nullptr);
    EXPECT_FALSE(registered(f));
    // Neither the passcode nor the code reached a log line.
    for (const auto& line : IoTLogCaptured()) EXPECT_EQ(line.find("QRPASS77"), std::string::npos) << line;
}

// 相册 opens Qt's own file dialog in the application's language, in a folder of the user's
// that holds pictures (here the downloads; the home has none), fitted to the window, with
// the folder's name in view.
TEST_F(WizardTest, TheAlbumDialogIsChineseStartsInPicturesAndFitsTheWindow) {
    ::setenv("HOME", dataDir_.c_str(), 1);
    // The home folder is pointed at the test's data folder, so the folder chosen depends on what
    // is created here and not on the machine's own pictures.
    const auto downloads = dataDir_ / "Downloads";
    std::filesystem::create_directories(downloads);
    qrImage(downloads, "purifier", "did=x");
    auto f = openWizard();
    auto scan = pageAs<IoTScanResult>();
    testkit::tapNamed(scan->view(), "btnScanQRCode");
    settle();
    auto reader = scan->reader();
    ASSERT_NE(reader, nullptr);
    testkit::tapNamed(reader->view(), "btnChooseImage");
    settle();
    QFileDialog* dialog = nullptr;
    // The test has no accessor for the dialog, so it is found among the visible top-level widgets.
    // This works because opening it returns control to the test instead of blocking in a dialog
    // loop.
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* d = qobject_cast<QFileDialog*>(w); d && d->isVisible()) dialog = d;
    ASSERT_NE(dialog, nullptr);
    // Canonical paths on both sides keep a symbolic link in the temporary folder's path from
    // making equal folders look different.
    EXPECT_EQ(QDir(dialog->directory()).canonicalPath(), QDir(QString::fromStdString(downloads.string())).canonicalPath());
    // The folder box shows the folder's name without being opened.
    auto* lookIn = dialog->findChild<QComboBox*>("lookInCombo");
    ASSERT_NE(lookIn, nullptr);
    EXPECT_TRUE(lookIn->currentText().endsWith("Downloads")) << lookIn->currentText().toStdString();
    const int room = lookIn->width() - lookIn->iconSize().width() - 40;  // icon, arrow, margins
    EXPECT_GE(room, lookIn->fontMetrics().horizontalAdvance("Downloads")) << "width " << lookIn->width();
    const QWidget* window = reader->view()->window();
    // The frame geometry includes the window decoration, so the dialog must fit with its title bar
    // and borders.
    EXPECT_LE(dialog->frameGeometry().width(), window->frameGeometry().width());
    EXPECT_LE(dialog->frameGeometry().height(), window->frameGeometry().height());
    // Qt's own texts, translated.
    auto* buttons = dialog->findChild<QDialogButtonBox*>();
    ASSERT_NE(buttons, nullptr);
    ASSERT_NE(buttons->button(QDialogButtonBox::Cancel), nullptr);
    EXPECT_EQ(buttons->button(QDialogButtonBox::Cancel)->text().toStdString(), "取消");
    testkit::saveScreenshot(dialog, "wizard-03-qr-reader-album-568");
    // The dialog is closed here so that it does not stay open over the window while the fixture is
    // taken down.
    dialog->reject();
    settle();
}

TEST_F(WizardTest, BindResultPages) {
    // The first flag tells which page is waiting for the answer: true leaves the scan page on top,
    // as after a QR code, and false taps the row first, so the configure page receives it.
    struct Case {
        bool qr;
        long code;
        // The box shows a different number from the answer's code: 8308 is shown as -40, 8002 as
        // -49 and 9005 as -1.
        const char* box;  // the fault box, or nullptr
        bool bindFailedPage;
    };
    const std::vector<Case> cases = {
        {true, 0, nullptr, false},
        {true, 8308, "无法绑定此设备，错误码：-40", false},
        {true, 8002, "无法绑定此设备，错误码：-49", false},
        {false, 0, nullptr, false},
        {false, 9005, "无法绑定此设备，错误码：-1", true},
    };
    for (const auto& c : cases) {
        const std::string name = std::string(c.qr ? "qr " : "local ") + std::to_string(c.code);
        auto f = openWizard({makeDevice({.mac = "AC0002", .did = "d2", .isLocal = true, .isBind = false})});
        if (!c.qr) pageAs<IoTScanResult>()->tableView->tapRow({0, 0});
        settle();
        FakeWifiSDK::answerBind(c.code, "", "d2");
        settle();
        // A failure gets the bind-failed page on the local road; on the QR road the wizard closes
        // and the box stands over the list.
        if (c.bindFailedPage) {
            EXPECT_NE(pageAs<IoTBindFailed>(), nullptr) << name;
            EXPECT_EQ(header(), "配置") << name;
        } else {
            EXPECT_EQ(top(), list_) << name;
        }
        auto box = topBox();
        if (c.box) {
            ASSERT_NE(box, nullptr) << name;
            EXPECT_EQ(box->strMsg(), c.box) << name;
            // The box is hidden before the next case, which would otherwise find it through
            // topBox().
            box->hide(false);
        } else {
            EXPECT_EQ(box, nullptr) << name;
        }
        if (c.bindFailedPage) {
            testkit::tapNamed(page()->view(), "btnRetry");
            settle();
            EXPECT_NE(pageAs<IoTScanResult>(), nullptr);
            // Retry leads back to the scan page with the wizard still open, so it needs closing
            // here; in the other cases the answer already closed it.
            f->cancel(false);
        }
        settle();
    }
}

TEST_F(WizardTest, ConfigureButtonNeedsHomeWifi) {
    // The two states in which one-step configuration cannot start: no network at all, and the
    // phone joined to a module's own access point.
    for (const std::string ssid : {"", "ZRN-Nuvant-01AB"}) {
        wifi_->ssid = ssid;
        auto f = openWizard();
        auto scan = pageAs<IoTScanResult>();
        testkit::tapNamed(scan->view(), "btnConfigure");
        settle();
        EXPECT_EQ(page(), scan) << ssid;
        ASSERT_NE(scan->disconnectCtrl(), nullptr) << ssid;
        EXPECT_TRUE(scan->disconnectCtrl()->isShown()) << ssid;
        UIApplication::sharedApplication().enterBackground();
        UIApplication::sharedApplication().enterForeground();
        settle();
        // The network name has not changed in between: coming back to the front is enough to hide
        // the notice, and the user has to press the button again.
        EXPECT_FALSE(scan->disconnectCtrl()->isShown()) << ssid;
        f->cancel(false);
        settle();
    }
    wifi_->ssid = "zrn-nuvant-01ab";  // not a module access point: letter case counts
    openWizard();
    testkit::tapNamed(page()->view(), "btnConfigure");
    settle();
    EXPECT_NE(pageAs<IoTAddDevice>(), nullptr);
}

// ---- one-step configuration ----

TEST_F(WizardTest, ThePasswordPageOpensWithTheFocusInItsField) {
    openWizard();
    testkit::tapNamed(page()->view(), "btnConfigure");
    settle();
    auto add = pageAs<IoTAddDevice>();
    ASSERT_NE(add, nullptr);
    EXPECT_TRUE(add->textPass->isFirstResponder());
    EXPECT_TRUE(add->textPass->hasFocus());
    // Typed keys reach it without a click.
    ASSERT_NE(QApplication::focusWidget(), nullptr);
    // The keys go to whichever widget holds the focus, not to the field by name, so the text
    // arriving in the field proves the focus and not just its flag.
    QTest::keyClicks(QApplication::focusWidget(), "k1");
    EXPECT_EQ(add->textPass->textString(), "k1");
}

TEST_F(WizardTest, PasswordRememberedPerSsid) {
    openWizard();
    testkit::tapNamed(page()->view(), "btnConfigure");
    settle();
    auto add = pageAs<IoTAddDevice>();
    ASSERT_NE(add, nullptr);
    EXPECT_EQ(testkit::textNamed(add->view(), "textWifiName"), "WiFi 名称：TevHome");
    EXPECT_EQ(add->textPass->echoMode(), QLineEdit::Password);  // never in clear on a screenshot
    testkit::type(add->textPass, "home-secret-1");
    // The return key takes the same road as the next button: it stores the password for this
    // network and opens the configure page.
    add->textPass->pressReturn();
    settle();
    auto configure = pageAs<IoTConfigure>();
    ASSERT_NE(configure, nullptr);
    EXPECT_EQ(configure->ssid, "TevHome");
    EXPECT_EQ(configure->password, "home-secret-1");
    EXPECT_EQ(IoTWifiUtil::rememberedPassword("TevHome"), "home-secret-1");

    // Another network with nothing remembered: the field keeps its text. Back home (the
    // application coming back to the front): the remembered password again.
    frame()->onCancel();
    settle();
    // Going back shows the same page object, so its field and its network name carry over into the
    // steps below.
    ASSERT_EQ(page(), add);
    add->textPass->setText(std::string("typed"));
    wifi_->ssid = "Office";
    backToFront();
    EXPECT_EQ(add->ssid, "Office");
    EXPECT_EQ(add->textPass->textString(), "typed");
    // An empty password is remembered as empty and fills nothing later.
    add->textPass->setText(std::string(""));
    add->onNext();
    settle();
    // Stored as empty. After the return to the front below, "kept" therefore stays in the field,
    // while a remembered text such as TevHome's replaces what was typed.
    EXPECT_EQ(IoTWifiUtil::rememberedPassword("Office"), "");
    frame()->onCancel();
    settle();
    add->textPass->setText(std::string("kept"));
    backToFront();
    EXPECT_EQ(add->textPass->textString(), "kept");
    wifi_->ssid = "TevHome";
    backToFront();
    EXPECT_EQ(add->textPass->textString(), "home-secret-1");

    // No network: the notice, and no navigation.
    wifi_->ssid = "";
    // The page works with the network name it read last, so it has to read again before the next
    // button can notice that Wi-Fi is gone.
    add->readNetwork();
    add->onNext();
    settle();
    EXPECT_EQ(alertTitle(), "提示");
    EXPECT_EQ(alertMessage(), "请保持 Wi-Fi 连接");
    EXPECT_EQ(page(), add);
    testkit::pressAlertButton("确定");

    // The passwords live in the secure store only.
    tev::store::NSUserDefaults::standardUserDefaults().synchronize();
    // The defaults have just been written out, so a password put there by mistake would be on disk
    // now. Paths containing "Keychain" are skipped, since the file-backed secure store is the one
    // place where it belongs.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dataDir_)) {
        if (!entry.is_regular_file() || entry.path().string().find("Keychain") != std::string::npos) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::string body((std::istreambuf_iterator<char>(in)), {});
        EXPECT_EQ(body.find("home-secret-1"), std::string::npos) << entry.path();
    }
    for (const auto& line : IoTLogCaptured()) EXPECT_EQ(line.find("home-secret-1"), std::string::npos) << line;
}

// Follows the request and the countdown on the test's own clock, so the full minute costs no real
// waiting and the tick at which the page changes can be checked exactly.
TEST_F(WizardTest, CountdownOnVirtualTime) {
    openWizard();
    push(IoTConfigure::initWithSkyjoin("TevHome", "pw-1"));
    testkit::tapNamed(page()->view(), "btnStartConfigure");
    settle();
    auto wait = pageAs<IoTWaitForConfigure>();
    ASSERT_NE(wait, nullptr);
    ASSERT_EQ(sdk_->count("setDeviceOnboarding"), 1u);
    auto req = sdk_->requestsNamed("setDeviceOnboarding")[0].args;
    EXPECT_EQ(req["ssid"], "TevHome");
    EXPECT_EQ(req["key"], "pw-1");
    EXPECT_EQ(req["configMode"], TevWifiSkyjoin);
    EXPECT_TRUE(req["softAPSSIDPrefix"].is_null());
    EXPECT_EQ(req["timeout"], 60);
    EXPECT_EQ(req["types"], tev::Value({1, 0}));
    // The countdown page has taken over as the SDK's delegate, which is how the result of the
    // request reaches it.
    EXPECT_EQ(IoTWifiSDKPort::delegate().get(), static_cast<TevWifiSDKDelegate*>(wait.get()));
    EXPECT_EQ(wait->textTime->textString(), "60");
    ASSERT_TRUE(testkit::advance(1s));
    EXPECT_EQ(wait->textTime->textString(), "59");
    // With the first second this makes 60: the display reaches 0 but the page stays. The failure
    // page follows one tick later, at 61 seconds.
    ASSERT_TRUE(testkit::advance(59s));
    EXPECT_EQ(wait->textTime->textString(), "0");
    EXPECT_EQ(page(), wait);
    ASSERT_TRUE(testkit::advance(1s));
    EXPECT_NE(pageAs<IoTConfigureFailed>(), nullptr);
    // The page lets go of the delegate when the time is up, so the answer given below finds nobody
    // to navigate for.
    EXPECT_EQ(IoTWifiSDKPort::delegate(), nullptr);
    // A late result is ignored with the warning line.
    FakeWifiSDK::answerOnboarding(0);
    settle();
    EXPECT_NE(pageAs<IoTConfigureFailed>(), nullptr);
}

TEST_F(WizardTest, EachResultCodeToItsPage) {
    struct Case {
        // The configuration mode decides the road more than the code does: one-step success ends
        // on the list and its failures share one page, while the access-point mode shows a result
        // page in both outcomes.
        std::int32_t type;
        long code;
        const char* want;  // "list", "failed", "result-ok", "result-fail"
    };
    const std::vector<Case> cases = {
        {TevWifiSkyjoin, 0, "list"},           {TevWifiSkyjoin, 8308, "failed"}, {TevWifiSkyjoin, 8311, "failed"},
        {TevWifiSkyjoin, 8313, "failed"},      {TevWifiSkyjoin, 8006, "failed"}, {TevWifiSoftAP, 0, "result-ok"},
        {TevWifiSoftAP, 8312, "result-fail"},  {TevWifiSoftAP, 8308, "result-fail"},
    };
    for (const auto& c : cases) {
        const std::string name = std::to_string(c.type) + "/" + std::to_string(c.code);
        auto f = openWizard();
        push(IoTWaitForConfigure::initWithTimeout(60, c.type));
        FakeWifiSDK::answerOnboarding(c.code);
        settle();
        const std::string want = c.want;
        if (want == "list") {
            EXPECT_EQ(top(), list_) << name;
            EXPECT_EQ(topBox(), nullptr) << name;
            // Success has already closed this wizard, so the cancel at the end of the loop must be
            // left out.
            continue;
        }
        if (want == "failed") {
            EXPECT_NE(pageAs<IoTConfigureFailed>(), nullptr) << name;
        } else {
            auto result = pageAs<IoTConfigureResult>();
            ASSERT_NE(result, nullptr) << name;
            const bool ok = want == "result-ok";
            // The result page keeps success or failure, 0 or -1, and not the SDK's code: 8312 and
            // 8308 look the same here.
            EXPECT_EQ(result->result, ok ? 0 : -1) << name;
            EXPECT_EQ(result->textMessage->textString(), ok ? "配置成功，记得切换回Wi-Fi网络哦！"
                                                            : "配置失败了，请拔下设备电源，再重新接通电源，再点击重试。")
                << name;
            // One of the two buttons is created, depending on the result, and the other pointer
            // stays null.
            EXPECT_EQ(result->btnRetry == nullptr, ok) << name;
            EXPECT_EQ(result->btnSuccess == nullptr, !ok) << name;
            EXPECT_EQ(result->imgIcon->image().isNull(), !ok) << name;
        }
        f->cancel(false);
        settle();
    }
}

TEST_F(WizardTest, ManualRoadNeedsHomeWifi) {
    for (const std::string ssid : {"", "ZRN-Nuvant-01AB"}) {
        wifi_->ssid = ssid;
        auto f = openWizard();
        auto failed = std::make_shared<IoTConfigureFailed>();
        push(failed);
        testkit::tapNamed(failed->view(), "btnManual");
        settle();
        // With a refusal no second frame opens: the first wizard is still the top screen, now
        // under the alert.
        EXPECT_EQ(top(), f) << ssid;
        EXPECT_EQ(alertMessage(), "请先切换到非 Nuvant 的 Wi-Fi 网络。") << ssid;
        testkit::pressAlertButton("确定");
        testkit::tapNamed(failed->view(), "btnRetry");
        settle();
        // Retry asks for no home network: it leads back to the scan page even in the two states
        // that block the manual road.
        EXPECT_NE(pageAs<IoTScanResult>(), nullptr) << ssid;
        f->cancel(false);
        settle();
    }
}

// ---- access-point pages ----

TEST_F(WizardTest, AccessPointRoad) {
    auto first = openWizard();
    auto failed = std::make_shared<IoTConfigureFailed>();
    push(failed);
    failed->onManual();
    settle();
    auto second = frame();
    auto setWifi = pageAs<IoTSetWifi>();
    ASSERT_NE(setWifi, nullptr);
    // The home network's name is kept before the phone changes over to the module's access point.
    // It is the name shown on the password page and sent to the SDK later, when the phone itself
    // reports another network.
    EXPECT_EQ(setWifi->oldSSID, "TevHome");
    // Another letter case is not a module access point.
    wifi_->ssid = "zrn-nuvant-01AB";
    // Two seconds cover about twenty checks at 0.1 s, so the page had many chances to go on and
    // did not.
    ASSERT_TRUE(testkit::advance(2s));
    EXPECT_EQ(page(), setWifi);
    wifi_->ssid = "ZRN-Nuvant-01AB";
    ASSERT_TRUE(testkit::advance(100ms));
    auto softAP = pageAs<IoTSoftAPConfigure>();
    ASSERT_NE(softAP, nullptr);
    EXPECT_EQ(testkit::textNamed(softAP->view(), "textWifiName"), "WiFi 名称：TevHome");
    // The second wizard counts its own steps: hotspot page 0, password page 1.
    EXPECT_EQ(second->currentStepIndex(), 1);
    EXPECT_EQ(header(), "输入密码");
    EXPECT_EQ(softAP->textPass->textString(), "");
    EXPECT_EQ(softAP->textPass->echoMode(), QLineEdit::Password);
    // Back while still on the module's access point: the password page again within 0.1 s.
    second->onCancel();
    settle();
    EXPECT_EQ(page(), setWifi);
    // The check of the network must start again when the page comes back, or the user would be
    // stuck on it although the access point is already joined.
    ASSERT_TRUE(testkit::advance(100ms));
    softAP = pageAs<IoTSoftAPConfigure>();
    ASSERT_NE(softAP, nullptr);
    // No password typed: the SDK receives an empty key.
    softAP->textPass->pressReturn();
    settle();
    ASSERT_NE(pageAs<IoTWaitForConfigure>(), nullptr);
    // The newest request is taken. It names the home network and not the access point the phone is
    // on, because these are the details the module needs to join it.
    auto req = sdk_->requestsNamed("setDeviceOnboarding").back().args;
    EXPECT_EQ(req["ssid"], "TevHome");
    EXPECT_EQ(req["key"], "");
    EXPECT_EQ(req["configMode"], TevWifiSoftAP);
    EXPECT_TRUE(req["softAPSSIDPrefix"].is_null());
    EXPECT_EQ(req["timeout"], 60);
    FakeWifiSDK::answerOnboarding(0);
    settle();
    auto result = pageAs<IoTConfigureResult>();
    ASSERT_NE(result, nullptr);
    testkit::tapNamed(result->view(), "btnSuccess");
    settle();
    EXPECT_EQ(top(), list_);
    // A further half second of virtual time must not put either frame back into the model's list.
    ASSERT_TRUE(testkit::advance(500ms));
    EXPECT_TRUE(model_->stepFrames().empty());
}

TEST_F(WizardTest, AccessPointRetryShowsTheFirstWizard) {
    auto first = openWizard();
    // One more page makes the first wizard three deep, so reaching its scan page later takes a
    // return to the root and not one step back.
    push(std::make_shared<IoTAddDevice>());
    auto failed = std::make_shared<IoTConfigureFailed>();
    push(failed);
    failed->onManual();
    ASSERT_TRUE(testkit::advance(500ms));
    auto second = frame();
    // The failure page is pushed directly, which leaves out the access-point steps that the road
    // test above walks through.
    second->navCtrl()->pushViewController(IoTConfigureResult::initWithResult(-1), false);
    settle();
    testkit::tapNamed(page()->view(), "btnRetry");
    settle();
    // Retry drops the second wizard and uncovers the first, which went back to its scan page
    // during the half second above.
    EXPECT_EQ(top(), first);
    EXPECT_NE(pageAs<IoTScanResult>(), nullptr);
    EXPECT_TRUE(registered(first));
    EXPECT_FALSE(registered(second));
}

}  // namespace
}  // namespace iot::test
