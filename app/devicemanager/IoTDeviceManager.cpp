/*
 * Shows two of the shared model's three device sections as one table and leads a tap to the detail
 * page. A connected purifier is pushed at once; another goes through the SDK login, with a HUD up
 * until didLogin answers. The table draws from sections_, a copy made when it asks for the row
 * count, so count and cells agree even if a new list reaches the model in between.
 */
#include "devicemanager/IoTDeviceManager.h"

#include "devicemanager/IoTDeviceDetail.h"
#include "model/IoTScreens.h"
#include "model/IoTWifiSDKPort.h"
#include "views/IoTAlertView.h"
#include "views/IoTPageParts.h"

using namespace tev::ui;

void IoTDeviceManager::loadView() {
    auto* root = new QWidget;
    root->resize(UIScreen::bounds());
    setBackgroundColor(root, UIColor::whiteColor());
    tableView = new UITableView(root);
    tableView->setObjectName("tableView");
    tableView->setGeometry(root->rect());
    setView(root);
}

void IoTDeviceManager::viewDidLoad() {
    setTitle("设备管理");
    IoTSetReturnButton(*this);
    std::weak_ptr<IoTDeviceManager> weak = std::static_pointer_cast<IoTDeviceManager>(shared_from_this());
    navigationItem().setRightBarButtonItem(UIBarButtonItem::withSystemItem(UIBarButtonItem::SystemItem::Add, [weak] {
        if (auto self = weak.lock()) self->onAddMItem();
    }));
    tableView->setDataSource(weakAs<UITableViewDataSource>());
    tableView->setDelegate(weakAs<UITableViewDelegate>());
    tableView->setRowHeight(60);
}

void IoTDeviceManager::viewWillAppear(bool animated) {
    // loadView sized the table to the whole screen; the view may have another size once it is
    // placed under the navigation bar.
    tableView->setGeometry(view()->rect());
    if (auto nav = navigationController()) nav->setNavigationBarHidden(false, animated);
    // The detail page may have replaced the model's sections while it was open, so the rows are
    // read anew on each return.
    tableView->reloadData();
    for (const auto& d : arrayList()) d->setDelegate({});
}

void IoTDeviceManager::viewWillDisappear(bool) {
    if (selectedDevice_) selectedDevice_->setDelegate({});
    selectedDevice_.reset();
}

// Section 1 is left out, since its devices are not bound to the account. The list is built anew
// from the model on each call, not from the table's copy.
TevWifiDeviceList IoTDeviceManager::arrayList() const {
    const auto& sections = IoTProcessModel::sharedModel()->devicesList;
    TevWifiDeviceList rows = sections[0];
    rows.insert(rows.end(), sections[2].begin(), sections[2].end());
    return rows;
}

// Takes the copy that cellForRowAtIndexPath indexes, so it has to run before any cell is asked
// for, as a table reload does.
int IoTDeviceManager::numberOfRowsInSection(UITableView&, int) {
    sections_ = IoTProcessModel::sharedModel()->devicesList;
    return static_cast<int>(sections_[0].size() + sections_[2].size());
}

UITableViewCell* IoTDeviceManager::cellForRowAtIndexPath(UITableView& table, const NSIndexPath& path) {
    auto* cell = table.dequeueReusableCell("deviceManagerIdentifier");
    if (!cell) cell = new UITableViewCell(UITableViewCellStyle::Default, "deviceManagerIdentifier");
    cell->setAccessoryType(UITableViewCellAccessoryType::DisclosureIndicator);
    const size_t row = static_cast<size_t>(path.row);
    const size_t bound = sections_[0].size();
    // Offline rows follow the bound ones: with 3 bound purifiers, row 4 is sections_[2][1].
    TevWifiDeviceRef device = row < bound ? sections_[0][row] : sections_[2][row - bound];
    cell->textLabel()->setText(device->remark().empty() ? device->productName() : device->remark());
    cell->imageView()->setImage(IoTProcessModel::imageWithFileName(device->isOnline() ? "device-12" : "device-13"));
    if (selectedDevice_) selectedDevice_->setDelegate({});
    selectedDevice_ = device;
    return cell;
}

void IoTDeviceManager::didSelectRowAtIndexPath(UITableView& table, const NSIndexPath& path) {
    table.deselectRowAtIndexPath(path, true);
    const TevWifiDeviceList rows = arrayList();
    // The rows come from the live model, which may have become shorter than the table on screen; a
    // tap beyond its end is ignored.
    if (path.row < 0 || static_cast<size_t>(path.row) >= rows.size()) return;
    TevWifiDeviceRef device = rows[static_cast<size_t>(path.row)];
    if (device->isConnected()) return pushToDetail(device);
    auto model = IoTProcessModel::sharedModel();
    model->showHUD("连接中...");
    // The page must be the purifier's delegate before the login starts, or didLogin would not
    // reach it and the HUD would stay up.
    device->setDelegate(weakAs<TevWifiDeviceDelegate>());
    IoTWifiSDKPort::shared().login(device, model->currentUid(), model->currentToken());
}

// The HUD goes first on both outcomes, so it covers neither the detail page nor the error box.
void IoTDeviceManager::didLogin(const TevWifiDeviceRef& device, int result) {
    IoTProcessModel::sharedModel()->hideHUD();
    if (result == 0) return pushToDetail(device);
    IoTAlertView::initWithMessage("登录失败，错误码：" + std::to_string(result), {}, std::nullopt)->show(true);
}

void IoTDeviceManager::pushToDetail(const TevWifiDeviceRef& device) {
    if (auto nav = navigationController()) nav->pushViewController(std::make_shared<IoTDeviceDetail>(device), true);
}

void IoTDeviceManager::onAddMItem() {
    // The new purifiers of the device list (none before the first list).
    const TevWifiDeviceList fresh = IoTProcessModel::sharedModel()->devicesList[1];
    auto scan = IoTScreens::make(IoTScreens::makers().scanResult, "IoTScanResult", std::optional(fresh));
    if (!scan) return;
    auto frame = IoTScreens::make(IoTScreens::makers().stepFrame, "IoTStepFrame", scan, IoTProcessModel::generalSteps(), 1);
    if (frame && navigationController()) navigationController()->pushViewController(frame, true);
}

void IoTDeviceManager::onBack() { IoTPopPage(*this); }
