/*
 * Shows the recorded faults as a table of times and names above a button that calls customer
 * service. Creating the view builds both widgets, and the load step then connects the table to
 * this controller, places everything and starts the first reload. Each reload refreshes a local
 * copy of the shared records, from which the cells are filled. A resize of the root only repeats
 * the placement.
 */
#include "control/IoTFaultList.h"

#include <ctime>
#include <functional>

#include "AppDelegate.h"
#include "model/IoTProcessModel.h"
#include "views/IoTPageParts.h"

using namespace tev::ui;

std::string IoTFaultDateText(std::chrono::system_clock::time_point t) {
    const std::time_t s = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    // Fills the caller's own struct, where plain localtime would return a shared static buffer.
    localtime_r(&s, &tm);
    // The text needs 25 bytes in UTF-8, three for each Chinese character, plus the terminator.
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y年%m月%d日   %H:%M", &tm);
    return buf;
}

IoTFaultListCell::IoTFaultListCell() : UITableViewCell(UITableViewCellStyle::Default, "faultIdentifier") {
    dateLabel = new UILabel(contentView());
    dateLabel->setObjectName("dateLabel");
    faultNameLabel = new UILabel(contentView());
    faultNameLabel->setObjectName("faultNameLabel");
}

void IoTFaultListCell::layoutCell() {
    UITableViewCell::layoutCell();
    // The labels end at 106 (70 + 36), inside the fixed row height of 140.
    setFrame(dateLabel, 20, 30, width() - 40, 24);
    setFrame(faultNameLabel, 20, 70, width() - 40, 36);
}

namespace {
// The page's root: lays the page out again for its new size, as the phone's autoresizing
// does (the advanced features page embeds it in a panel smaller than the screen).
class FaultListRoot : public QWidget {
public:
    explicit FaultListRoot(std::function<void()> relayout) : relayout_(std::move(relayout)) {}

protected:
    void resizeEvent(QResizeEvent* e) override {
        QWidget::resizeEvent(e);
        if (relayout_) relayout_();
    }

private:
    std::function<void()> relayout_;
};
}  // namespace

void IoTFaultList::loadView() {
    // The controller holds the root view, so a strong capture in the root's callback would form a
    // cycle and keep both alive.
    std::weak_ptr<UIViewController> weak = weak_from_this();
    auto* root = new FaultListRoot([weak] {
        if (auto self = std::dynamic_pointer_cast<IoTFaultList>(weak.lock())) self->layoutViews();
    });
    // The content area below the navigation bar, so the button laid out from its height is seen.
    root->resize(UIScreen::bounds().width(), UIScreen::bounds().height() - 64);
    setBackgroundColor(root, UIColor::whiteColor());
    tableView = new UITableView(root);
    tableView->setObjectName("tableView");
    // Created with an empty frame; layoutViews finds the button by this object name and places it,
    // so the two strings must match.
    IoTMakeButton(root, "btnContactService", "联系客服", IoTButtonColour(), QRect(), [this] { onContactService(); });
    setView(root);
}

void IoTFaultList::viewDidLoad() {
    navigationItem().setTitle(std::string("报警"));
    IoTSetReturnButton(*this);
    auto self = sharedAs<IoTFaultList>();
    tableView->setDataSource(std::weak_ptr<UITableViewDataSource>(self));
    tableView->setDelegate(std::weak_ptr<UITableViewDelegate>(self));
    layoutViews();
    // The phone's table loads at its first layout; later records wait for the next reload.
    tableView->reloadData();
}

void IoTFaultList::layoutViews() {
    // The root's resize callback can run before the table exists.
    if (!tableView) return;
    const QSize s = tableView->parentWidget()->size();
    // The bottom 60 points belong to the button: at height 500 the table ends at 440 and the
    // button spans 448 to 488.
    setFrame(tableView, 0, 0, s.width(), s.height() - 60);
    if (auto* b = tableView->parentWidget()->findChild<QWidget*>("btnContactService"))
        setFrame(b, 20, s.height() - 52, s.width() - 40, 40);
}

int IoTFaultList::numberOfRowsInSection(UITableView&, int) {
    // The copy is taken when the table asks for its row count, so the rows filled afterwards index
    // the same list even if the shared records change meanwhile.
    items = IoTRecord::sharedInstance().recordedList();
    return static_cast<int>(items.size());
}

UITableViewCell* IoTFaultList::cellForRowAtIndexPath(UITableView& table, const NSIndexPath& path) {
    // The identifier must equal the one given in the cell's constructor, or no cell is found for
    // reuse. A null result fails the cast too and leads to a new cell.
    auto* cell = dynamic_cast<IoTFaultListCell*>(table.dequeueReusableCell("faultIdentifier"));
    if (!cell) cell = new IoTFaultListCell;
    if (path.row < 0 || path.row >= static_cast<int>(items.size())) return cell;
    const auto& r = items[static_cast<size_t>(path.row)];
    cell->dateLabel->setText(IoTFaultDateText(r.dateTime));
    cell->dateLabel->setTextColor(UIColor::darkGrayColor());
    cell->dateLabel->setFontSize(12, true);
    cell->faultNameLabel->setText(r.information);
    cell->faultNameLabel->setTextColor(UIColor::colorWithRGB(1.0, 0.4609375, 0.29296875, 1));
    cell->faultNameLabel->setFontSize(18, true);
    return cell;
}

void IoTFaultList::didSelectRowAtIndexPath(UITableView& table, const NSIndexPath& path) {
    // A tap has no other effect; clearing the selection keeps the row from staying highlighted.
    table.deselectRowAtIndexPath(path, true);
}

void IoTFaultList::onContactService() {
    // Without a delegate of this type the tap does nothing.
    if (auto app = std::dynamic_pointer_cast<AppDelegate>(UIApplication::sharedApplication().delegate()))
        app->callServices();
}

void IoTFaultList::onBack() { IoTPopPage(*this); }
