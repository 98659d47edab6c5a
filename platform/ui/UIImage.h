#pragma once
// Images and resource bundles. A bundle is a folder: the main bundle is the application's
// resource folder, and "IoTProcessModule" is a bundle inside it. Image names are looked
// up with or without ".png", preferring the "@2x" file, Chinese file names included.
#include <QPixmap>
#include <QSizeF>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "ui/UIView.h"

class QPainter;

namespace tev::ui {

class UIImage {
public:
    UIImage() = default;
    explicit UIImage(QPixmap pixmap, double scale = 1.0);
    // From the main bundle, then the "IoTProcessModule" bundle.
    static UIImage imageNamed(const std::string& name);
    static UIImage imageWithContentsOfFile(const std::string& path);

    bool isNull() const { return pixmap_.isNull(); }
    // Size in points (pixels divided by the file's scale).
    QSizeF size() const;
    double scale() const { return scale_; }
    const QPixmap& pixmap() const { return pixmap_; }
    // A copy that stretches only between the caps when drawn larger.
    UIImage resizableImageWithCapInsets(UIEdgeInsets insets) const;
    UIImage stretchableImage(int leftCapWidth, int topCapHeight) const;
    bool isResizable() const { return resizable_; }
    UIEdgeInsets capInsets() const { return insets_; }
    // Draws into `rect` (points): nine-part stretch for resizable images, else scaled.
    void draw(QPainter& p, const QRectF& rect) const;
    // Where it came from (empty for images made in code); lets tests tell images apart.
    const std::string& path() const { return path_; }

private:
    QPixmap pixmap_;
    double scale_ = 1.0;
    bool resizable_ = false;
    UIEdgeInsets insets_;
    std::string path_;
};

class NSBundle {
public:
    // The application's resource folder: $TEV_APP_RESOURCES, else setMainBundlePath(),
    // else "resources" beside the executable.
    static NSBundle& mainBundle();
    static void setMainBundlePath(const std::filesystem::path& path);
    // A bundle inside the main bundle ("IoTProcessModule" or "IoTProcessModule.bundle"),
    // or nullptr when there is none.
    static NSBundle* bundleNamed(const std::string& name);

    explicit NSBundle(std::filesystem::path root);
    const std::filesystem::path& bundlePath() const { return root_; }
    // Like pathForResource:ofType: (type may be empty when the name carries it).
    std::optional<std::filesystem::path> pathForResource(const std::string& name, const std::string& type = "") const;
    // Finds the image file for `name` ("a", "a.png", "a@2x", "上锁亮.png", ...).
    std::optional<std::filesystem::path> pathForImage(const std::string& name) const;
    UIImage imageNamed(const std::string& name) const;
    // Info values of the main bundle: "CFBundleShortVersionString" is the build's version.
    std::string objectForInfoDictionaryKey(const std::string& key) const;

private:
    std::optional<std::filesystem::path> find(const std::string& file) const;
    std::filesystem::path root_;
    mutable std::map<std::string, std::filesystem::path> index_;  // file name -> path, built on first miss
    mutable bool indexed_ = false;
};

}  // namespace tev::ui
