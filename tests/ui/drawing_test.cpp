// What the layer draws: rounded backgrounds of plain views, opaque alert boxes, the edge of
// a text field, the tail of a label too long for it, subviews that follow their superview's
// size, an icon beyond a table cell's accessory view, and the width of the open slide menu.
#include "support/UITestSupport.h"

#include <QImage>

namespace tev::ui::test {
namespace {

// The tests build real widgets, let pending events run, then read back rendered pixels or
// geometry, so a setting that is stored but never painted or laid out still fails. All but the
// resizing test host their widgets in a window obtained from showInWindow. Pixels come from the
// widget alone when only its own drawing matters, and from the window when what surrounds or clips
// the widget matters too.
class DrawingTest : public UITest {};

QImage grabOf(QWidget* w) { return w->grab().toImage(); }

TEST_F(DrawingTest, PlainViewWithCornerRadiusIsRound) {
    auto screen = std::make_shared<UIViewController>();
    UIWindow* w = showInWindow(screen);
    setBackgroundColor(screen->view(), UIColor::whiteColor());
    auto* disc = new QWidget(screen->view());
    disc->setGeometry(20, 100, 80, 80);
    setBackgroundColor(disc, QColor(38, 126, 230));
    setCornerRadius(disc, 40);
    disc->show();
    testkit::processEvents();
    // Grabs the window cropped to the disc, not the disc itself, so pixels outside the rounded
    // shape show the white screen behind it. It is a lambda because the test looks again after
    // changing the radius.
    auto seen = [&] { return w->grab(QRect(disc->mapTo(w, QPoint(0, 0)), disc->size())).toImage(); };
    const QImage img = seen();
    // Radius 40 on an 80 by 80 view makes a circle centred on (40, 40). Pixel (1, 1) is about 54
    // from that centre, so it falls outside. The centre is taken from the image's size because a
    // grab can have more pixels than the widget has points.
    const QColor corner = img.pixelColor(1, 1), centre = img.pixelColor(img.width() / 2, img.height() / 2);
    EXPECT_EQ(centre, QColor(38, 126, 230));
    EXPECT_NE(corner, QColor(38, 126, 230));
    // Without a radius the same view stays square.
    setCornerRadius(disc, 0);
    testkit::processEvents();
    EXPECT_EQ(seen().pixelColor(1, 1), QColor(38, 126, 230));
}

TEST_F(DrawingTest, AlertBoxHidesWhatLiesBeneath) {
    auto screen = std::make_shared<UIViewController>();
    UIWindow* w = showInWindow(screen);
    setBackgroundColor(screen->view(), QColor(255, 0, 0));
    auto alert = UIAlertView::create("提示", "密码不能为空", {}, std::string("确定"));
    alert->show();
    testkit::processEvents();
    // Searching below the window by object name also proves that the alert was placed in this
    // window.
    auto* box = w->findChild<QWidget*>("alertBox");
    ASSERT_NE(box, nullptr);
    const QImage img = box->grab().toImage();
    // Anywhere away from the rounded corners the box is its own grey, with no red in it.
    for (QPoint p : {QPoint(10, 10), QPoint(img.width() / 2, 5), QPoint(img.width() - 10, img.height() - 10)})
        EXPECT_EQ(img.pixelColor(p), QColor(248, 248, 248)) << p.x() << "," << p.y();
    alert->dismissWithClickedButtonIndex(0, false);
}

TEST_F(DrawingTest, TextFieldShowsItsEdge) {
    auto screen = std::make_shared<UIViewController>();
    showInWindow(screen);
    setBackgroundColor(screen->view(), UIColor::whiteColor());
    auto* field = new UITextField(screen->view());
    field->setGeometry(30, 100, 260, 40);
    field->setPlaceholder("密码");
    field->show();
    testkit::processEvents();
    QImage img = grabOf(field);
    // The default edge: a grey line around a white inside.
    EXPECT_LT(img.pixelColor(img.width() / 2, 0).lightness(), 230);
    EXPECT_LT(img.pixelColor(0, img.height() / 2).lightness(), 230);
    // Sampled near the right end, where the short placeholder's glyphs should not reach, because
    // the match must be exactly white.
    EXPECT_EQ(img.pixelColor(img.width() - 20, img.height() / 2), QColor(Qt::white));
    // No edge when asked for none.
    field->setBorderStyle(UITextField::BorderStyle::None);
    testkit::processEvents();
    // A QImage is a snapshot, so the field has to be grabbed again to see the new style.
    img = grabOf(field);
    EXPECT_EQ(img.pixelColor(img.width() / 2, 0), QColor(Qt::white));
}

TEST_F(DrawingTest, LabelTooShortEndsInAnEllipsis) {
    auto screen = std::make_shared<UIViewController>();
    showInWindow(screen);
    setBackgroundColor(screen->view(), UIColor::whiteColor());
    auto* label = new UILabel(screen->view());
    label->setFontSize(17);
    label->setText(std::string("Oribel空气净化器卧室父母家"));
    label->setGeometry(20, 100, 90, 30);
    label->show();
    auto* same = new UILabel(screen->view());
    same->setFontSize(17);
    // The reference is cut by Qt with the first label's own font, so the font size must be set
    // before this line. The 90 is the width given to both labels and must change with it; equal
    // sizes are also needed for the images to compare equal.
    same->setText(QFontMetrics(label->font()).elidedText(label->text(), Qt::ElideRight, 90));
    same->setGeometry(20, 200, 90, 30);
    same->show();
    testkit::processEvents();
    // Drawn exactly as the elided text is.
    EXPECT_EQ(grabOf(label), grabOf(same));
    // Shortening belongs to drawing only: the stored text stays whole.
    EXPECT_EQ(label->textString(), "Oribel空气净化器卧室父母家");
}

TEST_F(DrawingTest, FlexibleSubviewsFollowTheirSuperview) {
    QWidget parent;
    parent.resize(320, 500);
    parent.show();
    auto* table = new QWidget(&parent);
    table->setGeometry(0, 64, 320, 436);
    auto* fixed = new QWidget(&parent);
    fixed->setGeometry(10, 10, 40, 40);
    // Set once the table has its place in the 320 by 500 parent, as later changes of the parent's
    // size are measured from there.
    setAutoresizingMask(table, UIViewAutoresizingFlexibleWidth | UIViewAutoresizingFlexibleHeight);
    parent.resize(260, 480);
    testkit::processEvents();
    // The parent lost 60 in width and 20 in height, and the table takes both: 320 - 60 = 260 and
    // 436 - 20 = 416. Its origin stays put.
    EXPECT_EQ(table->geometry(), QRect(0, 64, 260, 416));
    EXPECT_EQ(fixed->geometry(), QRect(10, 10, 40, 40));
    // Resized while hidden: the subviews follow when it is shown.
    parent.hide();
    // Qt holds back the resize event of a hidden widget until it is shown. From 260 by 480 this
    // adds 40 and 20, so the table should end at 300 by 436.
    parent.resize(300, 500);
    parent.show();
    testkit::processEvents();
    EXPECT_EQ(table->geometry(), QRect(0, 64, 300, 436));
}

class IconRow : public UITableViewDataSource {
public:
    int numberOfSectionsInTableView(UITableView&) override { return 1; }
    int numberOfRowsInSection(UITableView&, int) override { return 1; }
    UITableViewCell* cellForRowAtIndexPath(UITableView&, const NSIndexPath&) override {
        auto* cell = new UITableViewCell(UITableViewCellStyle::Default, "row");
        cell->textLabel()->setText(std::string("客厅"));
        auto* status = new UILabel;
        status->setText(std::string("远程已连接"));
        status->setTextAlignment(NSTextAlignment::Right);
        status->setGeometry(0, 0, 90, 90);
        QPixmap dot(16, 30);
        dot.fill(QColor(38, 126, 230));
        auto* icon = new UIImageView(UIImage(dot, 2.0), status);
        // The label is 90 wide, so an icon starting at x = 92 lies wholly outside it. Qt clips a
        // child to its parent's rectangle, which would hide the icon unless the cell arranges
        // otherwise. The 8 by 15 size is the 16 by 30 pixmap at scale 2.
        icon->setGeometry(92, 38, 8, 15);
        cell->setAccessoryView(status);
        return cell;
    }
};

TEST_F(DrawingTest, IconBeyondTheAccessoryViewIsDrawn) {
    auto screen = std::make_shared<UIViewController>();
    UIWindow* w = showInWindow(screen);
    auto* table = new UITableView(screen->view());
    table->setGeometry(screen->view()->rect());
    // Held in a local so the data source outlives every reload and paint in the test.
    auto rows = std::make_shared<IconRow>();
    table->setDataSource(rows);
    table->setRowHeight(90);
    table->reloadData();
    table->show();
    testkit::processEvents();
    auto* cell = table->findChild<UITableViewCell*>();
    ASSERT_NE(cell, nullptr);
    ASSERT_NE(cell->accessoryView(), nullptr);
    auto* icon = cell->accessoryView()->findChild<UIImageView*>();
    ASSERT_NE(icon, nullptr);
    const QRect at(icon->mapTo(w, QPoint(0, 0)), icon->size());
    // Without this check an icon off the window's edge would look like a drawing failure below.
    ASSERT_TRUE(w->rect().contains(at)) << at.x() << "," << at.y();
    // Taken through the window so that the clipping of every ancestor applies; grabbing the icon
    // itself would draw it regardless.
    EXPECT_EQ(w->grab(at).toImage().pixelColor(at.width() / 2, at.height() / 2), QColor(38, 126, 230));
}

TEST_F(DrawingTest, OpenMenuIsAsWideAsTheUncoveredPart) {
    auto root = std::make_shared<UIViewController>();
    auto nav = std::make_shared<SlideNavigationController>(root);
    auto menu = std::make_shared<UIViewController>();
    nav->setLeftMenu(menu);
    UIWindow* w = showInWindow(nav);
    nav->openLeftMenu();
    // Gives the slide time to finish before the menu is measured.
    testkit::advance(std::chrono::seconds(1));
    testkit::processEvents();
    // The 60 is the strip of the root screen left showing: a window 320 wide gives a menu of 260.
    EXPECT_EQ(menu->view()->width(), w->width() - 60);
    EXPECT_EQ(menu->view()->height(), w->height());
}

}  // namespace
}  // namespace tev::ui::test
