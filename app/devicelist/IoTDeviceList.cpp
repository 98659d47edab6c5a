/*
 * Lists purifiers in three sections (0 reachable, 1 on the local network but not bound, 2 offline)
 * and logs in to or binds the one the user taps. Once the screen is shown it becomes the SDK's
 * delegate and asks for the devices; the answer is sorted into sections, which the table then
 * draws. A tap leads to a login, whose success opens the control page, or to a binding, whose
 * answer reloads the list. A lock flag makes taps, reloads and new lists give way while the
 * sections are in use. Leaving the screen gives up the delegates and empties the list.
 */
#include "devicelist/IoTDeviceList.h"

#include "model/IoTAppSettings.h"
#include "model/IoTLog.h"
#include "model/IoTScreens.h"
#include "model/IoTWifiSDKPort.h"

using namespace tev::ui;

namespace {

// Compares by MAC address and did rather than by pointer, so two objects for the same purifier
// count as one. A null device equals nothing, not even another null.
bool sameDevice(const TevWifiDeviceRef& a, const TevWifiDeviceRef& b) {
    return a && b && a->macAddress() == b->macAddress() && a->did() == b->did();
}

bool startsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// Every row's status label, the empty row's too: a reused cell keeps its label, so a device
// row after a "没有设备" row still gets right-aligned text in its size.
UILabel* newStatusLabel() {
    auto* status = new UILabel;
    setTag(status, IoTDeviceList::kStatusLabelTag);
    status->setObjectName("statusLabel");
    status->setTextAlignment(NSTextAlignment::Right);
    status->setFontSize(14);
    status->setGeometry(280, 0, 60, 90);
    return status;
}

}  // namespace

IoTDeviceList::~IoTDeviceList() {
    if (observing_) NSNotificationCenter::defaultCenter().removeObserver(this);
}

void IoTDeviceList::loadView() {
    auto* root = new QWidget;
    root->resize(UIScreen::bounds());
    setBackgroundColor(root, UIColor::whiteColor());
    tableView = new UITableView(root);
    tableView->setObjectName("tableView");
    tableView->setGeometry(root->rect());
    // The navigation bar takes the top of the window after this: the list ends at its bottom.
    setAutoresizingMask(tableView, UIViewAutoresizingFlexibleWidth | UIViewAutoresizingFlexibleHeight);
    setView(root);
}

void IoTDeviceList::viewDidLoad() {
    // The position in this list is the section number that setArrayList fills and the table
    // methods use.
    headers_ = {"已绑定的设备", "发现新设备", "离线设备"};
    // The button blocks are kept by this screen's own navigation item, so a strong pointer in them
    // would keep the screen alive for good.
    std::weak_ptr<IoTDeviceList> weak = std::static_pointer_cast<IoTDeviceList>(shared_from_this());
    navigationItem().setLeftBarButtonItem(UIBarButtonItem::withImage(IoTProcessModel::imageWithFileName("logout_icon"), [weak] {
        if (auto self = weak.lock()) self->onLogout();
    }));
    navigationItem().setRightBarButtonItem(UIBarButtonItem::withSystemItem(UIBarButtonItem::SystemItem::Add, [weak] {
        if (auto self = weak.lock()) self->onAddItem();
    }));
    navigationItem().setHidesBackButton(true);
    setTitle("设备列表");
    tableView->setDataSource(weakAs<UITableViewDataSource>());
    tableView->setDelegate(weakAs<UITableViewDelegate>());
    tableView->setRowHeight(90);
    pullToRefreshView = new PullToRefreshView(tableView, weakAs<PullToRefreshViewDelegate>());
    tableView->reloadData();
}

void IoTDeviceList::viewWillAppear(bool animated) {
    auto nav = navigationController();
    if (!nav) {
        UIAlertView::create("提示", "这个视图必须是使用 UINavigationController 加载。", nullptr, "确定")->show();
        return;
    }
    tableView->setGeometry(view()->rect());
    nav->setNavigationBarHidden(false, animated);
    auto model = IoTProcessModel::sharedModel();
    if (model->barTintColor.isValid()) nav->navigationBar()->setBarTintColor(model->barTintColor);
    // The purifier whose control screen the user leaves: the menu may have switched that
    // screen to another purifier than the one picked here.
    if (auto control = controlShown_.lock(); control && control->device()) selectedDevices_ = control->device();
    controlShown_.reset();
    // Runs on each return to the list, so the purifier picked last does not stay connected while
    // the user chooses again.
    if (selectedDevices_) IoTWifiSDKPort::shared().disconnect(selectedDevices_);
    // The list it will ask for once shown is loading from the first frame the user sees.
    if (!listKnown_ && pullToRefreshView) pullToRefreshView->startLoading();
    // The reachability status is never monitored (nothing starts it), so it stays unknown
    // and the add button keeps its state.
    if (!observing_) {
        // The flag keeps repeated appearances from registering the observer twice;
        // viewWillDisappear and the destructor rely on it to know whether there is one to remove.
        observing_ = true;
        std::weak_ptr<IoTDeviceList> weak = std::static_pointer_cast<IoTDeviceList>(shared_from_this());
        NSNotificationCenter::defaultCenter().addObserver(this, UIApplicationDidBecomeActiveNotification,
                                                          [weak](const NSNotification&) {
                                                              if (auto self = weak.lock()) self->onReload();
                                                          });
    }
}

void IoTDeviceList::viewDidAppear(bool) {
    // Must come before onReload, which returns at once while the SDK has no delegate.
    IoTWifiSDKPort::setDelegate(sharedAs<TevWifiSDKDelegate>());
    onReload();
}

// Undoes what appearing and loading set up. The SDK delegate goes first, so a reload asked for
// from here on does nothing. In the last loop a device is cleared only if this screen is still its
// delegate, which leaves alone one that another object has taken over meanwhile.
void IoTDeviceList::viewWillDisappear(bool) {
    // If the control screen is already on top, it is remembered weakly, so that viewWillAppear can
    // read which purifier it ended on.
    if (auto nav = navigationController())
        if (auto control = std::dynamic_pointer_cast<IoTControlScreen>(nav->topViewController())) controlShown_ = control;
    IoTWifiSDKPort::setDelegate(nullptr);
    if (selectedDevices_) selectedDevices_->setDelegate({});
    LockList();
    for (const auto& section : arrayList_)
        for (const auto& d : section) d->setDelegate({});
    // Devices left out of the sections were given this screen as delegate too.
    for (const auto& d : delegated_)
        if (d && d->delegate().get() == static_cast<TevWifiDeviceDelegate*>(this)) d->setDelegate({});
    delegated_.clear();
    unLockList();
    // setArrayList(nullopt) also writes the emptied sections to the shared model. The copy puts
    // the last known devices back there for the other screens, while this one forgets them and
    // shows no rows until the next answer.
    IoTDeviceSections had = arrayList_;
    setArrayList(std::nullopt);
    IoTProcessModel::sharedModel()->devicesList = had;
    if (observing_) {
        NSNotificationCenter::defaultCenter().removeObserver(this);
        observing_ = false;
    }
}

std::optional<std::string> IoTDeviceList::titleForHeaderInSection(UITableView&, int section) {
    if (section < 0 || section > 2) return std::nullopt;
    return headers_[section];
}

int IoTDeviceList::numberOfRowsInSection(UITableView&, int section) {
    if (section < 0 || section > 2) return 0;
    const int n = static_cast<int>(arrayList_[section].size());
    // Before the first list has come, a section is not known to be empty: it shows no row,
    // under the pull-to-refresh header's "加载中...", rather than a "没有设备" that is not so.
    if (n == 0 && !listKnown_) return 0;
    // The one row of an empty section is the "没有设备" placeholder that cellForRowAtIndexPath draws.
    // Sizes 2, 0 and 0 give 2, 1 and 1 rows, so a row count is not a device count.
    return n > 0 ? n : 1;
}

// isOneLine is true for sections 0 and 1 and false for the offline section, so model 1 gives
// "device-29" when reachable and "device-37" when offline. A model outside 0 to 2 has no image
// name.
std::string IoTDeviceList::getTheDeviceImageName(int model, bool isOneLine) {
    switch (model) {
    case 0: return isOneLine ? "device-12" : "device-13";
    case 1: return isOneLine ? "device-29" : "device-37";
    case 2: return isOneLine ? "1105连接设备1-1" : "1105连接设备2-1";
    default: return "";
    }
}

void IoTDeviceList::setStatus(UITableViewCell* cell, const TevWifiDeviceRef& device, bool bound) {
    // The cast gives null both for a cell without an accessory and for one with another kind of
    // view; either way a new label is put in.
    auto* status = qobject_cast<UILabel*>(cell->accessoryView());
    if (!status) {
        status = newStatusLabel();
        cell->setAccessoryView(status);
    }
    // A reused label may still have the wider frame of a connected device, so it goes back to the
    // default before the state is known.
    status->setGeometry(280, 0, 60, 90);
    if (QWidget* old = viewWithTag(status, kStatusIconTag)) {
        // Detached at once because deleteLater waits for the event loop; until then the old icon
        // would stay visible beside the new one.
        old->setParent(nullptr);
        old->deleteLater();
    }
    auto icon = [&](const char* image, int x, int y) {
        auto* iv = new UIImageView(status);
        setTag(iv, kStatusIconTag);
        iv->setObjectName("statusIcon");
        iv->setImage(IoTProcessModel::imageWithFileName(image));
        iv->setGeometry(x, y, 8, 15);
        // Qt does not show a child that is added to an already visible parent until it is told to.
        iv->show();
    };
    QColor colour = UIColor::blackColor();
    // The order decides: the local network wins over the cloud, so a bound device reachable both
    // ways reads "局域网已连接". The second case can then only be a local device that is not bound, and
    // whatever is neither local nor online is offline and grey.
    if (device->isLAN() && bound) {
        status->setText(std::string("局域网已连接"));
        status->setGeometry(200, 0, 105, 90);
        icon("device_list-31", 107, 38);
    } else if (device->isLAN()) {
        status->setText(std::string("未绑定"));
        icon("device_list-34", 62, 38);
    } else if (device->isOnline()) {
        status->setText(std::string("远程已连接"));
        status->setGeometry(200, 0, 90, 90);
        icon("device_list-31", 92, 38);
    } else {
        status->setText(std::string("离线"));
        colour = UIColor::grayColor();
    }
    // Set in every state, black included, because a reused cell may still be grey from an offline
    // device.
    status->setTextColor(colour);
    cell->textLabel()->setTextColor(colour);
    cell->detailTextLabel()->setTextColor(colour);
    cell->setAccessoryView(status);
}

UITableViewCell* IoTDeviceList::cellForRowAtIndexPath(UITableView& table, const NSIndexPath& path) {
    auto* cell = table.dequeueReusableCell("IotDeviceIdentifier");
    if (!cell) cell = new UITableViewCell(UITableViewCellStyle::Subtitle, "IotDeviceIdentifier");
    cell->textLabel()->setTextColor(UIColor::blackColor());
    cell->detailTextLabel()->setTextColor(UIColor::blackColor());
    cell->detailTextLabel()->setNumberOfLines(1);
    auto model = IoTProcessModel::sharedModel();
    auto delegate = model->delegate();
    // Each return below has to release the lock first. A flag left set would make taps, reloads
    // and new device lists be ignored.
    LockList();
    const auto& section = arrayList_[static_cast<size_t>(path.section)];
    if (section.empty()) {
        cell->textLabel()->setText(std::string("没有设备"));
        cell->detailTextLabel()->setText(std::string());
        // The app's delegate is asked for a placeholder image too, with a null device, so it must
        // be ready for one.
        std::optional<UIImage> image = delegate ? delegate->IoTProcessModelGetDeviceImage(nullptr, path.section) : std::nullopt;
        cell->imageView()->setImage(image ? *image : IoTProcessModel::imageWithFileName("device-13"));
        // A fresh label without text or icon replaces the one a reused cell may bring from a
        // device row.
        cell->setAccessoryView(newStatusLabel());
        cell->setSelectionStyleNone(true);
        unLockList();
        return cell;
    }
    cell->setSelectionStyleNone(false);
    TevWifiDeviceRef device = section[static_cast<size_t>(path.row)];
    std::optional<std::string> custom = delegate ? delegate->IoTProcessModelGetDeviceCustomText(device) : std::nullopt;
    // The delegate's own text comes first, then the user's remark, then the product name.
    cell->textLabel()->setText(custom ? *custom : (device->remark().empty() ? device->productName() : device->remark()));
    cell->detailTextLabel()->setText(device->macAddress());
    std::optional<UIImage> image = delegate ? delegate->IoTProcessModelGetDeviceImage(device, path.section) : std::nullopt;
    if (!image) {
        const int purifier = IoTPurifierModelForMac(device->macAddress());
        image = IoTProcessModel::imageWithFileName(getTheDeviceImageName(purifier, path.section < 2));
    }
    cell->imageView()->setImage(*image);
    setStatus(cell, device, device->isBind(model->currentUid()));
    unLockList();
    return cell;
}

bool IoTDeviceList::shouldHighlightRowAtIndexPath(UITableView&, const NSIndexPath& path) {
    // Keeps the placeholder row of an empty section from lighting up under the finger.
    return path.section >= 0 && path.section < 3 && !arrayList_[static_cast<size_t>(path.section)].empty();
}

// Sets a plain flag, not a count, and never waits. The protection comes from taps, onReload and
// legacyDidDiscovered, which test the flag and return. A nested holder would open the lock for the
// outer one when it releases.
bool IoTDeviceList::LockList() {
    // Single-threaded: a holder always releases before it returns, so the flag is free here.
    const bool wasFree = !isDiscoverLock_;
    isDiscoverLock_ = true;
    return wasFree;
}

void IoTDeviceList::didSelectRowAtIndexPath(UITableView& table, const NSIndexPath& path) {
    table.deselectRowAtIndexPath(path, true);
    // Offline devices cannot be opened, so section 2 ends here.
    if (isDiscoverLock_ || path.section == 2 || path.section < 0 || path.section > 2) return;
    const auto& section = arrayList_[static_cast<size_t>(path.section)];
    // Also catches the placeholder: its row 0 is not below a size of 0.
    if (path.row < 0 || static_cast<size_t>(path.row) >= section.size()) return;
    LockList();
    selectedDevices_ = section[static_cast<size_t>(path.row)];
    // Login and disconnect answers come through the device's delegate, so this has to be set
    // before either request.
    selectedDevices_->setDelegate(weakAs<TevWifiDeviceDelegate>());
    auto model = IoTProcessModel::sharedModel();
    auto& port = IoTWifiSDKPort::shared();
    if (selectedDevices_->isBind(model->currentUid())) {
        if (selectedDevices_->isConnected()) {
            // Released before the push, so the flag is not held while the next screen is built and
            // this one runs viewWillDisappear.
            unLockList();
            pushToControlPage();
            return;
        }
        // The page is not opened here: didLogin does that once the answer is good.
        model->showHUD("正在登录" + selectedDevices_->macAddress() + "...");
        port.login(selectedDevices_, model->currentUid(), model->currentToken());
    } else if (selectedDevices_->did().empty()) {
        UIAlertView::create("提示", "此设备尚未与云端注册，无法绑定。", nullptr, "确定")->show();
    } else {
        // didLogin recognises a running binding by the start of this text, "正在绑定", so the two must
        // be changed together.
        model->showHUD("正在绑定" + selectedDevices_->macAddress() + "...");
        port.bindRemoteDevice(model->currentUid(), model->currentToken(), selectedDevices_->macAddress(),
                              selectedDevices_->productKey(), IoTAppSettings::shared().productSecret);
    }
    unLockList();
}

void IoTDeviceList::pushToControlPage() {
    auto nav = navigationController();
    // Pushes only while the list is on top, so a late or second login answer cannot open the
    // control page twice or over another screen.
    if (!nav || nav->topViewController().get() != this) return;
    try {
        if (auto d = IoTProcessModel::sharedModel()->delegate()) d->IoTProcessModelDidControlDevice(selectedDevices_);
    } catch (const std::exception& e) {
        IoTLog(std::string("error:") + e.what());
    }
}

void IoTDeviceList::onLogout() {
    logoutAlert_ = UIAlertView::create("提示", "是否确定注销？", weakAs<UIAlertViewDelegate>(), "确定", {"取消"});
    logoutAlert_->show();
}

void IoTDeviceList::clickedButtonAtIndex(UIAlertView& alert, int buttonIndex) {
    if (&alert != logoutAlert_.get()) return;
    logoutAlert_.reset();
    // "确定" was passed as the cancel button and "取消" as the other one, so the cancel index is the
    // one that confirms the logout.
    if (buttonIndex != alert.cancelButtonIndex()) return;
    auto model = IoTProcessModel::sharedModel();
    model->showHUD("注销中...");
    model->logout();
}

// Starts a refresh that legacyDidDiscovered finishes: the table takes no touches and the network
// indicator stays on until the list arrives. The loading header may already be running from
// viewWillAppear, hence the test before starting it.
void IoTDeviceList::onReload() {
    if (isDiscoverLock_ || !IoTWifiSDKPort::delegate()) return;
    if (pullToRefreshView && !pullToRefreshView->isLoading()) pullToRefreshView->startLoading();
    setUserInteractionEnabled(tableView, false);
    UIApplication::sharedApplication().setNetworkActivityIndicatorVisible(true);
    auto model = IoTProcessModel::sharedModel();
    // An account never saved has no uid and token (absent, not empty): the SDK then lists
    // the devices it sees on the local network.
    auto saved = [](std::string v) { return v.empty() ? std::nullopt : std::optional<std::string>(std::move(v)); };
    IoTWifiSDKPort::shared().getBoundDevices(saved(model->currentUid()), saved(model->currentToken()),
                                             {model->product1108});
}

void IoTDeviceList::onAddItem() {
    std::optional<TevWifiDeviceList> fresh;
    // Hands the unbound devices of section 1 to the scan screen as a start; if the view is not
    // loaded the list is absent rather than empty.
    if (isViewLoaded()) fresh = arrayList_[1];
    auto scan = IoTScreens::make(IoTScreens::makers().scanResult, "IoTScanResult", fresh);
    if (!scan) return;
    auto frame = IoTScreens::make(IoTScreens::makers().stepFrame, "IoTStepFrame", scan, IoTProcessModel::generalSteps(), 1);
    if (frame && navigationController()) navigationController()->pushViewController(frame, true);
}

// Sorts a device list into the sections, redraws the table and shares the result with the model.
// No list and an empty list differ: nullopt marks the contents as unknown and shows no rows, while
// an empty list gives each section its placeholder.
void IoTDeviceList::setArrayList(const std::optional<TevWifiDeviceList>& list) {
    LockList();
    IoTDeviceSections sections;
    if (list) {
        auto model = IoTProcessModel::sharedModel();
        const std::string& product = model->product1108;
        const std::string uid = model->currentUid();
        for (const auto& d : *list) {
            if (!d || d->isDisabled()) continue;
            const bool ours = d->productKey() == product;
            // The order matters. A local device that is not bound goes to section 1; the next test
            // can then take the remaining local ones and those online through the cloud, bound or
            // not, into section 0. What is left is offline. Devices of another product fit no case
            // and are dropped.
            if (d->isLAN() && !d->isBind(uid) && ours)
                sections[1].push_back(d);
            else if ((d->isLAN() || d->isOnline()) && ours)
                sections[0].push_back(d);
            else if (ours)
                sections[2].push_back(d);
        }
    }
    arrayList_ = sections;
    listKnown_ = list.has_value();
    // Released before the redraw, because cellForRowAtIndexPath takes and releases the same flag
    // for each row.
    unLockList();
    if (tableView) tableView->reloadData();
    IoTProcessModel::sharedModel()->devicesList = arrayList_;
}

void IoTDeviceList::legacyDidDiscovered(TevWifiSDK&, const TevWifiDeviceList& deviceList, int result) {
    // This result only adds an alert; the list that came with it is still handled below.
    if (result == -27) UIAlertView::create("提示", "网络异常，获取设备列表失败。", nullptr, "确定")->show();
    if (isDiscoverLock_) return;
    for (const auto& d : deviceList)
        if (d) d->setDelegate(weakAs<TevWifiDeviceDelegate>());
    // Keeps the full answer, since setArrayList drops disabled and foreign devices that have this
    // screen as delegate as well. viewWillDisappear needs them to clear it.
    delegated_ = deviceList;
    setArrayList(deviceList);
    if (pullToRefreshView) pullToRefreshView->finishLoading(true);
    setUserInteractionEnabled(tableView, true);
    UIApplication::sharedApplication().setNetworkActivityIndicatorVisible(false);
}

bool IoTDeviceList::isSelected(const TevWifiDeviceRef& device) const { return sameDevice(device, selectedDevices_); }

// Makes room for the next result alert, so at most one is held at a time. One the user has already
// closed is only forgotten.
void IoTDeviceList::dismissResultAlert(bool animated) {
    if (alertView_ && alertView_->isVisible()) alertView_->dismissWithClickedButtonIndex(0, animated);
    alertView_.reset();
}

void IoTDeviceList::showResultAlert(std::shared_ptr<UIAlertView> alert) {
    alertView_ = std::move(alert);
    alertView_->show();
}

void IoTDeviceList::didLogin(const TevWifiDeviceRef& device, int result) {
    if (!isSelected(device)) return;
    auto model = IoTProcessModel::sharedModel();
    // While a binding runs, a login answer must not take down its HUD or open the control page;
    // legacyDidBindDevice ends that case.
    if (startsWith(model->hudText(), "正在绑定")) return;
    model->hideHUD();
    if (result == 0) {
        pushToControlPage();
        return;
    }
    // A failed login can leave the connection open, so it is closed before the user tries again.
    if (selectedDevices_->isConnected()) IoTWifiSDKPort::shared().disconnect(selectedDevices_);
    dismissResultAlert(false);
    showResultAlert(UIAlertView::create("提示", "登录失败", nullptr, "确定"));
}

void IoTDeviceList::legacyDidBindDevice(TevWifiSDK&, const std::optional<std::string>&, int error,
                                        const std::string& errorMessage) {
    IoTProcessModel::sharedModel()->hideHUD();
    dismissResultAlert(true);
    auto alert = error != 0 ? UIAlertView::create("绑定失败", errorMessage, nullptr, "确定")
                            : UIAlertView::create("绑定成功", "", nullptr, "确定");
    // Reloads after a failure as well as a success; a newly bound purifier moves from section 1 to
    // section 0 with the new list.
    onReload();
    showResultAlert(std::move(alert));
}

void IoTDeviceList::ZRNWifiDeviceDidDisconnected(const TevWifiDeviceRef& device, int) {
    if (!isSelected(device)) return;
    auto model = IoTProcessModel::sharedModel();
    if (model->isHUDShown()) {
        const std::string text = model->hudText();
        if (text == "登录中..." || text == "连接中...") {
            dismissResultAlert(false);
            showResultAlert(UIAlertView::create("提示", text == "登录中..." ? "登录失败" : "连接失败", nullptr, "确定"));
        }
    }
    model->hideHUD();
    // The delegate is cleared while the pointer is still there. With no selection left, isSelected
    // fails for every device, so late answers are ignored until the next tap.
    selectedDevices_->setDelegate({});
    selectedDevices_.reset();
}
