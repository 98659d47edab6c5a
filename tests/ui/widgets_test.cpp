// The widget set, the progress overlay, run-loop timers on virtual time, lifecycle notices
// and resource lookup.
#include "support/fake_opener.h"
#include "support/tempdir.h"
#include "support/UITestSupport.h"

#include <QCoreApplication>
#include <QFontMetrics>
#include <QPainter>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QWheelEvent>
#include <atomic>
#include <fstream>
#include <thread>

#include "dispatch/dispatch.h"
#include <filesystem>

namespace tev::ui::test {
namespace {

namespace fs = std::filesystem;

class WidgetsTest : public UITest {};

// ---- table view ----

class DeviceTable : public UITableViewDataSource, public UITableViewDelegate {
public:
    // The middle section is empty on purpose: it brings out the placeholder row and its refusal to
    // be selected.
    std::vector<std::vector<std::string>> sections{{"净化器 A", "净化器 B"}, {}, {"离线设备"}};
    std::vector<std::string> headers{"已绑定设备", "新设备", "离线设备"};
    int made = 0;
    std::vector<NSIndexPath> selected;

    int numberOfSectionsInTableView(UITableView&) override { return static_cast<int>(sections.size()); }
    int numberOfRowsInSection(UITableView&, int s) override {
        // An empty section still reports one row, which holds the placeholder text: sizes 2, 0 and
        // 1 become 2, 1 and 1 rows.
        return std::max<int>(1, static_cast<int>(sections[static_cast<size_t>(s)].size()));
    }
    std::optional<std::string> titleForHeaderInSection(UITableView&, int s) override { return headers[static_cast<size_t>(s)]; }
    UITableViewCell* cellForRowAtIndexPath(UITableView& t, const NSIndexPath& ip) override {
        // Gives null when the pool has no cell to offer. Only then is one built and counted, so
        // `made` shows how well cells are reused.
        auto* cell = t.dequeueReusableCell("IotDeviceIdentifier");
        if (!cell) {
            ++made;
            cell = new UITableViewCell(UITableViewCellStyle::Subtitle, "IotDeviceIdentifier");
        }
        auto& rows = sections[static_cast<size_t>(ip.section)];
        // Both labels are set on every call, because a reused cell still carries the texts of its
        // former row. The check for an empty section also keeps row 0 from indexing a vector
        // without elements.
        cell->textLabel()->setText(rows.empty() ? std::string("没有设备") : rows[static_cast<size_t>(ip.row)]);
        // The last digit is the row number, so row 1 ends in "01". This holds for rows 0 to 9.
        cell->detailTextLabel()->setText(rows.empty() ? std::string() : std::string("AC:CF:23:00:00:0") + char('0' + ip.row));
        return cell;
    }
    double heightForRowAtIndexPath(UITableView&, const NSIndexPath&) override { return 90; }
    // Saying no for the placeholder row also keeps a tap on it from selecting it.
    bool shouldHighlightRowAtIndexPath(UITableView&, const NSIndexPath& ip) override {
        return !sections[static_cast<size_t>(ip.section)].empty();
    }
    void didSelectRowAtIndexPath(UITableView& t, const NSIndexPath& ip) override {
        // The path is noted before the row is deselected, so the test can see the tap although no
        // row stays selected.
        selected.push_back(ip);
        t.deselectRowAtIndexPath(ip, true);
    }
};

TEST_F(WidgetsTest, TableShowsSectionsReusesCellsAndReportsTaps) {
    auto screen = std::make_shared<UIViewController>();
    UIWindow* w = showInWindow(screen);
    auto* table = new UITableView(screen->view());
    table->setGeometry(0, 0, 320, 568);
    table->show();
    auto model = std::make_shared<DeviceTable>();
    table->setDataSource(model);
    table->setDelegate(model);
    table->reloadData();
    settle();

    EXPECT_EQ(table->numberOfSections(), 3);
    const int rows[] = {2, 1, 1};
    for (int s = 0; s < 3; ++s) EXPECT_EQ(table->numberOfRowsInSection(s), rows[s]) << s;
    auto* header = qobject_cast<QLabel*>(table->headerViewForSection(1));
    ASSERT_NE(header, nullptr);
    EXPECT_TRUE(header->text().contains(QString::fromUtf8("新设备")));
    // Section 1 has no devices, so its only row shows the placeholder.
    EXPECT_EQ(table->cellForRowAtIndexPath({1, 0})->textLabel()->text(), QString::fromUtf8("没有设备"));
    EXPECT_EQ(table->cellForRowAtIndexPath({0, 1})->detailTextLabel()->text(), "AC:CF:23:00:00:01");
    EXPECT_EQ(table->cellForRowAtIndexPath({0, 1})->height(), 90);
    // One cell for each of the 2 + 1 + 1 rows, all of which fit into the table's height.
    EXPECT_EQ(model->made, 4);

    // Reload: same cells come back from the pool.
    table->reloadData();
    // The reload must return the four cells to the pool before it asks for rows again; otherwise
    // the count would rise.
    EXPECT_EQ(model->made, 4);

    // A tap on a row selects it; the empty section's row cannot be highlighted or selected.
    EXPECT_TRUE(testkit::tap(table->cellForRowAtIndexPath({0, 1})->textLabel()));
    // The tap does reach the cell, hence true. It is the delegate's refusal that keeps this row
    // out of `selected`.
    EXPECT_TRUE(testkit::tap(table->cellForRowAtIndexPath({1, 0})));
    ASSERT_EQ(model->selected.size(), 1u);
    EXPECT_EQ(model->selected[0], (NSIndexPath{0, 1}));
    // Empty because the delegate deselects the row as soon as it is reported.
    EXPECT_FALSE(table->indexPathForSelectedRow());

    // An accessory view keeps its frame size, 15 points in from the right; an image sits left of the text.
    auto* cell = table->cellForRowAtIndexPath({0, 0});
    // Made without a parent; the cell takes it in through setAccessoryView, after which the tag
    // finds it from the cell.
    auto* status = new UILabel(QString::fromUtf8("局域网已连接"), nullptr);
    setTag(status, 65520);
    status->resize(105, 90);
    cell->setAccessoryView(status);
    EXPECT_EQ(viewWithTag(cell, 65520), status);
    // QRect::right() is the last column inside the rectangle, one less than left plus width. In a
    // cell 320 wide, a gap of 15 puts it at 320 - 15 - 1 = 304, which is width - 16.
    EXPECT_EQ(status->geometry().right(), cell->width() - 16);
    (void)w;
}

// ---- text field ----

class FieldDelegate : public UITextFieldDelegate {
public:
    std::vector<std::string> calls;
    int maxLength = 100;
    void textFieldDidBeginEditing(UITextField&) override { calls.push_back("begin"); }
    void textFieldDidEndEditing(UITextField&) override { calls.push_back("end"); }
    bool textFieldShouldReturn(UITextField& f) override {
        calls.push_back("return");
        // Giving up first responder ends editing from within this call, so "end" lands in the log
        // right after "return".
        f.resignFirstResponder();
        return true;
    }
    bool shouldChangeCharactersInRange(UITextField& f, NSRange r, const std::string& s) override {
        // The length the text would have: present length, less what is replaced, plus what comes
        // in. With 11 characters and a limit of 11, one more gives 12 and is refused, while
        // replacing 3 by 3 gives 11 and passes. The new text is turned into a QString first, so
        // that a Chinese character counts as one and not as its three UTF-8 bytes.
        return f.text().size() - r.length + QString::fromStdString(s).size() <= maxLength;
    }
};

// Rows enough to scroll far, with data source and refresh delegate in one object, so a scroll that
// is mistaken for a pull shows up in `starts`.
class LongList : public UITableViewDataSource, public PullToRefreshViewDelegate {
public:
    int starts = 0;
    int numberOfRowsInSection(UITableView&, int) override { return 40; }
    UITableViewCell* cellForRowAtIndexPath(UITableView& t, const NSIndexPath& ip) override {
        auto* cell = t.dequeueReusableCell("row");
        if (!cell) cell = new UITableViewCell(UITableViewCellStyle::Default, "row");
        // Set for new and reused cells alike, since a cell from the pool still shows its old
        // number.
        cell->textLabel()->setText("净化器 " + std::to_string(ip.row));
        return cell;
    }
    void pullToRefreshViewDidStartLoading(PullToRefreshView&) override { ++starts; }
};

// A desktop user drags the scroll indicator's handle: the list follows the handle, down and
// back up, and a drag that starts at the top scrolls rather than pulls to refresh.
TEST_F(WidgetsTest, DraggingTheScrollIndicatorScrollsTheList) {
    auto screen = std::make_shared<UIViewController>();
    UIWindow* w = showInWindow(screen);
    auto* table = new UITableView(screen->view());
    table->setGeometry(0, 64, 320, 504);
    table->show();
    auto data = std::make_shared<LongList>();
    table->setDataSource(data);
    table->setRowHeight(90);
    table->reloadData();
    auto* pull = new PullToRefreshView(table, data);
    settle();
    QScrollBar* bar = table->verticalScrollBar();
    QScrollBar* indicator = table->scrollIndicator();
    // Makes sure there is a long way to scroll: 40 rows of 90 are 3600 points, which less the 504
    // visible leaves 3096, well over 4 x 504 = 2016.
    ASSERT_GT(bar->maximum(), 4 * bar->pageStep());
    // A wheel turn down and back shows the indicator with the list at its top.
    QWidget* viewport = table->viewport();
    const QPointF mid(viewport->width() / 2.0, viewport->height() / 2.0);
    // A negative delta scrolls down. The turn back is twice as large, so the list is sure to end
    // against its top, where the check below needs it.
    for (int delta : {-120, 240}) {
        QWheelEvent wheel(mid, viewport->mapToGlobal(mid), QPoint(), QPoint(0, delta), Qt::NoButton, Qt::NoModifier,
                          Qt::NoScrollPhase, false);
        QCoreApplication::sendEvent(viewport, &wheel);
        settle();
    }
    ASSERT_EQ(bar->value(), 0);
    ASSERT_TRUE(indicator->isVisible());
    // Finds the middle of the handle in window coordinates, which drag() expects. The style
    // computes the handle from the indicator's present values, so this has to be called again
    // after the list has moved.
    auto handleCentre = [&] {
        QStyleOptionSlider option;
        option.initFrom(indicator);
        option.orientation = Qt::Vertical;
        option.minimum = indicator->minimum();
        option.maximum = indicator->maximum();
        option.sliderPosition = indicator->sliderPosition();
        option.sliderValue = indicator->value();
        option.pageStep = indicator->pageStep();
        option.singleStep = indicator->singleStep();
        const QRect handle =
            indicator->style()->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarSlider, indicator);
        return indicator->mapTo(w, handle.center());
    };
    const QPoint from = handleCentre();
    testkit::drag(w, from, from + QPoint(0, 200));
    const int down = bar->value();
    // Dragging the content itself would move the list by about the finger's 200 points. More than
    // a whole page proves that the movement was scaled up from the handle to the length of the
    // list.
    EXPECT_GT(down, bar->pageStep()) << "the list did not follow the handle";
    EXPECT_EQ(indicator->value(), down);
    // A drag downwards from the top is also the movement of a pull to refresh, so this is where
    // the two could be confused.
    EXPECT_FALSE(pull->isLoading());
    EXPECT_EQ(data->starts, 0);
    const QPoint at = handleCentre();
    // Half the way back, so the list must stop between its top and the place it had reached.
    testkit::drag(w, at, at - QPoint(0, 100));
    EXPECT_LT(bar->value(), down);
    EXPECT_GT(bar->value(), 0);
    EXPECT_EQ(indicator->value(), bar->value());
}

TEST_F(WidgetsTest, TextFieldDelegateSecureEntryAndRightView) {
    auto screen = std::make_shared<UIViewController>();
    showInWindow(screen);
    auto* user = new UITextField(screen->view());
    auto* pass = new UITextField(screen->view());
    user->setGeometry(20, 100, 280, 40);
    pass->setGeometry(20, 150, 280, 40);
    user->show();
    pass->show();
    auto d = std::make_shared<FieldDelegate>();
    // The same delegate serves both fields, so the limit and the log are shared by them.
    d->maxLength = 11;
    user->setDelegate(d);
    pass->setDelegate(d);

    // Fourteen digits go in one by one and the delegate is asked for each. The first eleven stay
    // and the last three are turned away singly; asked once for the whole string, it would have
    // refused everything.
    testkit::type(user, "13800000000999");
    EXPECT_EQ(user->textString(), "13800000000");  // the delegate refused past 11
    EXPECT_TRUE(user->isFirstResponder());
    pass->becomeFirstResponder();
    EXPECT_FALSE(user->isFirstResponder());
    // The order matters: the field losing focus reports its end before the next one reports its
    // beginning.
    EXPECT_EQ(d->calls, (std::vector<std::string>{"begin", "end", "begin"}));

    pass->setSecureTextEntry(true);
    testkit::type(pass, "a b");
    // Secure entry changes only what is shown; the text read back is the plain one, space
    // included.
    EXPECT_EQ(pass->textString(), "a b");
    EXPECT_TRUE(pass->isSecureTextEntry());
    pass->pressReturn();
    EXPECT_FALSE(pass->isFirstResponder());
    // The last call is "end" and not "return", because the delegate resigns first responder while
    // it handles the return key.
    EXPECT_EQ(d->calls.back(), "end");

    // Has no parent of its own; setRightView makes the field its parent.
    auto* holder = new QWidget;
    holder->resize(46, 20);
    pass->setRightView(holder);
    EXPECT_EQ(holder->parentWidget(), pass);
    // The right edge lies flush with the field: the last column of 280 is 279.
    EXPECT_EQ(holder->geometry().right(), pass->width() - 1);

    // No-keyboard mode: first responder, but typing changes nothing.
    user->setKeyboardDisabled(true);
    // Asking a second time for the same field shows that it takes focus yet ignores the keys.
    testkit::type(user, "1");
    EXPECT_EQ(user->textString(), "13800000000");
}

// ---- buttons, sliders, picker ----

TEST_F(WidgetsTest, ButtonStatesAndTargetAction) {
    auto screen = std::make_shared<UIViewController>();
    showInWindow(screen);
    auto* b = new UIButton(screen->view());
    b->setGeometry(10, 10, 120, 40);
    b->show();
    b->setTitle("登录");
    b->setTitle("已选", UIControlStateSelected);
    b->setTitleColor(UIColor::systemBlueColor(), UIControlStateSelected);
    b->setBackgroundColor(UIColor::colorWithRGB(43 / 255.0, 134 / 255.0, 129 / 255.0));
    b->setCornerRadius(5);
    int taps = 0;
    b->addTarget([&] { ++taps; });
    // The title for the selected state is already set, but it must not show before the button is
    // selected.
    EXPECT_EQ(b->currentTitle(), "登录");
    b->setSelected(true);
    EXPECT_EQ(b->currentTitle(), "已选");
    EXPECT_EQ(b->currentTitleColor(), UIColor::systemBlueColor());
    EXPECT_TRUE(testkit::tap(b));
    EXPECT_EQ(taps, 1);
    b->setEnabled(false);
    // The result of this tap is left aside; what counts is that the action does not run while the
    // button is disabled.
    testkit::tap(b);
    EXPECT_EQ(taps, 1);
    setUserInteractionEnabled(b, false);
    EXPECT_FALSE(isUserInteractionEnabled(b));
}

// Ten rows: rows 0 to 8 read as 1 to 9 hours, since the title is the row plus one, and row 9 is
// the off entry. Only choices made by the user end up in `picked`.
class Hours : public UIPickerViewDataSource, public UIPickerViewDelegate {
public:
    int numberOfRowsInComponent(UIPickerView&, int) override { return 10; }
    std::string titleForRow(UIPickerView&, int row, int) override {
        return row == 9 ? "关闭" : std::to_string(row + 1) + " 小时";
    }
    void didSelectRow(UIPickerView&, int row, int) override { picked.push_back(row); }
    std::vector<int> picked;
};

TEST_F(WidgetsTest, PickerSlidersAndGaugeClamp) {
    auto screen = std::make_shared<UIViewController>();
    showInWindow(screen);
    auto* picker = new UIPickerView(screen->view());
    picker->setGeometry(0, 300, 320, 216);
    picker->show();
    auto hours = std::make_shared<Hours>();
    picker->setDataSource(hours);
    picker->setDelegate(hours);
    picker->selectRow(9, 0, false);
    EXPECT_EQ(picker->selectedRowInComponent(0), 9);
    EXPECT_TRUE(hours->picked.empty());  // selecting from code tells nobody
    // Row 8 is next to the selected row 9, so it is in view and can be hit. rectForRow answers in
    // the picker's coordinates, hence the mapping to the window before the tap.
    QPoint above = picker->rectForRow(8).center();
    testkit::tapAt(picker->window(), picker->mapTo(picker->window(), above));
    EXPECT_EQ(picker->selectedRowInComponent(0), 8);
    // One entry only: a tap is reported once, unlike the selection from code before it.
    EXPECT_EQ(hours->picked, std::vector<int>{8});
    // Out of range, so it falls back to the last of the ten rows, index 9.
    picker->selectRow(50);
    EXPECT_EQ(picker->selectedRowInComponent(0), 9);

    auto* slider = new UISlider(screen->view());
    slider->setMinimumValue(0);
    slider->setMaximumValue(5);
    // Inside, below and above the range 0 to 5. The floats are small whole numbers, which are held
    // exactly, so comparing them for equality is sound.
    const std::pair<float, float> sliderCases[] = {{3, 3}, {-1, 0}, {9, 5}};
    for (auto [in, out] : sliderCases) {
        slider->setValue(in);
        EXPECT_EQ(slider->value(), out) << in;
    }

    auto* gauge = new UICircularSlider(screen->view());
    gauge->setMinimumValue(0);
    gauge->setMaximumValue(100);
    // The upper limit has a case of its own: on a circle, 100 must stay 100 and not wrap round to
    // 0.
    const std::pair<float, float> gaugeCases[] = {{42, 42}, {-5, 0}, {180, 100}, {100, 100}};
    for (auto [in, out] : gaugeCases) {
        gauge->setValue(in);
        EXPECT_EQ(gauge->value(), out) << in;
    }
}

// ---- progress overlay ----

TEST_F(WidgetsTest, ProgressOverlayIsOnePerWindowWithReadableText) {
    auto screen = std::make_shared<UIViewController>();
    UIWindow* w = showInWindow(screen);
    ProgressHUD* hud = ProgressHUD::forWindow(w);
    ASSERT_NE(hud, nullptr);
    // Repeated calls must give the same overlay, so that separate callers in one window share it
    // and do not stack several. HUDForView finds that one as well.
    EXPECT_EQ(ProgressHUD::forWindow(w), hud);
    EXPECT_EQ(ProgressHUD::HUDForView(w), hud);
    // Asking for the overlay does not show it; only show() does.
    EXPECT_FALSE(hud->isShown());
    hud->setLabelText("登录中...");
    hud->show(true);
    EXPECT_TRUE(hud->isShown());
    EXPECT_TRUE(hud->isVisible());
    EXPECT_EQ(hud->labelText(), "登录中...");
    EXPECT_EQ(testkit::find<QLabel>(w, "progressHUDLabel")->text(), QString::fromUtf8("登录中..."));

    // It covers the window: taps do not reach the screen below.
    auto* b = new UIButton(screen->view());
    b->setGeometry(0, 200, 320, 100);
    b->show();
    int taps = 0;
    b->addTarget([&] { ++taps; });
    // False because the overlay, not the button, is what lies at that point, even though the
    // button was added to the screen later.
    EXPECT_FALSE(testkit::tap(b));
    EXPECT_EQ(taps, 0);

    // A delayed hide on virtual time; a show in between wins over it.
    hud->hide(true, std::chrono::seconds(2));
    testkit::advance(std::chrono::seconds(1));
    EXPECT_TRUE(hud->isShown());
    // The second step brings the clock to exactly 2 s, and a timer due at that instant has to
    // fire.
    testkit::advance(std::chrono::seconds(1));
    EXPECT_FALSE(hud->isShown());
    hud->show(true);
    hud->hide(true, std::chrono::seconds(2));
    // This show withdraws the hide that is waiting. Three seconds then pass, more than its two,
    // and the overlay is still there.
    hud->show(true);
    testkit::advance(std::chrono::seconds(3));
    EXPECT_TRUE(hud->isShown());
    hud->hide(false);
}

TEST_F(WidgetsTest, ShowWhileExecutingHidesOnTheMainQueueAfterTheWork) {
    auto screen = std::make_shared<UIViewController>();
    UIWindow* w = showInWindow(screen);
    ProgressHUD* hud = ProgressHUD::forWindow(w);
    // Both flags are touched by the worker and by the test thread, so they have to be atomic.
    std::atomic<bool> release{false};
    std::atomic<bool> ranOffMain{false};
    hud->showWhileExecuting(
        [&] {
            // The work spins after noting its thread, which gives the test time to look at the
            // overlay while the work is certainly unfinished.
            ranOffMain = !dispatch::isMainThread();
            while (!release) std::this_thread::yield();
        },
        true);
    settle();
    // An expectation and not an assertion: leaving the test here would skip the release and leave
    // the worker spinning on locals that are gone.
    EXPECT_TRUE(hud->isShown());
    release = true;
    // At most 200 rounds of 5 ms, about a second. The event run inside is what lets the hide,
    // posted to the main queue, take place.
    for (int i = 0; i < 200 && hud->isShown(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));  // waiting for a worker thread, not a duration under test
        settle();
    }
    EXPECT_FALSE(hud->isShown());
    EXPECT_TRUE(ranOffMain);
}

// ---- run loop ----

TEST_F(WidgetsTest, RunLoopTimersFollowTheVirtualClock) {
    std::vector<std::string> fired;
    int ticks = 0;
    auto countdown = NSTimer::scheduledTimer(std::chrono::seconds(1), true, [&](NSTimer& t) {
        // The timer stops itself from within its own third call, which invalidate() has to allow.
        fired.push_back("tick");
        if (++ticks == 3) t.invalidate();
    });
    performAfter(std::chrono::milliseconds(500), [&] { fired.push_back("half"); });
    auto cancelled = performAfter(std::chrono::milliseconds(200), [&] { fired.push_back("never"); });
    // Cancelled before its 200 ms are over, so "never" must not appear although the clock passes
    // that point.
    cancelled->invalidate();
    // One millisecond short of the earliest live timer, due at 500.
    testkit::advance(std::chrono::milliseconds(499));
    EXPECT_TRUE(fired.empty());
    testkit::advance(std::chrono::seconds(5));
    // One large step from 499 to 5499 ms must still fire timers in order of their due times: 500,
    // then 1000, 2000 and 3000. The ticks at 4000 and 5000 are missing because the third one ended
    // the timer.
    EXPECT_EQ(fired, (std::vector<std::string>{"half", "tick", "tick", "tick"}));
    EXPECT_FALSE(countdown->isValid());
    // Timers that fired once or were cancelled must leave the count too.
    EXPECT_EQ(scheduledTimerCount(), 0);
}

TEST_F(WidgetsTest, AnimationCompletionIsAlwaysAsynchronous) {
    // A zero duration is the tempting case for calling back at once. It has to behave like the
    // longer one, so that code after animate() can count on running before the completion.
    const Duration durations[] = {Duration::zero(), std::chrono::milliseconds(300)};
    for (Duration d : durations) {
        bool changed = false, completed = false;
        animate(d, [&] { changed = true; }, [&](bool finished) { completed = finished; });
        // The changes themselves are applied before animate() returns; only the completion waits
        // for the event loop.
        EXPECT_TRUE(changed);
        EXPECT_FALSE(completed) << "completion ran inside animate()";
        settle();
        EXPECT_TRUE(completed);  // zero duration in tests
    }
}

// ---- application ----

class Lifecycle : public UIApplicationDelegate {
public:
    std::vector<std::string> calls;
    void applicationWillResignActive(UIApplication&) override { calls.push_back("willResignActive"); }
    void applicationDidEnterBackground(UIApplication&) override { calls.push_back("didEnterBackground"); }
    void applicationWillEnterForeground(UIApplication&) override { calls.push_back("willEnterForeground"); }
    void applicationDidBecomeActive(UIApplication&) override { calls.push_back("didBecomeActive"); }
};

TEST_F(WidgetsTest, LifecycleNoticesReachDelegateAndObservers) {
    auto& app = UIApplication::sharedApplication();
    auto d = std::make_shared<Lifecycle>();
    app.setDelegate(d);
    std::vector<std::string> notes;
    // Only its address is used, as the identity under which the observers are added and later
    // removed together.
    int observer = 0;
    for (const char* name : {UIApplicationDidBecomeActiveNotification, UIApplicationDidEnterBackgroundNotification,
                             UIApplicationWillEnterForegroundNotification})
        NSNotificationCenter::defaultCenter().addObserver(&observer, name, [&](const NSNotification& n) { notes.push_back(n.name); });
    app.becomeActive();
    app.enterBackground();
    EXPECT_EQ(app.applicationState(), UIApplicationState::Background);
    app.enterForeground();
    EXPECT_EQ(app.applicationState(), UIApplicationState::Active);
    // The observers write to local variables, so they must be gone before the test ends. The round
    // after this reaches only the delegate, which shows that the removal worked.
    NSNotificationCenter::defaultCenter().removeObserver(&observer);
    app.enterBackground();
    app.enterForeground();
    // The application object outlives the test, so the delegate is taken off it again.
    app.setDelegate({});
    // One call for becoming active, then four for each of the two trips to the background and
    // back: 1 + 4 + 4 = 9.
    EXPECT_EQ(d->calls, (std::vector<std::string>{"didBecomeActive", "willResignActive", "didEnterBackground",
                                                  "willEnterForeground", "didBecomeActive", "willResignActive",
                                                  "didEnterBackground", "willEnterForeground", "didBecomeActive"}));
    // Four notices, all from before the removal: one for becoming active, one for the background
    // and two for the return.
    EXPECT_EQ(notes, (std::vector<std::string>{UIApplicationDidBecomeActiveNotification,
                                               UIApplicationDidEnterBackgroundNotification,
                                               UIApplicationWillEnterForegroundNotification,
                                               UIApplicationDidBecomeActiveNotification}));
}

TEST_F(WidgetsTest, MinimisingTheKeyWindowIsTheBackground) {
    auto& app = UIApplication::sharedApplication();
    // Starts from a known state, since the application is shared and an earlier test may have left
    // it in another.
    app.becomeActive();
    UIWindow* w = showInWindow(std::make_shared<UIViewController>());
    w->setWindowState(Qt::WindowMinimized);
    // The change of window state arrives as an event, so the application learns of it only once
    // events have run.
    settle();
    EXPECT_EQ(app.applicationState(), UIApplicationState::Background);
    w->setWindowState(Qt::WindowNoState);
    settle();
    EXPECT_EQ(app.applicationState(), UIApplicationState::Active);
}

TEST_F(WidgetsTest, OpenURLIsRecordedScreenAndVersionAreSettings) {
    auto& app = UIApplication::sharedApplication();
    // The list lives in the shared application, so addresses from earlier tests are dropped before
    // it is compared as a whole.
    app.clearOpenedURLs();
    EXPECT_TRUE(app.openURL("tel://4008001234"));
    EXPECT_EQ(app.openedURLs(), std::vector<std::string>{"tel://4008001234"});
    EXPECT_FALSE(UIApplication::shortVersionString().empty());
    EXPECT_EQ(UIScreen::bounds(), QSize(320, 568));
    UIScreen::setBounds(QSize(320, 480));
    // The mode is counted in pixels at two to a point: 320 x 480 points are 640 x 960 pixels.
    EXPECT_EQ(UIScreen::currentModeSize(), QSize(640, 960));
    UIWindow* w = showInWindow(std::make_shared<UIViewController>());
    EXPECT_EQ(w->size(), QSize(320, 480));
    // The bounds are global, and other tests lay out for a height of 568, so they are put back at
    // once.
    UIScreen::setBounds(QSize(320, 568));
    EXPECT_TRUE(w->isKeyWindow());
    EXPECT_EQ(app.keyWindow(), w);
    app.setNetworkActivityIndicatorVisible(true);
    EXPECT_TRUE(app.isNetworkActivityIndicatorVisible());
    app.setNetworkActivityIndicatorVisible(false);
}

// Waits in real time (a program of its own runs) until the condition holds.
bool waitForReal(const std::function<bool()>& condition) {
    // Thirty seconds is only the ceiling; the loop ends as soon as the condition holds. It uses
    // the steady clock because the virtual one stands still unless a test moves it.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        testkit::processEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Addresses reach the desktop's opener as they were written, a telephone number after
// "tel://" too; the caller learns whether a handler took it, and the plain form tells the
// user when none did.
TEST_F(WidgetsTest, OpenURLHandsTheAddressUnchangedAndTellsWhenNothingOpensIt) {
    auto& app = UIApplication::sharedApplication();
    // From here on addresses really go to the opener and are not just noted. The switch is turned
    // back at the end of the test, since the application is shared.
    app.setRecordsOpenedURLs(false);
    struct Case {
        const char* name;
        bool handles, installed;
        const char* url;
    } cases[] = {
        {"handled", true, true, "tel://4000000000"},
        {"handled, a query", true, true, "http://127.0.0.1:9/shop?a=1&b=2"},
        {"no handler", false, true, "tel://4000000000"},
        {"no opener", false, false, "prefs:root=LOCATION_SERVICES"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        // A fresh opener for each case, so its list starts empty and can be compared exactly.
        tev::test::FakeDesktopOpener opener(k.handles, k.installed);
        // Empty means no answer yet, which has to be told apart from the answer false.
        std::optional<bool> handled;
        app.openURL(k.url, [&handled](bool h) { handled = h; });
        ASSERT_TRUE(waitForReal([&] { return handled.has_value(); }));
        EXPECT_EQ(*handled, k.handles);
        // With an opener but no handler the address is still handed over, and only the result says
        // no. Without an opener nothing is recorded.
        EXPECT_EQ(opener.opened(), k.installed ? std::vector<std::string>{k.url} : std::vector<std::string>{});
        // The form with a callback leaves it to the caller to react, so it raises no alert even
        // after a failure.
        EXPECT_EQ(UIAlertView::topAlert(), nullptr);
        // The plain form: an alert with the address when nothing opened it.
        EXPECT_TRUE(app.openURL(k.url));
        if (k.handles) {
            // The plain form gives no callback, so the second recorded address is the only sign
            // that it has finished. Moving on earlier would swap the opener during its work.
            ASSERT_TRUE(waitForReal([&] { return opener.opened().size() == 2; }));
            continue;
        }
        ASSERT_TRUE(waitForReal([] { return UIAlertView::topAlert() != nullptr; }));
        EXPECT_NE(UIAlertView::topAlert()->message().find(k.url), std::string::npos) << UIAlertView::topAlert()->message();
        // Removed here because the next case begins by expecting that no alert is up.
        UIAlertView::topAlert()->dismissWithClickedButtonIndex(0, false);
        settle();
    }
    app.setRecordsOpenedURLs(true);
}

TEST_F(WidgetsTest, FontsRenderChineseAndColoursAreNamed) {
    QFontMetrics fm(UIFont::systemFontOfSize(17));
    // The cast to 16 bits loses nothing: these characters all lie in the basic plane, where one
    // UTF-16 unit is enough.
    for (char32_t c : std::u32string(U"设备列表提示确定取消正在登录"))
        EXPECT_TRUE(fm.inFont(QChar(static_cast<char16_t>(c)))) << static_cast<unsigned>(c);
    EXPECT_EQ(UIColor::named("darkGrayColor"), UIColor::darkGrayColor());
    // An unknown name gives an invalid colour, so callers can tell it from a real one such as
    // black.
    EXPECT_FALSE(UIColor::named("noSuchColor").isValid());
    // 0.1484375 x 255 is about 37.85, so this holds only if the component is rounded; cutting it
    // off would give 37.
    EXPECT_EQ(UIColor::colorWithRGB(0.1484375, 0.49609375, 0.90234375).red(), 38);
}

// ---- resources ----

TEST_F(WidgetsTest, ResourceLookupInBothBundles) {
    std::string tmplPath = tev::test::tempBase() + "/tev-bundle-XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs the string's own writable buffer and
    // not a constant.
    char* tmpl = tmplPath.data();
    fs::path root = ::mkdtemp(tmpl);
    fs::create_directories(root / "IoTProcessModule" / "images");
    // The same picture in two forms, told apart by size and colour: 44 pixels at two per point are
    // 22 points, the size the plain file has at one per point. The scale therefore shows which one
    // was taken.
    writeTestImage((root / "icon_menu@2x.png").string(), 44, 44, Qt::blue);
    writeTestImage((root / "icon_menu.png").string(), 22, 22, Qt::red);
    writeTestImage((root / "IoTProcessModule" / "images" / "上锁亮.png").string(), 40, 40, Qt::green);
    writeTestImage((root / "IoTProcessModule" / "device-12.png").string(), 60, 60, Qt::gray);
    writeTestImage((root / "IoTProcessModule" / "switch_on@2x.png").string(), 82, 40, Qt::green);
    { std::ofstream(root / "data.json") << "{}"; }
    // The bundle path holds for the whole process, so the test sets it back before it deletes the
    // folder.
    NSBundle::setMainBundlePath(root);

    // `points` is the pixel size divided by the scale: the switch image of 82 x 40 pixels at scale
    // 2 gives 41 x 20.
    struct Case {
        std::string name;
        bool found;
        double scale;
        QSizeF points;
    };
    const Case cases[] = {
        {"icon_menu", true, 2, {22, 22}},        // the @2x file wins
        {"icon_menu.png", true, 2, {22, 22}},
        {"icon_menu@2x", true, 2, {22, 22}},
        {"上锁亮.png", true, 1, {40, 40}},         // Chinese name, in a subfolder of the module bundle
        {"上锁亮", true, 1, {40, 40}},
        {"device-12", true, 1, {60, 60}},
        {"switch_on", true, 2, {41, 20}},
        {"missing", false, 0, {}},
        {"../etc/passwd", false, 0, {}},
    };
    // The last name climbs out of the bundle with "..", and must be not found just like one that
    // does not exist.
    for (const auto& c : cases) {
        UIImage img = UIImage::imageNamed(c.name);
        EXPECT_EQ(!img.isNull(), c.found) << c.name;
        // A null image has no scale or size worth comparing.
        if (!c.found) continue;
        EXPECT_EQ(img.scale(), c.scale) << c.name;
        EXPECT_EQ(img.size(), c.points) << c.name;
    }
    ASSERT_NE(NSBundle::bundleNamed("IoTProcessModule"), nullptr);
    EXPECT_EQ(NSBundle::mainBundle().pathForResource("data", "json"), root / "data.json");
    EXPECT_EQ(NSBundle::bundleNamed("NoSuchBundle"), nullptr);

    // A stretchable image keeps its caps when drawn larger.
    UIImage stretch = UIImage::imageNamed("device-12").resizableImageWithCapInsets({10, 10, 10, 10});
    EXPECT_TRUE(stretch.isResizable());
    QImage canvas(200, 60, QImage::Format_ARGB32);
    // Starts out transparent, so an untouched corner can be recognised by its alpha of 0.
    canvas.fill(Qt::transparent);
    QPainter p(&canvas);
    stretch.draw(p, QRectF(0, 0, 200, 60));
    p.end();
    // The point (100, 30) is the centre of the stretched middle, which must carry the plain fill
    // colour with nothing blended in.
    EXPECT_EQ(canvas.pixelColor(100, 30).rgb(), QColor(Qt::gray).rgb());
    EXPECT_EQ(canvas.pixelColor(0, 0).alpha(), 0);  // the rounded corner stays a corner

    UIImageView rotated(stretch, nullptr);
    rotated.setRotation(M_PI);
    EXPECT_DOUBLE_EQ(rotated.rotation(), M_PI);
    // A half turn changes only how the image is drawn; the view keeps the image's own size.
    EXPECT_EQ(rotated.size(), QSize(60, 60));

    // Done before the folder goes, so that the bundle does not point to files that no longer
    // exist.
    NSBundle::setMainBundlePath({});
    fs::remove_all(root);
}

}  // namespace
}  // namespace tev::ui::test
