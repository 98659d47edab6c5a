// Screenshots of the layer with Chinese text: navigation bar with title and buttons and a
// table with sections, the open slide menu, an alert and the progress overlay. Saved under
// $TEV_TEST_ARTIFACTS/ui, with one composite of all four.
#include "support/tempdir.h"
#include "support/UITestSupport.h"

#include <QImage>
#include <QPainter>
#include <filesystem>

namespace tev::ui::test {
namespace {

namespace fs = std::filesystem;

// The fixture writes a few images into a temporary bundle and sets the navigation bar's shared
// colours; both must be in place before the screens load, since viewDidLoad and the cells ask for
// images by name. Two controllers then feed fixed rows to their tables. The single test takes one
// window through four states, leaving each before it enters the next, and collects the path of
// every screenshot. Those files are read back at the end to draw the composite, so it also shows
// that they were written and can be decoded.
const QColor kBarColour = UIColor::colorWithRGB(0.1484375, 0.49609375, 0.90234375);

class DeviceListScreen : public UIViewController, public UITableViewDataSource, public UITableViewDelegate {
public:
    // The table is a child of the view, which owns it, so table_ is only a borrowed pointer. It
    // gets no geometry here, as the view's final size is not known yet.
    void loadView() override {
        auto* v = new QWidget;
        setBackgroundColor(v, UIColor::whiteColor());
        table_ = new UITableView(v);
        table_->setObjectName("tableView");
        setView(v);
    }
    void viewDidLoad() override {
        setTitle("设备列表");
        navigationItem().setLeftBarButtonItem(UIBarButtonItem::withImage(UIImage::imageNamed("logout_icon"), [] {}));
        navigationItem().setRightBarButtonItem(UIBarButtonItem::withSystemItem(UIBarButtonItem::SystemItem::Add, [] {}));
        // The controller holds the view and the view holds the table, so the table is given weak
        // references back; owning ones would close a cycle and keep all three alive.
        table_->setDataSource(weakAs<UITableViewDataSource>());
        table_->setDelegate(weakAs<UITableViewDelegate>());
        table_->setRowHeight(90);
    }
    void viewWillAppear(bool) override {
        // The table takes the view's size first and reloads afterwards, so the rows are laid out
        // at their final width.
        table_->setGeometry(view()->rect());
        table_->reloadData();
    }
    int numberOfSectionsInTableView(UITableView&) override { return 3; }
    int numberOfRowsInSection(UITableView&, int s) override { return s == 0 ? 2 : 1; }
    // The section number indexes h directly, so the array needs one title for each section
    // reported by numberOfSectionsInTableView.
    std::optional<std::string> titleForHeaderInSection(UITableView&, int s) override {
        const char* h[] = {"已绑定设备", "新设备", "离线设备"};
        return h[s];
    }
    // A reused cell still carries the values of the row it showed before, so text, image and both
    // colours are set on every call. Setting grey only for the offline row would let it leak into
    // others.
    UITableViewCell* cellForRowAtIndexPath(UITableView& t, const NSIndexPath& ip) override {
        auto* cell = t.dequeueReusableCell("IotDeviceIdentifier");
        if (!cell) cell = new UITableViewCell(UITableViewCellStyle::Subtitle, "IotDeviceIdentifier");
        struct Row { const char* title; const char* mac; const char* status; bool grey; const char* image; };
        // Sections 1 and 2 fill just one of their two slots; the other is zeroed and holds null
        // pointers, which must not reach std::string. The counts 2, 1, 1 from
        // numberOfRowsInSection keep the lookup on filled slots.
        const Row rows[3][2] = {{{"客厅净化器", "AC:CF:23:5A:10:01", "局域网已连接", false, "device-12"},
                                 {"卧室净化器", "AC:CF:23:5A:10:02", "远程已连接", false, "device-12"}},
                                {{"VX-1105 净化器", "AC:CF:23:5A:10:03", "未绑定", false, "device-12"}},
                                {{"书房净化器", "AC:CF:23:5A:10:04", "离线", true, "device-13"}}};
        const Row& r = rows[ip.section][ip.row];
        cell->textLabel()->setText(std::string(r.title));
        cell->detailTextLabel()->setText(std::string(r.mac));
        cell->imageView()->setImage(UIImage::imageNamed(r.image));
        QColor c = r.grey ? UIColor::grayColor() : UIColor::blackColor();
        cell->textLabel()->setTextColor(c);
        cell->detailTextLabel()->setTextColor(c);
        auto* status = new UILabel;
        setTag(status, 65520);
        status->setText(std::string(r.status));
        status->setFontSize(14);
        status->setTextColor(c);
        status->setTextAlignment(NSTextAlignment::Right);
        // As tall as the row, which is 90 in both setRowHeight and heightForRowAtIndexPath.
        status->resize(105, 90);
        cell->setAccessoryView(status);
        return cell;
    }
    double heightForRowAtIndexPath(UITableView&, const NSIndexPath&) override { return 90; }

private:
    UITableView* table_ = nullptr;
};

class MenuScreen : public UIViewController, public UITableViewDataSource {
public:
    void loadView() override {
        auto* v = new QWidget;
        setBackgroundColor(v, QColor(45, 52, 64));
        table_ = new UITableView(v);
        // Starts 64 down and ends at 64 + 504 = 568, the bottom of a 320 by 568 screen. With the
        // size fixed here, viewDidLoad can reload at once.
        table_->setGeometry(0, 64, 320, 504);
        setView(v);
    }
    void viewDidLoad() override {
        table_->setDataSource(weakAs<UITableViewDataSource>());
        table_->setRowHeight(60);
        table_->reloadData();
    }
    // Must equal the number of entries in titles, which the row indexes unchecked.
    int numberOfRowsInSection(UITableView&, int) override { return 6; }
    UITableViewCell* cellForRowAtIndexPath(UITableView&, const NSIndexPath& ip) override {
        // The leading spaces of the second title indent it beneath the first.
        const char* titles[] = {"设备管理", "         客厅净化器", "账号管理", "高级功能", "帮助", "关于我们"};
        auto* cell = new UITableViewCell(UITableViewCellStyle::Default, "mainMenuIdentifier");
        cell->textLabel()->setText(std::string(titles[ip.row]));
        cell->textLabel()->setTextColor(ip.row == 1 ? UIColor::systemBlueColor() : UIColor::blackColor());
        // Row 1 is shown as the current choice with a checkmark and blue text, row 0 has no mark,
        // and rows 2 to 5 get the disclosure arrow.
        cell->setAccessoryType(ip.row == 1   ? UITableViewCellAccessoryType::Checkmark
                               : ip.row == 0 ? UITableViewCellAccessoryType::None
                                             : UITableViewCellAccessoryType::DisclosureIndicator);
        return cell;
    }

private:
    UITableView* table_ = nullptr;
};

class ShowcaseTest : public UITest {
protected:
    void SetUp() override {
        UITest::SetUp();
        std::string tmplPath = tev::test::tempBase() + "/tev-showcase-XXXXXX";
        // mkdtemp overwrites the X's in place, so it needs the string's writable buffer. The
        // pointer it returns is into that same buffer, and bundle_ takes its own copy before the
        // string goes away.
        char* tmpl = tmplPath.data();
        bundle_ = ::mkdtemp(tmpl);
        fs::create_directories(bundle_ / "IoTProcessModule");
        // The @2x suffix marks two pixels to a point, so 44 pixels make a 22 point icon. Callers
        // ask for the name without suffix or extension.
        writeTestImage((bundle_ / "IoTProcessModule" / "logout_icon@2x.png").string(), 44, 44, QColor(255, 255, 255, 60), "退");
        writeTestImage((bundle_ / "IoTProcessModule" / "device-12@2x.png").string(), 120, 120, QColor(38, 127, 231), "净");
        writeTestImage((bundle_ / "IoTProcessModule" / "device-13@2x.png").string(), 120, 120, QColor(160, 160, 160), "净");
        NSBundle::setMainBundlePath(bundle_);
        UINavigationBar::setAppearanceBarTintColor(kBarColour);
        UINavigationBar::setAppearanceTintColor(UIColor::whiteColor());
        UINavigationBar::setAppearanceTitleTextColor(UIColor::whiteColor());
    }
    // The bar colours and the bundle path are static and would carry over into later tests in the
    // same process. The path is reset before the directory is deleted, so it is not left naming a
    // folder that is gone.
    void TearDown() override {
        UINavigationBar::setAppearanceBarTintColor(QColor(247, 247, 247));
        UINavigationBar::setAppearanceTintColor(UIColor::systemBlueColor());
        UINavigationBar::setAppearanceTitleTextColor(UIColor::blackColor());
        NSBundle::setMainBundlePath({});
        UITest::TearDown();
        fs::remove_all(bundle_);
    }
    fs::path bundle_;
};

TEST_F(ShowcaseTest, ScreensWithChineseTextAreCaptured) {
    auto list = std::make_shared<DeviceListScreen>();
    auto nav = std::make_shared<SlideNavigationController>(list);
    nav->setLeftMenu(std::make_shared<MenuScreen>());
    UIWindow* w = showInWindow(nav);

    std::vector<std::string> shots;
    shots.push_back(testkit::saveScreenshot(w, "01-navigation-bar-and-table"));
    QImage first(QString::fromStdString(shots.back()));
    ASSERT_FALSE(first.isNull());
    // The bar has the bar colour; the title is white Chinese text on it.
    const double s = first.width() / 320.0;
    // Point (5, 40) is near the bar's left edge, clear of the centred title; in an image 640 wide
    // s is 2 and the pixel is (10, 80). Comparing rgb() matches 8-bit channels, whereas QColor
    // equality would also see the finer precision a colour made from fractions can keep.
    EXPECT_EQ(first.pixelColor(static_cast<int>(5 * s), static_cast<int>(40 * s)).rgb(), kBarColour.rgb());
    EXPECT_EQ(testkit::find<QLabel>(w, "navigationTitle")->text(), QString::fromUtf8("设备列表"));
    EXPECT_NE(testkit::findText(w, QString::fromUtf8("局域网已连接")), nullptr);

    nav->openLeftMenu();
    settle();
    shots.push_back(testkit::saveScreenshot(w, "02-slide-menu-open"));
    // The menu is closed and settled so that the alert is captured over the list.
    nav->closeMenuWithCompletion();
    settle();

    auto alert = UIAlertView::create("提示", "是否确定注销？", nullptr, "确定", {"取消"});
    alert->show();
    shots.push_back(testkit::saveScreenshot(w, "03-alert"));
    // Answering the alert takes it away before the progress overlay is captured.
    testkit::pressAlertButton("取消");

    ProgressHUD* hud = ProgressHUD::forWindow(w);
    hud->setLabelText("正在登录AC:CF:23:5A:10:01...");
    hud->show(true);
    shots.push_back(testkit::saveScreenshot(w, "04-progress-overlay"));
    hud->hide(false);

    // One composite, at the phone's point size, for the docs.
    QImage composite(4 * 320 + 5 * 16, 568 + 32, QImage::Format_RGB32);
    composite.fill(QColor(230, 230, 235));
    QPainter p(&composite);
    // The screenshots may have more pixels than the 320 by 568 they are drawn at, and smooth
    // scaling keeps small text legible.
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    for (size_t i = 0; i < shots.size(); ++i) {
        QImage img(QString::fromStdString(shots[i]));
        ASSERT_FALSE(img.isNull()) << shots[i];
        // A floor on the size catches an image that decodes but holds next to nothing.
        EXPECT_GT(fs::file_size(shots[i]), 1000u);
        // Each step is 320 plus a gap of 16, giving x = 16, 352, 688 and 1024. The last ends at
        // 1344, which leaves 16 of the 1360 wide composite as the right margin.
        p.drawImage(QRect(16 + static_cast<int>(i) * (320 + 16), 16, 320, 568), img);
    }
    // Painting has to be finished before the image under the painter is saved.
    p.end();
    fs::path out = fs::path(shots[0]).parent_path() / "ui-platform-showcase.png";
    ASSERT_TRUE(composite.save(QString::fromStdString(out.string())));
}

}  // namespace
}  // namespace tev::ui::test
