// The screens' layout at both window heights (320x568 and 320x480): in its normal state
// (no overlay, popup or open menu) every element of a screen is inside the window, neither
// cut off nor covered, and its text fits; plus the drawing that makes some of them seen:
// the device list's status icons and long names, a scrolling list's row width, the open
// menu's accessories, the wizard header's step marks over their texts, the gauge's needle
// beside the count, the fault badge's stretch.
#include <QCoreApplication>
#include <QFontInfo>
#include <QImage>
#include <QPainter>
#include <QScrollBar>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>
#include <functional>
#include <iostream>

#include "account/IoTAccountManager.h"
#include "account/IoTChangePassword.h"
#include "control/IoTAdvancedFeatures.h"
#include "control/IoTFaultList.h"
#include "control/IoTMainController.h"
#include "control/IoTRecord.h"
#include "control/LocationHelper.h"
#include "devicelist/IoTDeviceList.h"
#include "devicemanager/IoTDeviceDetail.h"
#include "devicemanager/IoTDeviceManager.h"
#include "help/IoTAbout.h"
#include "help/IoTHelpWeb.h"
#include "menu/IoTMainMenu.h"
#include "register/IoTForgetPassword.h"
#include "register/IoTRegisterByMail.h"
#include "register/IoTRegisterByPhone.h"
#include "store/NSUserDefaults.h"
#include "support/IoTLayoutCheck.h"
#include "support/IoTPageFixtures.h"
#include "support/IoTWizardTestKit.h"
#include "wizard/IoTAddDevice.h"
#include "wizard/IoTBindFailed.h"
#include "wizard/IoTConfigure.h"
#include "wizard/IoTConfigureFailed.h"
#include "wizard/IoTConfigureResult.h"
#include "wizard/IoTSoftAPConfigure.h"
#include "wizard/IoTWaitForConfigure.h"

namespace iot::test {
namespace {

using namespace tev::ui;
using namespace std::chrono_literals;

// The screen on top must show no layout problem; known ones are printed, not failed.
void expectLayout(QWidget* window, const std::string& screen, const LayoutRules& rules = {}) {
    testkit::processEvents();
    LayoutReport r = checkLayout(window, rules);
    EXPECT_GT(r.checked, 0) << screen << " at " << window->height();
    std::string all;
    for (const auto& p : r.problems) all += "\n  " + p;
    EXPECT_TRUE(r.problems.empty()) << screen << " at " << window->height() << ":" << all;
    for (const auto& k : r.known) std::cout << "[ known    ] " << screen << " at " << window->height() << ": " << k << "\n";
}

// Whether some pixel of the window's rectangle is close to the colour.
bool showsColour(QWidget* window, QRect r, QColor c) {
    const QImage img = window->grab(r).toImage();
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x) {
            const QColor p = img.pixelColor(x, y);
            if (std::abs(p.red() - c.red()) + std::abs(p.green() - c.green()) + std::abs(p.blue() - c.blue()) < 60) return true;
        }
    return false;
}

const QColor kAccent(38, 126, 230);

QRect windowRect(const QWidget* w, const QWidget* window) { return QRect(w->mapTo(window, QPoint(0, 0)), w->size()); }

class LayoutTest : public ScreenshotTest {
protected:
    void push(const std::shared_ptr<UIViewController>& page) {
        nav()->pushViewController(page, false);
        settle();
    }
    void popAll() {
        nav()->popToRootViewControllerAnimated(false);
        settle();
    }
    std::shared_ptr<IoTDeviceList> signIn(const TevWifiDeviceList& devices) {
        FakeWifiSDK::answerLogin(0, "", "uid-1", "token-1");
        settle();
        auto list = std::dynamic_pointer_cast<IoTDeviceList>(top());
        if (!list) return nullptr;
        FakeWifiSDK::answerDevices(0, devices);
        settle();
        return list;
    }
    static TevWifiDeviceList household() {
        return {makeDevice({.mac = "AC:CF:23:5A:10:01", .did = "d1", .isLocal = true, .remark = "客厅净化器"}),
                makeDevice({.mac = "AC:CF:23:5A:10:02", .did = "d2", .netStatus = "online", .remark = "卧室"}),
                makeDevice({.mac = "AC:CF:23:5A:10:03", .did = "d3", .isLocal = true, .isBind = false}),
                makeDevice({.mac = "AC:CF:23:5A:10:04", .did = "d4", .netStatus = "offline", .remark = "书房净化器"})};
    }
};

TEST_P(LayoutTest, AccountAndListScreens) {
    testkit::typeNamed(window(), "textUser", "13800000000");
    top()->view()->findChild<UITextField*>("textUser")->resignFirstResponder();
    ASSERT_TRUE(testkit::advance(1s));  // the screen slides back from the keyboard
    expectLayout(window(), "sign-in");

    auto list = signIn(household());
    ASSERT_NE(list, nullptr);
    expectLayout(window(), "device list");

    push(std::make_shared<IoTAccountManager>());
    expectLayout(window(), "account");
    push(std::make_shared<IoTChangePassword>());
    expectLayout(window(), "change password");
    popAll();

    auto help = std::make_shared<IoTHelpWeb>();
    push(help);
    help->webView->loadHTMLString("<h2>帮助</h2><p>长按净化器电源键三秒进入配网模式。</p>");
    expectLayout(window(), "help");
    popAll();
    push(std::make_shared<IoTAbout>());
    expectLayout(window(), "about");
    popAll();

    FakeWifiSDK::answerDevices(0, household());
    settle();
    push(std::make_shared<IoTDeviceManager>());
    expectLayout(window(), "device manager");
    auto lan = list->arrayList()[0][0];
    push(std::make_shared<IoTDeviceDetail>(lan));
    FakeWifiSDK::answerHardwareInfo(lan, 0,
                                    {{"wifiHardVersion", "HF-LPT220"}, {"wifiSoftVersion", "04020013"},
                                     {"mcuHardVersion", "00000001"}, {"mcuSoftVersion", "00000004"},
                                     {"wifiFirmwareId", "0a1b"}, {"wifiFirmwareVer", "04020013"},
                                     {"productKey", kProductKey}});
    expectLayout(window(), "device detail");
    popAll();
}

TEST_P(LayoutTest, RegistrationAndResetScreens) {
    push(std::make_shared<IoTRegisterByPhone>());
    testkit::typeNamed(window(), "textPhone", "13812345678");
    UITextField::currentFirstResponder()->resignFirstResponder();
    expectLayout(window(), "register by phone");
    testkit::tapNamed(window(), "btnMail");
    settle();
    expectLayout(window(), "register by e-mail");
    popAll();
    auto reset = std::make_shared<IoTForgetPassword>();
    push(reset);
    expectLayout(window(), "password reset");
}

// Long names end in "…" before the status text; every status icon is drawn, right of its text.
TEST_P(LayoutTest, DeviceListRowsShowNamesStatusAndIcons) {
    auto list = signIn({makeDevice({.mac = "AC:CF:23:5A:10:01", .did = "d1", .isLocal = true, .remark = "父母家 VX-1105 客厅"}),
                        makeDevice({.mac = "AC:CF:23:5A:10:02", .did = "d2", .netStatus = "online",
                                    .remark = "Oribel空气净化器卧室"}),
                        makeDevice({.mac = "AC:CF:23:5A:10:03", .did = "d3", .isLocal = true, .isBind = false,
                                    .productName = "Oribel空气净化器VX-1108"})});
    ASSERT_NE(list, nullptr);
    LayoutRules rules;
    rules.mayTruncate = {"textLabel"};
    expectLayout(window(), "device list with long names", rules);
    int icons = 0;
    for (UITableViewCell* cell : list->tableView->findChildren<UITableViewCell*>()) {
        if (!cell->isVisible()) continue;
        auto* status = qobject_cast<UILabel*>(cell->accessoryView());
        if (!status || status->text().isEmpty()) continue;
        SCOPED_TRACE(status->text().toStdString());
        // Also in a cell that showed "没有设备" before.
        EXPECT_TRUE(status->alignment() & Qt::AlignRight);
        EXPECT_EQ(QFontInfo(status->font()).pixelSize(), QFontInfo(UIFont::systemFontOfSize(14)).pixelSize());
        // The title's right edge stays left of where the status text starts.
        const QRect title = windowRect(cell->textLabel(), window());
        const QRect label = windowRect(status, window());
        const int textLeft = label.right() - static_cast<int>(QFontMetricsF(status->font()).horizontalAdvance(status->text()));
        EXPECT_LE(title.right(), textLeft);
        if (QWidget* icon = viewWithTag(status, IoTDeviceList::kStatusIconTag)) {
            const QRect at = windowRect(icon, window());
            // Whole, clear of the window's edge and of the status text.
            EXPECT_LE(at.right(), window()->width() - 5) << at.x();
            EXPECT_TRUE(window()->rect().contains(at)) << at.x();
            EXPECT_GT(at.left(), label.right());
            EXPECT_TRUE(showsColour(window(), at, kAccent)) << "icon not drawn at x " << at.x();
            ++icons;
        }
    }
    EXPECT_EQ(icons, 3);
}

// A list longer than the window scrolls under a thin indicator that floats over the rows:
// the rows keep the window's width, so names and status texts keep their room.
TEST_P(LayoutTest, ScrollingListKeepsItsRowsWide) {
    TevWifiDeviceList devices;
    for (int i = 1; i <= 3; ++i) {
        const std::string n = std::to_string(i);
        devices.push_back(makeDevice({.mac = "AC:CF:23:5A:10:0" + n, .did = "d" + n, .isLocal = true,
                                      .remark = "客厅 VX-110" + n}));
        devices.push_back(makeDevice({.mac = "AC:CF:23:5A:20:0" + n, .did = "r" + n, .netStatus = "online",
                                      .remark = "卧室 VX-110" + n}));
    }
    auto list = signIn(devices);
    ASSERT_NE(list, nullptr);
    UITableView* table = list->tableView;
    ASSERT_GT(table->verticalScrollBar()->maximum(), 0) << "the list must be longer than the window";
    auto rowsKeepTheWidth = [&] {
        EXPECT_EQ(table->viewport()->width(), window()->width());
        for (UITableViewCell* cell : table->findChildren<UITableViewCell*>()) {
            if (!cell->isVisible()) continue;
            EXPECT_EQ(cell->width(), window()->width()) << cell->textLabel()->textString();
            const UILabel* title = cell->textLabel();
            EXPECT_LE(QFontMetricsF(title->font()).horizontalAdvance(title->text()), title->width()) << title->textString();
        }
    };
    rowsKeepTheWidth();
    expectLayout(window(), "scrolling device list");

    // A wheel turn scrolls; the indicator shows over the rows' right edge, then goes.
    QWidget* viewport = table->viewport();
    const QPointF at(viewport->width() / 2.0, viewport->height() / 2.0);
    QWheelEvent wheel(at, viewport->mapToGlobal(at), QPoint(), QPoint(0, -1200), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(viewport, &wheel);
    settle();
    EXPECT_GT(table->verticalScrollBar()->value(), 0);
    QScrollBar* indicator = table->scrollIndicator();
    ASSERT_TRUE(indicator->isVisible());
    const QRect bar = windowRect(indicator, window());
    EXPECT_TRUE(windowRect(viewport, window()).contains(bar));
    EXPECT_LE(bar.width(), 8);
    EXPECT_EQ(indicator->value(), table->verticalScrollBar()->value());
    rowsKeepTheWidth();
    ASSERT_TRUE(testkit::advance(3s));
    EXPECT_FALSE(indicator->isVisible());
}

// The indicator shows only while the user scrolls content longer than the view: not when a
// list that fits loads or the pointer passes over it. Its handle is as long against its
// track as the view against the content, and the status icons stay clear of it and drawn.
TEST_P(LayoutTest, ScrollIndicatorOnlyWhileALongListScrolls) {
    const TevWifiDeviceList one = {
        makeDevice({.mac = "AC:CF:23:5A:10:01", .did = "d1", .isLocal = true, .remark = "客厅净化器"})};
    auto list = signIn(one);
    ASSERT_NE(list, nullptr);
    auto pointerOver = [&](UITableView* table) {
        const QPointF at(table->width() / 2.0, table->height() / 2.0);
        QEnterEvent enter(at, at, table->mapToGlobal(at));
        QCoreApplication::sendEvent(table, &enter);
        settle();
    };
    UITableView* table = list->tableView;
    ASSERT_EQ(table->verticalScrollBar()->maximum(), 0) << "one purifier fits the window";
    pointerOver(table);
    FakeWifiSDK::answerDevices(0, one);
    settle();
    pointerOver(table);
    EXPECT_FALSE(table->scrollIndicator()->isVisible()) << "device list";
    auto manager = std::make_shared<IoTDeviceManager>();
    push(manager);
    pointerOver(manager->tableView);
    EXPECT_FALSE(manager->tableView->scrollIndicator()->isVisible()) << "device management";
    nav()->popViewControllerAnimated(false);
    settle();
    list = std::dynamic_pointer_cast<IoTDeviceList>(top());
    ASSERT_NE(list, nullptr);
    table = list->tableView;

    // Twenty purifiers: bound on the LAN (arrow), not bound ("+"), through the cloud.
    TevWifiDeviceList twenty;
    for (int i = 10; i < 30; ++i) {
        const std::string n = std::to_string(i);
        twenty.push_back(makeDevice({.mac = "AC:CF:23:5A:10:" + n, .did = "d" + n, .isLocal = i % 3 != 2,
                                     .isBind = i % 3 != 1, .netStatus = "online", .remark = "净化器 " + n}));
    }
    FakeWifiSDK::answerDevices(0, twenty);
    settle();
    pointerOver(table);
    QScrollBar* bar = table->verticalScrollBar();
    QScrollBar* indicator = table->scrollIndicator();
    ASSERT_GT(bar->maximum(), 2 * bar->pageStep()) << "the list is several windows long";
    EXPECT_FALSE(indicator->isVisible()) << "loaded, not scrolled";
    QWidget* viewport = table->viewport();
    for (int turn = 1; turn <= 2; ++turn) {
        SCOPED_TRACE(turn);
        const QPointF at(viewport->width() / 2.0, viewport->height() / 2.0);
        QWheelEvent wheel(at, viewport->mapToGlobal(at), QPoint(), QPoint(0, -600 * turn), Qt::NoButton,
                          Qt::NoModifier, Qt::NoScrollPhase, false);
        QCoreApplication::sendEvent(viewport, &wheel);
        settle();
        ASSERT_TRUE(indicator->isVisible());
        ASSERT_GT(bar->value(), 0);
        // The handle: what the indicator adds to the picture.
        const QImage shown = screenshot("device-list-scrolling-" + std::to_string(GetParam()));
        indicator->hide();
        const QImage bare = window()->grab().toImage();
        indicator->show();
        const QRect track = windowRect(indicator, window());
        EXPECT_TRUE(windowRect(viewport, window()).contains(track));
        EXPECT_LE(track.width(), 3);
        const double scale = double(shown.width()) / window()->width();
        int first = -1, last = -1;
        for (int y = static_cast<int>(track.top() * scale); y < static_cast<int>((track.bottom() + 1) * scale); ++y) {
            bool differs = false;
            for (int x = static_cast<int>(track.left() * scale); x < static_cast<int>((track.right() + 1) * scale); ++x)
                differs = differs || shown.pixel(x, y) != bare.pixel(x, y);
            if (!differs) continue;
            if (first < 0) first = y;
            last = y;
        }
        ASSERT_GE(first, 0) << "no handle drawn";
        // See-through: the row below still shows through the handle.
        const QColor handle = shown.pixelColor(static_cast<int>(track.center().x() * scale), (first + last) / 2);
        EXPECT_GT(handle.lightness(), 100);
        const double length = (last - first + 1) / scale, top = first / scale - track.top();
        const double content = bar->maximum() + bar->pageStep();
        const double wanted = std::max(20.0, track.height() * bar->pageStep() / content);
        EXPECT_NEAR(length, wanted, 3);
        EXPECT_NEAR(top, (track.height() - wanted) * bar->value() / bar->maximum(), 3);
        // The accessories beside it stay clear and drawn.
        int icons = 0;
        for (UITableViewCell* cell : table->findChildren<UITableViewCell*>()) {
            auto* status = qobject_cast<UILabel*>(cell->accessoryView());
            QWidget* icon = status ? viewWithTag(status, IoTDeviceList::kStatusIconTag) : nullptr;
            if (!cell->isVisible() || !icon) continue;
            const QRect r = windowRect(icon, window());
            if (!windowRect(viewport, window()).contains(r)) continue;
            EXPECT_FALSE(r.intersects(track)) << r.x() << " " << r.y();
            EXPECT_TRUE(showsColour(window(), r, kAccent)) << "icon not drawn at " << r.x() << " " << r.y();
            ++icons;
        }
        EXPECT_GE(icons, 3);
        ASSERT_TRUE(testkit::advance(3s));
        EXPECT_FALSE(indicator->isVisible());
    }
}

// The open menu is as wide as the part the content leaves uncovered: the check mark, the
// disclosure arrows and row 0's arrow are all seen.
TEST_P(LayoutTest, OpenMenuShowsItsAccessories) {
    auto list = signIn(household());
    ASSERT_NE(list, nullptr);
    auto control = std::make_shared<FakeControlScreen>(list->arrayList()[0][0], 1);
    model_->devicesList = list->arrayList();
    push(control);
    nav()->openLeftMenu();
    auto menu = std::dynamic_pointer_cast<IoTMainMenu>(nav()->leftMenu());
    menu->tableView->reloadData();
    ASSERT_TRUE(testkit::advance(1s));
    settle();
    const int contentLeft = control->view()->mapTo(window(), QPoint(0, 0)).x();
    ASSERT_GT(contentLeft, 0);
    int checks = 0, arrows = 0;
    for (UITableViewCell* cell : menu->tableView->findChildren<UITableViewCell*>()) {
        if (!cell->isVisible()) continue;
        const QRect r = windowRect(cell, window());
        const QWidget* viewport = menu->tableView->viewport();
        if (!windowRect(viewport, window()).contains(r)) continue;  // scrolled partly out of view
        EXPECT_LE(r.right(), contentLeft) << cell->textLabel()->textString();
        if (cell->accessoryType() == UITableViewCellAccessoryType::Checkmark) ++checks;
        if (cell->accessoryType() == UITableViewCellAccessoryType::DisclosureIndicator) ++arrows;
        if (QWidget* acc = cell->accessoryView()) {
            const QRect a = windowRect(acc, window());
            EXPECT_LT(a.right(), contentLeft);
            EXPECT_TRUE(showsColour(window(), a, QColor(163, 169, 178))) << "row 0's arrow not drawn";
            ++arrows;
        }
        // The accessory column (the right 33 points of the cell) shows something.
        if (cell->accessoryType() != UITableViewCellAccessoryType::None) {
            const QImage strip = window()->grab(QRect(r.right() - 32, r.top() + 1, 32, r.height() - 3)).toImage();
            bool marked = false;
            for (int y = 0; y < strip.height() && !marked; ++y)
                for (int x = 0; x < strip.width() && !marked; ++x) marked = strip.pixelColor(x, y).lightness() < 215;
            EXPECT_TRUE(marked) << cell->textLabel()->textString();
        }
    }
    EXPECT_EQ(checks, 1);
    EXPECT_GE(arrows, GetParam() == 568 ? 5 : 3);  // at 480 the last rows are scrolled out of view
}

INSTANTIATE_TEST_SUITE_P(Heights, LayoutTest, ::testing::Values(568, 480));

// The control screen of both models, powered on by a report.
class ControlVisibilityTest : public AppTest, public ::testing::WithParamInterface<int> {
protected:
    void SetUp() override {
        AppTest::SetUp();
        UIScreen::setBounds(QSize(320, GetParam()));
        IoTMainController::registerScreens();
        tev::location::setFixedLocation({});
        ASSERT_NE(launchToTheDeviceList(), nullptr);
    }
    void TearDown() override {
        IoTRecord::sharedInstance().clearAllRecord();
        AppTest::TearDown();
    }
    std::shared_ptr<IoTMainController> open(const char* timingOff, const tev::Value& faults = tev::Value::array()) {
        tev::store::NSUserDefaults::standardUserDefaults().removeObjectForKey("ACCF23000201");
        device_ = makeDevice({.mac = "ACCF23000201", .did = "did-201", .isLocal = true, .isBind = true, .netStatus = "controlled"});
        app_->IoTProcessModelDidControlDevice(device_);
        settle();
        auto c = std::dynamic_pointer_cast<IoTMainController>(top());
        if (!c) return nullptr;
        tev::Value e = {{"Switch", "1"},           {"Switch_Plasma", "1"},     {"Child_Security_Lock", "0"},
                        {"LED_Air_Quality", "1"},  {"Week_Repeat", "0"},       {"Wind_Velocity", 1},
                        {"CountDown_On_min", "0"}, {"CountDown_Off_min", "0"}, {"Air_Sensitivity", "2"},
                        {"Filter_Life", "80"},     {"Air_Quality", 0},         {"Timing_Off", timingOff},
                        {"Dust_Air_Quality", "0"}, {"Peculiar_Air_Quality", "40"}};
        if (auto del = device_->delegate()) del->legacyDidReceiveData(device_, {{"data", {{"cmd", 4}, {"entity0", e}}}, {"faults", faults}}, 0);
        settle();
        model_->hideHUD();
        EXPECT_TRUE(testkit::advance(2s));  // the needle's steps
        settle();
        return c;
    }
    LayoutRules rules() const {
        LayoutRules r;
        // The title badge sits on the title by its own frame (x 145 of the 200-point title).
        // The needle's drawing spans the dial and is inked only on its rim (NeedleNeverCoversTheCount).
        r.mayOverlap = {{"faultBadge", "titleLabel"}, {"pointerImageView", "qualityValueLabel"},
                        {"pointerImageView", "qualitylabel"}};
        return r;
    }
    TevWifiDeviceRef device_;
};

TEST_P(ControlVisibilityTest, BothModels) {
    auto c = open("0");
    ASSERT_NE(c, nullptr);
    expectLayout(window(), "control VX-1108", rules());
    // The control screen's pictures at 568 come from its own screenshots (control_test.cpp).
    if (GetParam() != 568) testkit::saveScreenshot(window(), "40-control-vx1108-" + std::to_string(GetParam()));
    nav()->popViewControllerAnimated(false);
    settle();
    c = open("1", tev::Value::array({{{"电机故障", true}}, {{"异味传感器故障", true}}}));
    ASSERT_NE(c, nullptr);
    ASSERT_NE(c->titleView->findChild<QWidget*>("faultBadge"), nullptr);
    expectLayout(window(), "control VX-1105 with faults", rules());
    if (GetParam() != 568) testkit::saveScreenshot(window(), "44-control-faults-" + std::to_string(GetParam()));
    nav()->pushViewController(std::make_shared<IoTAdvancedFeatures>(), false);
    settle();
    expectLayout(window(), "advanced features");
    if (GetParam() != 568) testkit::saveScreenshot(window(), "47-advanced-features-" + std::to_string(GetParam()));
    nav()->popViewControllerAnimated(false);
    nav()->pushViewController(std::make_shared<IoTFaultList>(), false);
    settle();
    expectLayout(window(), "fault list");
}

// Turned to any angle of its scale, the needle leaves the count and the level word clear.
TEST_P(ControlVisibilityTest, NeedleNeverCoversTheCount) {
    auto c = open("0");
    ASSERT_NE(c, nullptr);
    c->qualityValueLabel->setText(std::string("650"));
    QWidget* dial = c->pointerImageView->parentWidget();
    ASSERT_EQ(c->qualityValueLabel->parentWidget(), dial);
    auto textRect = [&](UILabel* l, const QString& widest) {
        QFontMetricsF fm(l->font());
        const double w = fm.horizontalAdvance(widest), h = fm.height();
        const QRectF g = QRectF(l->geometry());
        return QRectF(g.center().x() - w / 2, g.center().y() - h / 2, w, h).toAlignedRect();
    };
    const QRect count = textRect(c->qualityValueLabel, "650");
    const QRect word = textRect(c->qualitylabel, "优");
    int inked = 0;
    for (int angle = 0; angle <= 295; angle += 5) {
        c->pointerImageView->setRotation(angle * M_PI / 180.0);
        QImage img(dial->size(), QImage::Format_ARGB32_Premultiplied);
        img.fill(Qt::transparent);
        c->pointerImageView->render(&img, c->pointerImageView->pos(), QRegion(), QWidget::RenderFlags());
        for (int y = 0; y < img.height(); ++y)
            for (int x = 0; x < img.width(); ++x) {
                if (qAlpha(img.pixel(x, y)) < 40) continue;
                ++inked;
                ASSERT_FALSE(count.contains(x, y)) << "angle " << angle << " at " << x << "," << y;
                ASSERT_FALSE(word.contains(x, y)) << "angle " << angle << " at " << x << "," << y;
            }
    }
    EXPECT_GT(inked, 0);
    // The dial is round: its corners show the panel, not a square face.
    const QImage face = window()->grab(windowRect(dial, window())).toImage();
    const QColor corner = face.pixelColor(2, 2), panel = window()->grab(QRect(2, 70, 1, 1)).toImage().pixelColor(0, 0);
    EXPECT_EQ(corner, panel);
}

// The badge's image keeps its round ends however wide the count makes it.
TEST_P(ControlVisibilityTest, FaultBadgeStretchesBetweenItsCaps) {
    auto c = open("0");
    ASSERT_NE(c, nullptr);
    for (int i = 0; i < 70000; ++i) IoTRecord::sharedInstance().addRecord(tev::clock::wallNow(), "f");
    c->onUpdateAlarm();
    auto* badge = c->titleView->findChild<UIImageView*>("faultBadge");
    ASSERT_NE(badge, nullptr);
    EXPECT_TRUE(badge->image().isResizable());
    EXPECT_EQ(badge->image().capInsets().left, 11);
    EXPECT_EQ(badge->image().capInsets().top, 0);
    QImage img(badge->size(), QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    QPainter p(&img);
    badge->image().draw(p, QRectF(QPointF(0, 0), QSizeF(badge->size())));
    p.end();
    // Within the left cap, on the round end: inside the pill when the cap keeps its shape.
    EXPECT_GT(qAlpha(img.pixel(4, 4)), 200);
    EXPECT_EQ(qAlpha(img.pixel(0, 0)), 0);
    EXPECT_EQ(qAlpha(img.pixel(img.width() - 1, 0)), 0);
}

INSTANTIATE_TEST_SUITE_P(Heights, ControlVisibilityTest, ::testing::Values(568, 480));

// Every page of the add-device wizards.
class WizardLayoutTest : public WizardTest, public ::testing::WithParamInterface<int> {
protected:
    void SetUp() override {
        height_ = GetParam();
        WizardTest::SetUp();
    }
};

TEST_P(WizardLayoutTest, EveryPage) {
    auto f = openWizard();
    expectLayout(window(), "scan, no device");
    f->cancel(false);
    settle();
    f = openWizard({makeDevice({.mac = "AC0001", .did = "d1", .isLocal = true, .isBind = false, .remark = "客厅净化器"}),
                    makeDevice({.mac = "AC0002", .did = "d2", .isLocal = true, .isBind = false})});
    expectLayout(window(), "scan with devices");
    // Step images are seen on the header.
    auto* step = window()->findChild<UIImageView*>("imgStep");
    ASSERT_NE(step, nullptr);
    EXPECT_TRUE(showsColour(window(), windowRect(step, window()), QColor(255, 255, 255)));
    auto scan = pageAs<IoTScanResult>();
    wifi_->ssid = "TevHome";
    scan->onConfigure();
    settle();
    auto add = pageAs<IoTAddDevice>();
    ASSERT_NE(add, nullptr);
    testkit::type(add->textPass, "planted-wifi-secret");
    add->textPass->resignFirstResponder();
    expectLayout(window(), "Wi-Fi password");
    push(IoTConfigure::initWithSkyjoin("TevHome", "x"));
    expectLayout(window(), "press the button, one step");
    push(IoTWaitForConfigure::initWithTimeout(60, TevWifiSkyjoin));
    ASSERT_TRUE(testkit::advance(12s));
    expectLayout(window(), "countdown");
    push(std::make_shared<IoTConfigureFailed>());
    expectLayout(window(), "one step failed");
    f->navCtrl()->popToRootViewControllerAnimated(false);
    settle();
    push(IoTConfigure::initWithQueryPasscode(makeDevice({.mac = "AC0002", .did = "d2"})));
    expectLayout(window(), "press the button, bind");
    push(std::make_shared<IoTBindFailed>());
    expectLayout(window(), "bind failed");
    f->navCtrl()->popToRootViewControllerAnimated(false);
    settle();
    auto failed = std::make_shared<IoTConfigureFailed>();
    push(failed);
    failed->onManual();
    ASSERT_TRUE(testkit::advance(500ms));
    expectLayout(window(), "access point, waiting");
    wifi_->ssid = "ZRN-Nuvant-01AB";
    ASSERT_TRUE(testkit::advance(100ms));
    auto softAP = pageAs<IoTSoftAPConfigure>();
    ASSERT_NE(softAP, nullptr);
    expectLayout(window(), "access point password");
    frame()->navCtrl()->pushViewController(IoTConfigureResult::initWithResult(0), false);
    expectLayout(window(), "result, success");
    frame()->navCtrl()->pushViewController(IoTConfigureResult::initWithResult(-1), false);
    expectLayout(window(), "result, failure");
}

// The horizontal extent (window points) of the near-white pixels of a window area, or an
// empty range (left > right) when there are none.
std::pair<double, double> whiteColumns(QWidget* window, const QRect& area) {
    const QImage img = window->grab(area).toImage();
    const double scale = img.width() / static_cast<double>(area.width());
    int left = img.width(), right = -1;
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x)
            if (img.pixelColor(x, y).lightness() > 235) {
                left = std::min(left, x);
                right = std::max(right, x);
            }
    return {area.x() + left / scale, area.x() + (right + 1) / scale};
}

// Each step's header text sits under that step's mark in the step picture: the current
// step's disc is the only part of the picture that reaches its top rows.
TEST_P(WizardLayoutTest, StepTextSitsUnderItsStep) {
    auto f = openWizard();
    auto softAP = IoTStepFrame::initWithRootViewController(std::make_shared<UIViewController>());
    softAP->setSteps(IoTProcessModel::softAPSteps());
    struct Case {
        std::string text;
        std::function<std::shared_ptr<IoTStepFrame>()> show;
    };
    auto general = [&](int i) { return [&, i] { f->setCurrentStepIndex(i); return f; }; };
    const Case cases[] = {
        {"注册", general(0)},
        {"搜索设备", general(1)},
        {"输入密码", general(2)},
        {"配置", general(3)},
        {"   按键", [&] {
             push(IoTConfigure::initWithQueryPasscode(makeDevice({.mac = "AC0002", .did = "d2"})));
             return f;
         }},
        {"选择设备热点", [&] {
             f->nextTo(softAP, false);
             settle();
             return softAP;
         }},
        {"输入密码", [&] { softAP->setCurrentStepIndex(1); return softAP; }},
    };
    for (const Case& c : cases) {
        auto frame = c.show();
        settle();
        SCOPED_TRACE(c.text + " of " + std::to_string(frame->steps().size()));
        ASSERT_EQ(frame, std::dynamic_pointer_cast<IoTStepFrame>(top()));
        ASSERT_EQ(frame->textStep->textString(), c.text);
        // Right of the back button: the picture's top rows and the text's rows.
        const QRect picture = windowRect(frame->imgStep, window());
        const auto [markLeft, markRight] = whiteColumns(window(), QRect(44, picture.top() + 1, 276, 6));
        const auto [textLeft, textRight] = whiteColumns(window(), QRect(44, 50, 276, 18));
        ASSERT_LT(markLeft, markRight) << "no step mark";
        ASSERT_LT(textLeft, textRight) << "no header text";
        const double mark = (markLeft + markRight) / 2, text = (textLeft + textRight) / 2;
        EXPECT_NEAR(mark, text, 6) << "mark " << markLeft << ".." << markRight << ", text " << textLeft << ".." << textRight;
    }
}

INSTANTIATE_TEST_SUITE_P(Heights, WizardLayoutTest, ::testing::Values(568, 480));

}  // namespace
}  // namespace iot::test
