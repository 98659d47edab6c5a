/*
 * Renames, describes and removes one purifier; requests go out through the SDK port and the
 * answers come back as delegate callbacks, so viewWillAppear claims both delegates and
 * viewWillDisappear gives them back. A rename runs from onConfirm through didSetCustomInfo and
 * renamed to a request for a new list, and ends in legacyDidDiscovered. A removal runs from
 * onDelete to legacyDidUnbindDevice, which leaves the page itself. The row state saved in shown_
 * and the flag listAwaited_ decide whether an arriving list closes the page.
 */
#include "devicemanager/IoTDeviceDetail.h"

#include <algorithm>
#include <algorithm>

#include "devicelist/IoTDeviceList.h"
#include "model/IoTLog.h"
#include "model/IoTProcessModel.h"
#include "model/IoTWifiSDKPort.h"
#include "views/IoTAlertView.h"
#include "views/IoTPageParts.h"

using namespace tev::ui;

namespace {

void fault(const std::string& message) { IoTAlertView::initWithMessage(message, {}, std::nullopt)->show(true); }

// A missing key, or an answer that is no object, gives an empty text, so the caller can join all
// its lines without checks. Strings are taken as they are; other values go through dump.
std::string valueText(const tev::Value& info, const char* key) {
    if (!info.is_object() || !info.contains(key)) return {};
    const tev::Value& v = info[key];
    return v.is_string() ? v.get<std::string>() : v.dump();
}

}  // namespace

IoTDeviceDetail::IoTDeviceDetail(TevWifiDeviceRef device) : device_(std::move(device)) {}

void IoTDeviceDetail::loadView() {
    auto* root = new IoTTouchArea([this] { onTap(); });
    root->resize(UIScreen::bounds());
    setBackgroundColor(root, UIColor::whiteColor());
    auto* nameTitle = new UILabel(root);
    nameTitle->setObjectName("nameTitle");
    nameTitle->setText(std::string("设备名称"));
    nameTitle->setFontSize(14);
    nameTitle->setGeometry(20, 16, 280, 20);
    textProductName = new UITextField(root);
    textProductName->setObjectName("textProductName");
    textProductName->setGeometry(20, 40, 280, 40);
    auto* infoTitle = new UILabel(root);
    infoTitle->setObjectName("infoTitle");
    infoTitle->setText(std::string("设备信息"));
    infoTitle->setFontSize(14);
    infoTitle->setGeometry(20, 96, 280, 20);
    textHWInfo = new UILabel(root);
    textHWInfo->setObjectName("textHWInfo");
    // Zero lifts the line limit; the full hardware text has eight lines.
    textHWInfo->setNumberOfLines(0);
    textHWInfo->setFontSize(13);
    textHWInfo->setGeometry(20, 120, 280, 180);
    btnDelete = IoTMakeButton(root, "btnDelete", "删除设备", UIColor::colorWithRGB(0.85, 0.26, 0.22),
                              QRect(20, 320, 280, 44), [this] { onDelete(); });
    setView(root);
}

void IoTDeviceDetail::viewDidLoad() {
    setTitle("设备管理");
    IoTSetReturnButton(*this);
    // The button lives in this page's own navigation item, so a strong pointer in its handler
    // would keep the page alive for good.
    std::weak_ptr<IoTDeviceDetail> weak = std::static_pointer_cast<IoTDeviceDetail>(shared_from_this());
    navigationItem().setRightBarButtonItem(
        UIBarButtonItem::withImage(NSBundle::mainBundle().imageNamed("confirm_icon"), [weak] {
            if (auto self = weak.lock()) self->onConfirm();
        }));
    textProductName->setDelegate(weakAs<UITextFieldDelegate>());
    // A purifier without a remark starts with this default name in the field, and confirming it
    // unchanged sends it as the new name.
    textProductName->setText(device_->remark().empty() ? std::string("智能空气净化器") : device_->remark());
}

void IoTDeviceDetail::viewWillAppear(bool) {
    // The starting state for the comparison in legacyDidDiscovered; it is taken before the page
    // becomes delegate, so the first list to arrive already has something to be compared with.
    shown_ = rowShown(IoTProcessModel::sharedModel()->devicesList);
    IoTWifiSDKPort::setDelegate(sharedAs<TevWifiSDKDelegate>());
    device_->setDelegate(weakAs<TevWifiDeviceDelegate>());
    if (device_->isOnline() && device_->isLAN()) {
        IoTWifiSDKPort::shared().getHardwareInfo(device_);
    } else {
        // Seven line breaks make this as tall as the eight-line hardware text, so the message
        // stands where that text's first line would.
        textHWInfo->setText(std::string("无设备信息\n\n\n\n\n\n\n"));
    }
}

void IoTDeviceDetail::viewWillDisappear(bool) {
    // Another page may have made itself delegate by now, so each one is cleared only while it is
    // still this page. The casts are needed because a base class pointer can differ from the plain
    // this pointer.
    if (IoTWifiSDKPort::delegate().get() == static_cast<TevWifiSDKDelegate*>(this)) IoTWifiSDKPort::setDelegate(nullptr);
    if (device_->delegate().get() == static_cast<TevWifiDeviceDelegate*>(this)) device_->setDelegate({});
}

bool IoTDeviceDetail::isTopPage() const {
    auto nav = navigationController();
    return nav && nav->topViewController().get() == this;
}

// Also called by a timer after a new list, when the page may already be covered or gone from the
// stack; the test keeps it from popping some other page.
void IoTDeviceDetail::onBack() {
    if (isTopPage()) IoTPopPage(*this);
}

void IoTDeviceDetail::didQueryHardwareInfo(const TevWifiDeviceRef&, const tev::Value& info) {
    static const char* keys[] = {"wifiHardVer", "wifiSoftVer", "mcuHardVer", "mcuSoftVer",
                                 "firmwareId",  "firmwareVer", "productKey"};
    // One known key is enough to count as an answer; fields it lacks are then left blank. With
    // none of the seven the query has failed.
    bool any = false;
    for (const char* k : keys) any = any || (info.is_object() && info.contains(k));
    if (!any) {
        textHWInfo->setText(std::string("获取设备信息失败。\n\n\n\n\n\n\n"));
        return;
    }
    textHWInfo->setText("WiFi Hardware Version: " + valueText(info, "wifiHardVer") +
                        ",\nWiFi Software Version: " + valueText(info, "wifiSoftVer") +
                        "\nMCU Hardware Version: " + valueText(info, "mcuHardVer") +
                        "\nMCU Software Version: " + valueText(info, "mcuSoftVer") +
                        "\nFirmware Id: " + valueText(info, "firmwareId") +
                        "\nFirmware Version: " + valueText(info, "firmwareVer") +
                        "\nProduct Key: " + valueText(info, "productKey") + "\nDevice ID: " + device_->did());
}

void IoTDeviceDetail::slideTo(int y) {
    // The QPointer turns null when the view is deleted, so an animation that outlives the page
    // moves nothing.
    QPointer<QWidget> v = view();
    animate(std::chrono::milliseconds(300), [v, y] {
        if (v) v->move(v->x(), y);
    });
}

// The page moves out of the way of an on-screen keyboard; without one it stays put.
void IoTDeviceDetail::textFieldDidBeginEditing(UITextField&) {
    if (!isOnScreenKeyboardShown()) return;
    // Remembered so that the end of editing lowers only a page that was raised, whatever the
    // keyboard's state is by then.
    raised_ = true;
    slideTo(-100);
}

void IoTDeviceDetail::textFieldDidEndEditing(UITextField&) {
    if (!raised_) return;
    raised_ = false;
    slideTo(64);
}

bool IoTDeviceDetail::textFieldShouldReturn(UITextField&) {
    textProductName->resignFirstResponder();
    onConfirm();
    return true;
}

void IoTDeviceDetail::onTap() { textProductName->resignFirstResponder(); }

void IoTDeviceDetail::onConfirm() {
    const std::string name = textProductName->textString();
    // Only names made up wholly of spaces are refused: "  " stops here, while " a" and an empty
    // name go on. With an empty remark the rows show the product name.
    if (!name.empty() && name.find_first_not_of(' ') == std::string::npos) {
        UIAlertView::create("提示", "输入的名称不能全部是空格", nullptr, "确定")->show();
        return;
    }
    textProductName->resignFirstResponder();
    IoTProcessModel::sharedModel()->showHUD("正在更新设备名...");
    IoTWifiSDKPort::shared().setCustomInfo(device_, name, name);
}

// Common end of a rename and a bind answer. On success the HUD stays up with a new text, and
// legacyDidDiscovered takes it down once the list is there; on failure it must go here, as no list
// is asked for.
void IoTDeviceDetail::renamed(long code) {
    auto model = IoTProcessModel::sharedModel();
    if (code != 0) {
        model->hideHUD();
        fault("无法为此设备设置别名，错误码：" + std::to_string(code));
        return;
    }
    if (auto* hud = model->hud()) hud->setLabelText("更新列表...");
    // Set before the request, so that the answer finds it however soon it comes.
    listAwaited_ = true;
    IoTWifiSDKPort::shared().getBoundDevices(model->currentUid(), model->currentToken(), {model->product1108});
}

void IoTDeviceDetail::didSetCustomInfo(const TevWifiDeviceRef&, const TevError& error) {
    IoTLog(error.code != 0 ? "修改失败" : "修改成功");
    renamed(error.code);
}

void IoTDeviceDetail::legacyDidBindDevice(TevWifiSDK&, const std::optional<std::string>&, int error,
                                          const std::string&) {
    renamed(error);
}

// Only sends the request: the page stays open under the HUD until legacyDidUnbindDevice reports,
// and remains open if the removal failed.
void IoTDeviceDetail::onDelete() {
    auto model = IoTProcessModel::sharedModel();
    model->showHUD("删除中...");
    IoTWifiSDKPort::shared().unbindDeviceWithUid(model->currentUid(), model->currentToken(), device_->did(),
                                                 device_->passcode());
}

void IoTDeviceDetail::legacyDidUnbindDevice(TevWifiSDK&, const std::optional<std::string>&, int error,
                                            const std::string&) {
    auto model = IoTProcessModel::sharedModel();
    if (error != 0) {
        model->hideHUD();
        fault("无法删除此设备，错误码：" + std::to_string(error));
        return;
    }
    // If the page has been left in the meantime the stack is not touched and only the HUD goes.
    // The test also proves that the navigation controller exists.
    if (isTopPage()) {
        auto nav = navigationController();
        std::shared_ptr<UIViewController> list;
        // The device list is found by its type and popped to directly, which skips the management
        // page in between.
        for (const auto& vc : nav->viewControllers()) {
            if (std::dynamic_pointer_cast<IoTDeviceList>(vc)) {
                list = vc;
                break;
            }
        }
        // Without a device list below, the page of a removed purifier still goes away.
        if (list) {
            nav->popToViewController(list, true);
        } else {
            nav->popViewControllerAnimated(true);
        }
    }
    model->hideHUD();
}

// Finds the purifier by its handle: in the offline section the result is 2, in no section it stays
// -1. The name and online rules must match those of the cells in IoTDeviceManager, or a change
// visible there would go unnoticed here.
IoTDeviceDetail::RowShown IoTDeviceDetail::rowShown(const IoTDeviceSections& sections) const {
    RowShown r;
    for (size_t i = 0; i < sections.size(); ++i)
        if (std::find(sections[i].begin(), sections[i].end(), device_) != sections[i].end()) r.section = static_cast<int>(i);
    // What device management's row of it shows: its name and its online image.
    r.text = device_->remark().empty() ? device_->productName() : device_->remark();
    r.online = device_->isOnline();
    return r;
}

// A failed result skips the sorting but still runs the end of the method, so the HUD goes and the
// page goes back.
void IoTDeviceDetail::legacyDidDiscovered(TevWifiSDK&, const TevWifiDeviceList& deviceList, int result) {
    auto model = IoTProcessModel::sharedModel();
    // A failed list is empty: it must not wipe the sections the menu screens show.
    if (result == 0) {
        const std::string uid = model->currentUid();
        IoTDeviceSections sections;
        for (const auto& d : deviceList) {
            if (!d || d->isDisabled()) continue;
            // Local but not bound to this user is new (1); neither local nor online is offline
            // (2); everything else is bound and reachable (0). A bound purifier on the local
            // network thus goes to 0 even when it is not online, and so does a remote one that is
            // online.
            if (d->isLAN() && !d->isBind(uid))
                sections[1].push_back(d);
            else if (!d->isLAN() && !d->isOnline())
                sections[2].push_back(d);
            else
                sections[0].push_back(d);
        }
        // The SDK sends a list of its own whenever a purifier's state changes, also when the
        // connection that opened this page completes or a stranger's module comes and goes:
        // only one that changes this purifier's own section or row is news here. The list a
        // rename asked for always is.
        const RowShown now = rowShown(sections);
        // Section 1 means no longer bound to this user, and below 0 means gone from the list; both
        // close the page even if nothing differs from shown_. Otherwise a move from 0 to 2, a new
        // name or a changed online state does. The same section, name and state leave it open,
        // though the model still gets the new sections.
        const bool news = listAwaited_ || now.section == 1 || now.section < 0 || now != shown_;
        shown_ = now;
        model->devicesList = sections;
        if (!news) return;
    }
    listAwaited_ = false;
    // The HUD belongs to the shared model, so it is hidden even if the page is destroyed within
    // the delay; going back needs the page and holds it weakly.
    performAfter(kLeaveDelay, [] { IoTProcessModel::sharedModel()->hideHUD(); });
    std::weak_ptr<IoTDeviceDetail> weak = std::static_pointer_cast<IoTDeviceDetail>(shared_from_this());
    performAfter(kLeaveDelay, [weak] {
        if (auto self = weak.lock()) self->onBack();
    });
}
