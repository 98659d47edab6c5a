/*
 * Finds codes in camera frames and chosen pictures and hands them to the reader's delegate. The
 * camera starts when the view appears and stops when it is about to disappear; in between, a
 * socket notifier calls onCameraFrame for each readable frame. Frames and picture files meet in
 * scanImage, which runs the zbar scanner on 8-bit grey pixels and calls the delegate only when
 * symbols were found. Without a usable camera the reader stays open, and the album button still
 * offers the file dialog.
 */
#include "ui/ZBarReader.h"

#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QGridLayout>
#include <QStandardPaths>
#include <QSocketNotifier>
#include <cstdlib>
#include <filesystem>
#include <zbar.h>

#include "ui/UIApplication.h"

using namespace zbar;

namespace tev::ui {

// The header writes these numbers out without including zbar.h; the build stops here if they
// differ from the library's.
static_assert(static_cast<int>(ZBarSymbolType::I25) == ZBAR_I25);
static_assert(static_cast<int>(ZBarSymbolType::QRCode) == ZBAR_QRCODE);

namespace {

// Copies each symbol's name and bytes, because the symbols belong to the image and go with it. The
// length is passed along, so data with a NUL inside stays whole.
std::vector<ZBarSymbol> symbolsOf(const zbar_image_t* image) {
    std::vector<ZBarSymbol> out;
    for (const zbar_symbol_t* s = zbar_image_first_symbol(image); s; s = zbar_symbol_next(s)) {
        const char* data = zbar_symbol_get_data(s);
        out.push_back({zbar_get_symbol_name(zbar_symbol_get_type(s)),
                       std::string(data ? data : "", data ? zbar_symbol_get_data_length(s) : 0)});
    }
    return out;
}

// The camera the reader uses: $TEV_CAMERA_DEVICE, else the first /dev/videoN.
std::string cameraPath() {
    // A variable that is set wins without a check that the device exists. Set but empty, it gives
    // an empty path, which startCamera takes as no camera.
    if (const char* dev = std::getenv("TEV_CAMERA_DEVICE")) return dev;
    for (int i = 0; i < 4; ++i) {
        std::string p = "/dev/video" + std::to_string(i);
        // With an error code, a path that can't be examined counts as absent instead of throwing.
        std::error_code ec;
        if (std::filesystem::exists(p, ec)) return p;
    }
    return {};
}

}  // namespace

ZBarImageScanner::ZBarImageScanner() : scanner_(zbar_image_scanner_create()) {
    // ZBAR_NONE addresses all symbologies at once, which is why isSymbologyEnabled answers true
    // for a type that was never set.
    zbar_image_scanner_set_config(scanner_, ZBAR_NONE, ZBAR_CFG_ENABLE, 1);
}

ZBarImageScanner::~ZBarImageScanner() { zbar_image_scanner_destroy(scanner_); }

void ZBarImageScanner::setSymbologyEnabled(ZBarSymbolType type, bool enabled) {
    zbar_image_scanner_set_config(scanner_, static_cast<zbar_symbol_type_t>(type), ZBAR_CFG_ENABLE, enabled ? 1 : 0);
    enabled_[static_cast<int>(type)] = enabled;
}

bool ZBarImageScanner::isSymbologyEnabled(ZBarSymbolType type) const {
    auto it = enabled_.find(static_cast<int>(type));
    return it == enabled_.end() || it->second;
}

// A null image, or one in which zbar finds nothing, gives an empty list.
std::vector<ZBarSymbol> ZBarImageScanner::scanImage(const QImage& source) {
    if (source.isNull()) return {};
    QImage grey = source.convertToFormat(QImage::Format_Grayscale8);
    const int w = grey.width(), h = grey.height();
    // zbar wants tightly packed rows; QImage pads each to 4 bytes.
    std::vector<unsigned char> packed(static_cast<size_t>(w) * static_cast<size_t>(h));
    // With a width of 10, QImage's rows are 12 bytes apart, while row 2 starts at byte 20 of the
    // packed buffer.
    for (int y = 0; y < h; ++y)
        std::copy_n(grey.constScanLine(y), w, packed.begin() + static_cast<std::ptrdiff_t>(y) * w);
    zbar_image_t* image = zbar_image_create();
    zbar_image_set_format(image, zbar_fourcc('Y', '8', '0', '0'));
    zbar_image_set_size(image, static_cast<unsigned>(w), static_cast<unsigned>(h));
    // No cleanup handler is given, so zbar doesn't free the pixels: packed owns them and must
    // outlive the image.
    zbar_image_set_data(image, packed.data(), packed.size(), nullptr);
    std::vector<ZBarSymbol> out;
    // The symbols are copied out before the image is destroyed, since it holds them.
    if (zbar_scan_image(scanner_, image) > 0) out = symbolsOf(image);
    zbar_image_destroy(image);
    return out;
}

void ZBarReaderDelegate::imagePickerControllerDidCancel(ZBarReaderViewController& reader) {
    reader.dismissViewController(true);
}

ZBarReaderViewController::ZBarReaderViewController() = default;

// Covers a reader that is released without its view having disappeared.
ZBarReaderViewController::~ZBarReaderViewController() { stopCamera(); }

void ZBarReaderViewController::loadView() {
    auto* root = new QWidget;
    root->resize(UIScreen::bounds());
    setBackgroundColor(root, UIColor::blackColor());
    preview_ = new UILabel(root);
    preview_->setObjectName("readerPreview");
    preview_->setTextColor(UIColor::whiteColor());
    preview_->setTextAlignment(NSTextAlignment::Center);
    preview_->setNumberOfLines(0);
    preview_->setText(std::string("将二维码放入框内，即可自动扫描"));
    // The preview leaves 20 pixels above and 64 below for the buttons. With a height of 568 it
    // ends at 504, and the buttons run from 514 to 558.
    preview_->setGeometry(0, 20, root->width(), root->height() - 84);
    auto* choose = new UIButton(root);
    choose->setObjectName("btnChooseImage");
    choose->setTitle("相册");
    choose->setTitleColor(UIColor::whiteColor());
    choose->setGeometry(root->width() - 90, root->height() - 54, 80, 44);
    choose->addTarget([this] { onChooseImage(); });
    auto* cancel = new UIButton(root);
    cancel->setObjectName("btnReaderCancel");
    cancel->setTitle("取消");
    cancel->setTitleColor(UIColor::whiteColor());
    cancel->setGeometry(10, root->height() - 54, 80, 44);
    cancel->addTarget([this] { onCancel(); });
    setView(root);
}

void ZBarReaderViewController::viewDidAppear(bool) { startCamera(); }

void ZBarReaderViewController::viewWillDisappear(bool) { stopCamera(); }

// The delegate is called before this returns. The result says that symbols were found, and is true
// even when the delegate is gone. The reader must be owned by a shared_ptr, or shared_from_this()
// throws.
bool ZBarReaderViewController::scanImage(const QImage& image) {
    auto symbols = scanner_.scanImage(image);
    if (symbols.empty()) return false;
    // The delegate may dismiss (and release) the reader.
    auto self = shared_from_this();
    if (auto d = delegate_.lock()) d->didFinishPickingMediaWithInfo(*this, {{ZBarReaderControllerResults, symbols}});
    return true;
}

bool ZBarReaderViewController::scanImageFile(const std::string& path) {
    // A file that can't be read gives a null image, hence no symbols and false.
    QImage image(QString::fromStdString(path));
    return scanImage(image);
}

void ZBarReaderViewController::onCancel() {
    // Keeps the reader alive while it is being dismissed. A delegate that overrides the cancel
    // call decides alone whether the reader closes; without a delegate the reader dismisses
    // itself.
    auto self = shared_from_this();
    if (auto d = delegate_.lock())
        d->imagePickerControllerDidCancel(*this);
    else
        dismissViewController(true);
}

namespace {
// Looks at the files directly in the folder, not in its subfolders.
bool holdsPictures(const QDir& dir) {
    return !dir.entryList({"*.png", "*.jpg", "*.jpeg", "*.bmp", "*.gif", "*.PNG", "*.JPG", "*.JPEG"}, QDir::Files).isEmpty();
}
}  // namespace

// The first of the user's pictures, downloads, desktop, documents and home folders that holds
// a picture; else the first of them that exists. Never wherever the process was started.
QString ZBarReaderViewController::albumFolder() {
    QStringList candidates;
    for (auto location : {QStandardPaths::PicturesLocation, QStandardPaths::DownloadLocation,
                          QStandardPaths::DesktopLocation, QStandardPaths::DocumentsLocation})
        if (QString p = QStandardPaths::writableLocation(location); !p.isEmpty() && QDir(p).exists()) candidates << p;
    // The home folder is added without a check, so the list is not empty and front() below is
    // valid.
    candidates << QDir::homePath();
    for (const QString& p : candidates)
        if (holdsPictures(QDir(p))) return p;
    return candidates.front();
}

// Builds Qt's file dialog, trims it to the window and opens it without waiting. Its inner widgets
// are found by object name, and each lookup allows for a missing one, so a Qt that names them
// differently leaves the dialog usable but less compact.
void ZBarReaderViewController::onChooseImage() {
    const QString start = albumFolder();
    auto* dialog = new QFileDialog(view(), "选择图片", start, "图片 (*.png *.jpg *.jpeg *.bmp *.gif)");
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setFileMode(QFileDialog::ExistingFile);
    // Qt's own dialog, which follows the application's translations and can be fitted to the
    // phone-sized window (a desktop's native one would be neither).
    dialog->setOption(QFileDialog::DontUseNativeDialog);
    dialog->setViewMode(QFileDialog::List);
    // A phone-wide window has no room for the places list beside the files, nor for the tools
    // a picture's choice does not need; the fields give up their wide minimums.
    // The one file type is no choice: its row goes too.
    // The folder's name needs the room of the history buttons beside it.
    for (const char* name : {"sidebar", "newFolderButton", "listModeButton", "detailModeButton", "fileTypeLabel",
                             "fileTypeCombo", "backButton", "forwardButton"})
        if (auto* w = dialog->findChild<QWidget*>(name)) w->hide();
    // The folder box takes the whole top row (its caption goes): the name of the folder shown
    // is in view without opening the box.
    if (auto* grid = qobject_cast<QGridLayout*>(dialog->layout())) {
        if (auto* label = dialog->findChild<QWidget*>("lookInLabel")) {
            grid->removeWidget(label);
            label->hide();
        }
        auto* combo = dialog->findChild<QComboBox*>("lookInCombo");
        // The box sits in a nested row layout, so the loop looks for the grid item whose layout
        // contains it.
        for (int i = 0; combo && i < grid->count(); ++i) {
            QLayout* row = grid->itemAt(i)->layout();
            if (!row || row->indexOf(combo) < 0) continue;
            // takeAt() hands the item over and shifts the later indices; it is given back to the
            // grid at once, across all columns, and the loop ends there.
            QLayoutItem* item = grid->takeAt(i);
            grid->addItem(item, 0, 0, 1, grid->columnCount());
            break;
        }
    }
    for (auto* combo : dialog->findChildren<QComboBox*>()) {
        combo->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
        // The folder box keeps room for 12 characters, the others for 4.
        combo->setMinimumContentsLength(combo->objectName() == QLatin1String("lookInCombo") ? 12 : 4);
        combo->setSizePolicy(QSizePolicy::Expanding, combo->sizePolicy().verticalPolicy());
    }
    if (auto* edit = dialog->findChild<QWidget*>("fileNameEdit")) edit->setMinimumWidth(0);
    // The dialog covers the reader's window exactly. Its minimum size is dropped first, as it
    // could be larger than that window and would override the geometry.
    if (QWidget* window = view() ? view()->window() : nullptr) {
        dialog->setMinimumSize(0, 0);
        dialog->setGeometry(window->geometry());
    }
    // The dialog's signal may come after the reader was released; the weak pointer then makes the
    // handler do nothing.
    std::weak_ptr<UIViewController> weak = weak_from_this();
    QObject::connect(dialog, &QFileDialog::fileSelected, [weak](const QString& file) {
        if (auto self = std::static_pointer_cast<ZBarReaderViewController>(weak.lock()))
            if (!self->scanImageFile(file.toStdString()) && self->preview_)
                self->preview_->setText(std::string("未识别到二维码"));
    });
    dialog->open();
}

// Does nothing while a camera is open. Each failure leaves video_ null, so the next appearance of
// the view tries again.
void ZBarReaderViewController::startCamera() {
    if (video_) return;
    const std::string path = cameraPath();
    if (path.empty()) {
        if (preview_) preview_->setText(std::string("未找到摄像头，请从相册选择二维码图片"));
        return;
    }
    video_ = zbar_video_create();
    // Each call gives 0 on success and they run in this order: open, agree on a format zbar can
    // convert, start streaming. The first failure skips the rest, and stopCamera releases what was
    // opened.
    if (zbar_video_open(video_, path.c_str()) != 0 || zbar_negotiate_format(video_, nullptr) != 0 ||
        zbar_video_enable(video_, 1) != 0) {
        stopCamera();
        if (preview_) preview_->setText(std::string("无法打开摄像头，请从相册选择二维码图片"));
        return;
    }
    cameraDevice_ = path;
    const int fd = zbar_video_get_fd(video_);
    // Frames are awaited through this descriptor; without one the camera is let go.
    if (fd < 0) {
        stopCamera();
        return;
    }
    notifier_ = new QSocketNotifier(fd, QSocketNotifier::Read, view());
    QObject::connect(notifier_, &QSocketNotifier::activated, [this] { onCameraFrame(); });
}

void ZBarReaderViewController::stopCamera() {
    // The notifier goes first, so that it doesn't watch a descriptor that zbar closes. It is also
    // a child of the view, which may have deleted it already; the QPointer is null then.
    if (notifier_) delete notifier_;
    if (video_) {
        zbar_video_enable(video_, 0);
        zbar_video_destroy(video_);
        video_ = nullptr;
    }
    cameraDevice_.clear();
}

void ZBarReaderViewController::onCameraFrame() {
    if (!video_) return;
    zbar_image_t* frame = zbar_video_next_image(video_);
    if (!frame) return;
    // Y800 is one grey byte per pixel, which both zbar's scanner and QImage's Grayscale8 can use.
    zbar_image_t* grey = zbar_image_convert(frame, zbar_fourcc('Y', '8', '0', '0'));
    zbar_image_destroy(frame);
    if (!grey) return;
    const int w = static_cast<int>(zbar_image_get_width(grey)), h = static_cast<int>(zbar_image_get_height(grey));
    // This QImage only borrows zbar's buffer, so the pixels must be copied before grey is
    // destroyed. The row length w is given because the rows are packed; QImage would otherwise
    // expect them padded to 4 bytes.
    QImage image(static_cast<const uchar*>(zbar_image_get_data(grey)), w, h, w, QImage::Format_Grayscale8);
    QImage copy = image.copy();
    zbar_image_destroy(grey);
    if (preview_) preview_->setPixmap(QPixmap::fromImage(copy.scaled(preview_->size(), Qt::KeepAspectRatio)));
    // Comes last because the delegate may dismiss the reader and stop the camera from inside this
    // call.
    scanImage(copy);
}

}  // namespace tev::ui
