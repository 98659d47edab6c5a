#pragma once
// The QR reader screen: symbols decoded by zbar from camera frames (V4L2 through zbar's
// video input, when the machine has a camera) or from an image file the user chooses.
// Each frame or image that holds symbols reaches the reader's delegate; the reader stays
// open until the delegate dismisses it or the user cancels.
#include <QImage>
#include <QString>
#include <QPointer>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ui/UIControls.h"
#include "ui/UIViewController.h"

class QSocketNotifier;
namespace zbar {
struct zbar_image_scanner_s;
struct zbar_video_s;
}  // namespace zbar

namespace tev::ui {

struct ZBarSymbol {
    std::string typeName;  // "QR-Code", "EAN-13", ...
    std::string data;
};

// zbar's symbology numbers for the types the screens configure.
enum class ZBarSymbolType : int { I25 = 25, QRCode = 64 };

// One scanner configuration (zbar's image scanner, every symbology on by default).
class ZBarImageScanner {
public:
    ZBarImageScanner();
    ~ZBarImageScanner();
    ZBarImageScanner(const ZBarImageScanner&) = delete;
    ZBarImageScanner& operator=(const ZBarImageScanner&) = delete;
    void setSymbologyEnabled(ZBarSymbolType type, bool enabled);
    bool isSymbologyEnabled(ZBarSymbolType type) const;
    // The symbols of an image, in zbar's order (any format; converted to 8-bit grey).
    std::vector<ZBarSymbol> scanImage(const QImage& image);

private:
    zbar::zbar_image_scanner_s* scanner_;
    std::map<int, bool> enabled_;
};

// The entry of the result dictionary that holds the decoded symbols.
inline constexpr const char* ZBarReaderControllerResults = "ZBarReaderControllerResults";
using ZBarReaderMediaInfo = std::map<std::string, std::vector<ZBarSymbol>>;

class ZBarReaderViewController;

class ZBarReaderDelegate {
public:
    virtual ~ZBarReaderDelegate() = default;
    // imagePickerController:didFinishPickingMediaWithInfo:
    virtual void didFinishPickingMediaWithInfo(ZBarReaderViewController& reader, const ZBarReaderMediaInfo& info) = 0;
    // imagePickerControllerDidCancel: (default: the reader is dismissed).
    virtual void imagePickerControllerDidCancel(ZBarReaderViewController& reader);
};

class ZBarReaderViewController : public UIViewController {
public:
    enum : unsigned { OrientationPortrait = 1, OrientationUpsideDown = 2, OrientationLeft = 4, OrientationRight = 8,
                      OrientationAll = 15 };
    ZBarReaderViewController();
    ~ZBarReaderViewController() override;

    void setReaderDelegate(std::weak_ptr<ZBarReaderDelegate> d) { delegate_ = std::move(d); }
    void setSupportedOrientationsMask(unsigned mask) { orientations_ = mask; }
    unsigned supportedOrientationsMask() const { return orientations_; }
    ZBarImageScanner& scanner() { return scanner_; }

    void loadView() override;
    void viewDidAppear(bool animated) override;
    void viewWillDisappear(bool animated) override;

    // Scans one image as a camera frame: delivers its symbols, when it has any. True then.
    bool scanImage(const QImage& image);
    // Where the album's file dialog opens: a folder of the user's that exists, preferably one
    // holding pictures.
    static QString albumFolder();
    // Reads and scans an image file (what "choose a picture" does once a file is chosen).
    bool scanImageFile(const std::string& path);
    // The user's cancel.
    void onCancel();
    // Opens the file chooser (non-blocking).
    void onChooseImage();
    // The camera device opened, or empty when none is.
    const std::string& cameraDevice() const { return cameraDevice_; }

private:
    void startCamera();
    void stopCamera();
    void onCameraFrame();
    ZBarImageScanner scanner_;
    std::weak_ptr<ZBarReaderDelegate> delegate_;
    unsigned orientations_ = OrientationPortrait;
    zbar::zbar_video_s* video_ = nullptr;
    QPointer<QSocketNotifier> notifier_;
    std::string cameraDevice_;
    UILabel* preview_ = nullptr;
};

}  // namespace tev::ui
