/*
 * Lists the unbound devices found and offers three ways to add one: tap a row to bind it by button
 * press, scan its QR code, or configure a new device's Wi-Fi. A scan is answered on this page, so
 * it stays the SDK delegate while the reader is open and ends the wizard when the bind answer
 * arrives. In other cases it gives the delegate role up on disappearing. The devices have to be
 * set before the view loads, because that is when the list or the empty notice is chosen.
 */
#include "wizard/IoTScanResult.h"

#include "model/IoTLog.h"
#include "model/IoTProcessModel.h"
#include "model/IoTWifiSDKPort.h"
#include "views/IoTPageParts.h"
#include "wizard/IoTAddDevice.h"
#include "wizard/IoTConfigure.h"
#include "wizard/IoTDisconnected.h"
#include "wizard/IoTScanText.h"
#include "wizard/IoTWifiUtil.h"

using namespace tev::ui;

std::optional<std::map<std::string, std::string>> IoTScanResult::getScanResult(const std::string& text) {
    return IoTParseScanText(text);
}

void IoTScanResult::loadView() {
    auto* root = new QWidget;
    root->resize(UIScreen::bounds().width(), UIScreen::bounds().height() - IoTStepFrame::kHeaderHeight);
    setBackgroundColor(root, UIColor::whiteColor());
    const int w = root->width(), h = root->height();
    auto* title = new UILabel(root);
    title->setText(std::string("发现以下未绑定的设备："));
    title->setFontSize(14);
    title->setTextColor(UIColor::darkGrayColor());
    title->setGeometry(20, 6, w - 40, 24);
    tableView = new UITableView(root);
    tableView->setObjectName("tableView");
    // The table ends at h - 120, 8 above the first button at h - 112. That button ends at h - 68,
    // 10 above the second at h - 58.
    tableView->setGeometry(0, 32, w, h - 32 - 120);
    textNoDev = new UILabel(root);
    textNoDev->setObjectName("textNoDev");
    textNoDev->setText(std::string("没有发现新设备"));
    textNoDev->setFontSize(17, true);
    textNoDev->setTextAlignment(NSTextAlignment::Center);
    textNoDev->setGeometry(20, 60, w - 40, 30);
    textNoDev2 = new UILabel(root);
    textNoDev2->setObjectName("textNoDev2");
    textNoDev2->setText(std::string("请扫描设备上的二维码，或为新设备配置 Wi-Fi"));
    textNoDev2->setNumberOfLines(0);
    textNoDev2->setTextAlignment(NSTextAlignment::Center);
    textNoDev2->setTextColor(UIColor::grayColor());
    textNoDev2->setGeometry(20, 96, w - 40, 44);
    IoTMakeButton(root, "btnScanQRCode", "扫描二维码", IoTButtonColour(), QRect(20, h - 112, w - 40, 44),
                  [this] { onScanQRCode(); });
    IoTMakeButton(root, "btnConfigure", "配置新设备", IoTButtonColour(), QRect(20, h - 58, w - 40, 44),
                  [this] { onConfigure(); });
    setView(root);
}

void IoTScanResult::viewDidLoad() {
    // Keeps either the table or the two notices and nulls the pointers of the rest. This is
    // decided once; later changes to devices do not bring the removed widgets back.
    if (!devices.empty()) {
        removeFromSuperview(textNoDev);
        removeFromSuperview(textNoDev2);
        textNoDev = textNoDev2 = nullptr;
        tableView->setDataSource(weakAs<UITableViewDataSource>());
        tableView->setDelegate(weakAs<UITableViewDelegate>());
        tableView->reloadData();
    } else {
        removeFromSuperview(tableView);
        tableView = nullptr;
    }
}

void IoTScanResult::viewWillAppear(bool) {
    IoTWifiSDKPort::setDelegate(sharedAs<TevWifiSDKDelegate>());
    // viewWillDisappear resets the token to 0, so each appearance registers again but never twice.
    if (!activeObserver_) {
        std::weak_ptr<IoTScanResult> weak = sharedAs<IoTScanResult>();
        activeObserver_ = NSNotificationCenter::defaultCenter().addObserver(
            this, UIApplicationDidBecomeActiveNotification, [weak](const NSNotification&) {
                if (auto self = weak.lock()) self->onResume();
            });
    }
    IoTWizardSelectStep(this, 1);
}

void IoTScanResult::viewWillDisappear(bool) {
    if (activeObserver_) NSNotificationCenter::defaultCenter().removeObserverWithToken(activeObserver_);
    activeObserver_ = 0;
    // The reader opened over this page keeps it the SDK delegate: the bind answer comes here.
    if (auto frame = IoTStepFrameOf(this)) {
        std::shared_ptr<UIViewController> host = frame;
        while (auto up = host->parentViewController()) host = up;
        if (host->presentedViewController()) return;
    }
    // Another page may have registered itself by now; comparing first leaves its registration
    // alone, whichever page's callback ran earlier.
    if (IoTWifiSDKPort::delegate().get() == static_cast<TevWifiSDKDelegate*>(this)) IoTWifiSDKPort::setDelegate(nullptr);
}

// The user may come back from the system settings with Wi-Fi on, so the notice is taken down;
// onConfigure checks the network again.
void IoTScanResult::onResume() {
    if (disconnectCtrl_) disconnectCtrl_->hide(true);
}

int IoTScanResult::numberOfRowsInSection(UITableView&, int) { return static_cast<int>(devices.size()); }

UITableViewCell* IoTScanResult::cellForRowAtIndexPath(UITableView& table, const NSIndexPath& path) {
    UITableViewCell* cell = table.dequeueReusableCell("ScanResultIdentifier");
    if (!cell) cell = new UITableViewCell(UITableViewCellStyle::Default, "ScanResultIdentifier");
    // at() throws for a row outside the list. A null entry is allowed and gives an empty title.
    const auto& d = devices.at(static_cast<size_t>(path.row));
    const std::string remark = d ? d->remark() : std::string();
    // The user's remark wins; the product name stands in when there is none.
    cell->textLabel()->setText(!remark.empty() ? remark : (d ? d->productName() : std::string()));
    return cell;
}

void IoTScanResult::didSelectRowAtIndexPath(UITableView& table, const NSIndexPath& path) {
    table.deselectRowAtIndexPath(path, true);
    // The sign is tested first, because a negative row cast to size_t would become a huge index.
    if (path.row < 0 || static_cast<size_t>(path.row) >= devices.size()) return;
    if (auto nav = navigationController())
        nav->pushViewController(IoTConfigure::initWithQueryPasscode(devices[static_cast<size_t>(path.row)]), true);
}

void IoTScanResult::onConfigure() {
    // The password page needs a Wi-Fi network that is not a device's own access point.
    if (IoTWifiUtil::isConnectedWifi() && !IoTWifiUtil::isSoftAPMode(kIoTSoftAPPrefix)) {
        if (auto nav = navigationController()) nav->pushViewController(std::make_shared<IoTAddDevice>(), true);
        return;
    }
    // Held in a member because show does not retain the controller, whose tap handler uses it.
    disconnectCtrl_ = std::make_shared<IoTDisconnected>();
    disconnectCtrl_->show(true);
}

void IoTScanResult::onScanQRCode() {
    auto model = IoTProcessModel::sharedModel();
    // With a non-empty subProduct, scanning is refused with an alert and no reader opens.
    if (model->subProduct && !model->subProduct->empty()) {
        UIAlertView::create("提示", "该产品不支持虚拟设备", nullptr, "确定")->show();
        return;
    }
    auto reader = std::make_shared<ZBarReaderViewController>();
    reader->setReaderDelegate(weakAs<ZBarReaderDelegate>());
    reader->setSupportedOrientationsMask(ZBarReaderViewController::OrientationAll);
    // Switches off one symbology; the others keep the scanner's defaults.
    reader->scanner().setSymbologyEnabled(ZBarSymbolType::I25, false);
    reader_ = reader;
    if (auto frame = IoTStepFrameOf(this)) frame->presentViewController(reader, true);
}

// Results that cannot be used return early without dismissing the reader, so it stays open for
// another code. Only a code with did, passcode and the expected product_key closes it.
void IoTScanResult::didFinishPickingMediaWithInfo(ZBarReaderViewController& reader, const ZBarReaderMediaInfo& info) {
    auto it = info.find(ZBarReaderControllerResults);
    if (it == info.end() || it->second.empty()) return;
    // The code carries the passcode: it is never logged.
    auto pairs = getScanResult(it->second.front().data);
    if (!pairs) return;
    auto model = IoTProcessModel::sharedModel();
    // A missing key reads as an empty string, so the check below treats absent and empty values
    // alike.
    auto value = [&](const char* key) {
        auto p = pairs->find(key);
        return p == pairs->end() ? std::string() : p->second;
    };
    const std::string did = value("did"), passcode = value("passcode");
    if (did.empty() || passcode.empty() || value("product_key") != model->product1108) return;
    // Stays up until legacyDidBindDevice hides it, when the answer to this request arrives.
    model->showHUD("添加中...");
    IoTWifiSDKPort::shared().bindDeviceWithUid(model->uid(), model->token(), did, passcode, std::nullopt);
    reader.dismissViewController(true);
}

// Ends the wizard on failure as well as success, unlike IoTConfigure, which pushes a failure page.
// The error code goes on to the model's delegate after the wizard has been told to close.
void IoTScanResult::legacyDidBindDevice(TevWifiSDK&, const std::optional<std::string>&, int error,
                                        const std::string&) {
    auto model = IoTProcessModel::sharedModel();
    model->hideHUD();
    auto frame = IoTStepFrameOf(this);
    auto keep = sharedAs<IoTScanResult>();  // ending the wizard releases this page
    if (frame) frame->cancelTo(IoTWizardDeviceListTarget(frame), true);
    if (auto d = model->delegate()) d->IoTProcessModelDidFinishedAddDevice(error);
}
