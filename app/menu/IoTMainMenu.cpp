/*
 * Shows a menu whose device rows sit between one fixed row and four more, and turns a tap into a
 * page push or a change of purifier. The row count takes a snapshot of the model's devices in
 * rows_, and drawing and taps both index that snapshot, so a row keeps its meaning until the next
 * count. A connected device is switched to at once; for an online one without a connection, the
 * menu becomes its delegate, logs in and carries on in didLogin. Input stays blocked from the tap
 * until that answer.
 */
#include "menu/IoTMainMenu.h"

#include "account/IoTAccountManager.h"
#include "devicelist/IoTDeviceList.h"
#include "help/IoTAbout.h"
#include "help/IoTHelpWeb.h"
#include "model/IoTLog.h"
#include "model/IoTProcessModel.h"
#include "model/IoTScreens.h"
#include "model/IoTWifiSDKPort.h"

using namespace tev::ui;

const std::vector<std::string>& IoTMainMenu::subItems() {
    // The order is fixed: entry 0 is the top row and entries 1 to 4 follow the devices. It must
    // agree with the icon array in cellForRowAtIndexPath and the branches in
    // didSelectRowAtIndexPath.
    static const std::vector<std::string> items = {"设备管理", "账号管理", "高级功能", "帮助", "关于我们"};
    return items;
}

void IoTMainMenu::loadView() {
    auto* root = new QWidget;
    root->resize(UIScreen::bounds());
    setBackgroundColor(root, UIColor::colorWithRGB(0.96, 0.96, 0.97));
    // A header in the bar's colour, so the white back icon shows as it does on the bar.
    auto* bar = new QWidget(root);
    bar->setObjectName("menuHeader");
    bar->setGeometry(0, 0, root->width(), 64);
    const QColor tint = IoTProcessModel::sharedModel()->barTintColor;
    // An unset bar colour is an invalid QColor, for which a fixed blue stands in.
    setBackgroundColor(bar, tint.isValid() ? tint : UIColor::colorWithRGB(0.148, 0.496, 0.902));
    setAutoresizingMask(bar, UIViewAutoresizingFlexibleWidth);
    auto* back = new UIButton(root);
    back->setObjectName("backButton");
    back->setImage(IoTProcessModel::imageWithFileName("return_icon"));
    back->setGeometry(10, 24, 40, 36);
    back->addTarget([this] { onBack(); });
    auto* header = new UILabel(root);
    header->setObjectName("menuTitle");
    header->setText(std::string("菜单"));
    header->setFontSize(18, true);
    header->setTextColor(UIColor::whiteColor());
    header->setGeometry(60, 24, 140, 36);
    tableView = new UITableView(root);
    tableView->setObjectName("tableView");
    tableView->setGeometry(0, 64, root->width(), root->height() - 64);
    // The slide controller gives the menu the width its content leaves uncovered.
    setAutoresizingMask(tableView, UIViewAutoresizingFlexibleWidth | UIViewAutoresizingFlexibleHeight);
    setView(root);
}

void IoTMainMenu::viewDidLoad() {
    // Both are set before reloadData, which needs the data source to count and draw the rows.
    tableView->setDataSource(weakAs<UITableViewDataSource>());
    tableView->setDelegate(weakAs<UITableViewDelegate>());
    tableView->setRowHeight(60);
    tableView->reloadData();
}

TevWifiDeviceList IoTMainMenu::arrayList() const {
    const auto& sections = IoTProcessModel::sharedModel()->devicesList;
    // Section 1 is left out on purpose of the result, and the list must hold at least three
    // sections for these indexes to be valid.
    TevWifiDeviceList list = sections[0];
    list.insert(list.end(), sections[2].begin(), sections[2].end());
    return list;
}

int IoTMainMenu::numberOfRowsInSection(UITableView&, int) {
    // With two devices this gives 7 rows: 0 is device management, 1 and 2 are the devices, 3 to 6
    // are account, advanced features, help and about.
    rows_ = arrayList();
    return 5 + static_cast<int>(rows_.size());
}

UITableViewCell* IoTMainMenu::cellForRowAtIndexPath(UITableView& table, const NSIndexPath& path) {
    auto* cell = table.dequeueReusableCell("mainMenuIdentifier");
    if (!cell) cell = new UITableViewCell(UITableViewCellStyle::Default, "mainMenuIdentifier");
    // A reused cell may come from another kind of row, so the icon, accessory and colour are reset
    // before the branches set their own.
    cell->imageView()->setImage(UIImage());
    cell->setAccessoryType(UITableViewCellAccessoryType::None);
    cell->setAccessoryView(nullptr);
    cell->textLabel()->setTextColor(UIColor::blackColor());
    const int n = static_cast<int>(rows_.size());
    const int row = path.row;
    if (row == 0) {
        cell->imageView()->setImage(IoTProcessModel::imageWithFileName("menu_88"));
        cell->textLabel()->setText(subItems()[0]);
        auto* acc = new UIImageView;
        acc->setImage(IoTProcessModel::imageWithFileName("device_list-32"));
        acc->resize(8, 15);
        cell->setAccessoryView(acc);
    } else if (row <= n) {
        const TevWifiDeviceRef& d = rows_[static_cast<size_t>(row - 1)];
        // Device rows have no icon, so spaces indent the name. The user's remark goes before the
        // product name, which is used only when the remark is empty.
        cell->textLabel()->setText("         " + (d->remark().empty() ? d->productName() : d->remark()));
        cell->textLabel()->setTextColor(d->isOnline() ? UIColor::blueColor() : UIColor::blackColor());
        auto control = IoTControlScreen::currentController();
        if (!control) {
            IoTLog("error: no control screen for the menu's device rows");
        } else if (control->device() == d) {
            cell->setAccessoryType(UITableViewCellAccessoryType::Checkmark);
        }
    } else {
        static const char* images[] = {"menu_88-02", "menu_senior", "menu_88-03", "menu_88-04"};
        // With two devices, row 4 gives i = 2: the icon is images[1] and the text is
        // subItems()[2].
        const int i = row - n;  // 1..4
        cell->imageView()->setImage(IoTProcessModel::imageWithFileName(images[i - 1]));
        cell->textLabel()->setText(subItems()[static_cast<size_t>(i)]);
        cell->setAccessoryType(UITableViewCellAccessoryType::DisclosureIndicator);
    }
    return cell;
}

void IoTMainMenu::didSelectRowAtIndexPath(UITableView& table, const NSIndexPath& path) {
    table.deselectRowAtIndexPath(path, true);
    const int n = static_cast<int>(rows_.size());
    const int row = path.row;
    if (row >= 1 && row <= n) {
        TevWifiDeviceRef d = rows_[static_cast<size_t>(row - 1)];
        // An offline purifier ignores the tap, before any input is blocked.
        if (!d->isOnline()) return;
        setNetworkAvailable(true);
        // The answer to the login below comes to didLogin through this delegate, which also lifts
        // the block on input.
        d->setDelegate(weakAs<TevWifiDeviceDelegate>());
        if (d->isConnected()) {
            switchToDevice(d);
            setNetworkAvailable(false);
            if (auto nav = SlideNavigationController::sharedInstance()) nav->toggleLeftMenu();
            return;
        }
        auto model = IoTProcessModel::sharedModel();
        IoTWifiSDKPort::shared().login(d, model->currentUid(), model->currentToken());
        return;
    }
    std::shared_ptr<UIViewController> page;
    if (row == 0)
        page = IoTScreens::make(IoTScreens::makers().deviceManager, "IoTDeviceManager");
    else if (row == n + 1)
        page = std::make_shared<IoTAccountManager>();
    else if (row == n + 2)
        page = IoTScreens::make(IoTScreens::makers().advancedFeatures, "IoTAdvancedFeatures");
    else if (row == n + 3)
        page = std::make_shared<IoTHelpWeb>();
    else if (row == n + 4)
        page = std::make_shared<IoTAbout>();
    // A factory may yield no page, in which case the tap has no further effect.
    if (page) pushToViewController(page);
}

void IoTMainMenu::pushToViewController(const std::shared_ptr<UIViewController>& page) {
    auto nav = SlideNavigationController::sharedInstance();
    if (!nav) return;
    std::weak_ptr<SlideNavigationController> weakNav = nav;
    // The push waits until the menu has closed. The closure keeps the page alive until then but
    // holds the navigation controller weakly, so a pending close does not extend its life.
    nav->closeMenuWithCompletion([weakNav, page] {
        if (auto n = weakNav.lock()) n->pushViewController(page, true);
    });
}

void IoTMainMenu::switchToDevice(const TevWifiDeviceRef& device) {
    auto control = IoTControlScreen::currentController();
    if (!control) {
        IoTLog("error: no control screen to switch to " + device->macAddress());
        return;
    }
    // Read before setDevice replaces it; afterwards the previous purifier could no longer be found
    // for the disconnect. Choosing the current one again must not cut its own session, hence the
    // comparison below.
    const TevWifiDeviceRef left = control->device();
    control->setDeviceType(IoTPurifierModelForMac(device->macAddress()));
    control->upDataShajuBGView();
    control->setDevice(device);
    // The purifier the user leaves is given up as the list gives up the one it opened: its
    // session or broker topics and its pushes would otherwise stay until sign-out.
    if (left && left != device) IoTWifiSDKPort::shared().disconnect(left);
    control->writeDataPoint(0, std::nullopt);
    // Moves the check mark from the old row to the new one.
    reloadDeviceRows();
}

void IoTMainMenu::reloadDeviceRows() {
    std::vector<NSIndexPath> paths;
    // Covers only the rows from the last count: with two devices, rows 1 and 2. With none, no
    // reload is asked for.
    for (int i = 1; i <= static_cast<int>(rows_.size()); ++i) paths.push_back(NSIndexPath{0, i});
    if (!paths.empty()) tableView->reloadRowsAtIndexPaths(paths);
}

void IoTMainMenu::setNetworkAvailable(bool busy) {
    // True means busy: touches on the menu and on the navigation view are blocked and the activity
    // indicator shows. Calls are not counted, so a single false ends the state, and every path
    // that sets true needs one.
    setUserInteractionEnabled(view(), !busy);
    if (auto nav = SlideNavigationController::sharedInstance()) setUserInteractionEnabled(nav->view(), !busy);
    UIApplication::sharedApplication().setNetworkActivityIndicatorVisible(busy);
}

void IoTMainMenu::didLogin(const TevWifiDeviceRef& device, int result) {
    // The menu stops being the delegate whatever the result. Doing so before the switch means that
    // a delegate set during the switch is not wiped here.
    device->setDelegate({});
    if (result == 0) switchToDevice(device);
    setNetworkAvailable(false);
    // The chosen purifier is shown as for one already connected: not under the open menu.
    // A failed login leaves the menu open for another choice.
    if (result != 0) return;
    if (auto nav = SlideNavigationController::sharedInstance()) nav->closeMenuWithCompletion();
}

void IoTMainMenu::onBack() {
    auto nav = SlideNavigationController::sharedInstance();
    if (!nav) return;
    nav->closeMenuWithCompletion();
    std::shared_ptr<IoTControlScreen> control;
    auto stack = nav->viewControllers();
    // Walks down from the top and stops above index 0, so the root is not examined. With root,
    // list and control on the stack, i = 2 remembers the control screen and i = 1 finds the list,
    // detaches the delegate from the control's device and pops to the list. Without a list only
    // the menu closes.
    for (size_t i = stack.size(); i-- > 1;) {
        if (auto c = std::dynamic_pointer_cast<IoTControlScreen>(stack[i])) control = c;
        if (std::dynamic_pointer_cast<IoTDeviceList>(stack[i])) {
            if (control && control->device()) control->device()->setDelegate({});
            nav->popToViewController(stack[i], true);
        }
    }
}
