/*
 * Shows the account table and carries out the sign-out. The page acts as data source and delegate
 * of its own table: the first row displays the current user, the second pushes the password page.
 * Sign-out takes two steps, as the button only opens a question box and the box's dismissal
 * callback does the work.
 */
#include "account/IoTAccountManager.h"

#include "account/IoTChangePassword.h"
#include "model/IoTProcessModel.h"

using namespace tev::ui;

const std::vector<std::string>& IoTAccountManager::subItems() {
    static const std::vector<std::string> items = {"用户名称", "修改密码"};
    return items;
}

void IoTAccountManager::loadView() {
    auto* root = new QWidget;
    root->resize(UIScreen::bounds());
    setBackgroundColor(root, UIColor::groupTableViewBackgroundColor());
    tableView = new UITableView(root);
    tableView->setObjectName("tableView");
    // The height of 120 fits the two rows of 60 exactly.
    tableView->setGeometry(0, 20, root->width(), 120);
    IoTMakeButton(root, "logoutButton", "注销", UIColor::colorWithRGB(0.85, 0.25, 0.22), QRect(30, 180, 260, 44),
                  [this] { onLogout(); });
    setView(root);
}

void IoTAccountManager::viewDidLoad() {
    navigationItem().setTitle(std::string("用户管理"));
    IoTSetReturnButton(*this);
    // The table belongs to this page, so it gets weak references back; strong ones would form a
    // cycle.
    tableView->setDataSource(weakAs<UITableViewDataSource>());
    tableView->setDelegate(weakAs<UITableViewDelegate>());
    tableView->setRowHeight(60);
    tableView->reloadData();
}

UITableViewCell* IoTAccountManager::cellForRowAtIndexPath(UITableView& table, const NSIndexPath& path) {
    auto* cell = table.dequeueReusableCell("accountManagerIdentifier");
    if (!cell) cell = new UITableViewCell(UITableViewCellStyle::Default, "accountManagerIdentifier");
    // Any row other than 0 takes the second title, which keeps the index inside the two items.
    cell->textLabel()->setText(subItems()[static_cast<size_t>(path.row == 0 ? 0 : 1)]);
    cell->textLabel()->setTextColor(UIColor::darkGrayColor());
    if (path.row == 0) {
        auto* name = new UILabel;
        name->setObjectName("userNameLabel");
        name->resize(120, 30);
        name->setTextColor(UIColor::darkGrayColor());
        name->setText(IoTProcessModel::sharedModel()->currentUser());
        cell->setAccessoryView(name);
        cell->setSelectionStyleNone(true);
    } else {
        cell->setAccessoryType(UITableViewCellAccessoryType::DisclosureIndicator);
    }
    return cell;
}

void IoTAccountManager::didSelectRowAtIndexPath(UITableView& table, const NSIndexPath& path) {
    if (path.row != 1) return;  // only the second row highlights, so only it is selected
    table.deselectRowAtIndexPath(path, true);
    if (auto nav = navigationController()) nav->pushViewController(std::make_shared<IoTChangePassword>(), true);
}

void IoTAccountManager::onLogout() {
    // "返回" stands in the cancel position, so the callback's withButton is true for staying and
    // false for signing out.
    IoTAlertView::initWithMessage("确定要注销，返回登陆界面吗？", weakAs<IoTAlertViewDelegate>(), "返回", "注销")->show(true);
}

void IoTAccountManager::onBack() { IoTPopPage(*this); }

void IoTAccountManager::IoTAlertViewDidDismissButton(IoTAlertView&, bool withButton) {
    if (withButton) return;  // "返回"
    IoTProcessModel::sharedModel()->logout();
    // The page returns to the root whatever the sign-out's result; a failure is reported by the
    // application delegate.
    if (auto nav = navigationController()) nav->popToRootViewControllerAnimated(true);
}
