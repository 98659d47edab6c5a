/*
 * Finds image files in resource folders, loads them with a pixel scale taken from the file name,
 * and draws them either scaled or in nine parts. A lookup by name goes from the main bundle to a
 * path and then to a loaded pixmap; a miss at either step gives a null image, not an error. The
 * main bundle and the named bundles are cached in globals tied to the current resource root. When
 * that root changes they are all rebuilt, so references and pointers to bundles must not be kept
 * across such a change.
 */
#include "ui/UIImage.h"

#include <QCoreApplication>
#include <QPainter>
#include <cstdlib>
#include <memory>
#include <mutex>

#ifndef TEV_APP_VERSION
#define TEV_APP_VERSION "0.0.0"
#endif

namespace fs = std::filesystem;

namespace tev::ui {

namespace {
bool endsWith(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

fs::path g_mainPath;
std::unique_ptr<NSBundle> g_main;
std::map<std::string, std::unique_ptr<NSBundle>> g_named;
}  // namespace

// A scale of zero or less becomes 1.0, so size() never divides by zero.
UIImage::UIImage(QPixmap pixmap, double scale) : pixmap_(std::move(pixmap)), scale_(scale > 0 ? scale : 1.0) {}

UIImage UIImage::imageNamed(const std::string& name) {
    UIImage img = NSBundle::mainBundle().imageNamed(name);
    if (img.isNull())
        if (NSBundle* b = NSBundle::bundleNamed("IoTProcessModule")) img = b->imageNamed(name);
    return img;
}

UIImage UIImage::imageWithContentsOfFile(const std::string& path) {
    QPixmap pm;
    if (!pm.load(QString::fromStdString(path))) return {};
    double scale = 1.0;
    std::string stem = fs::path(path).stem().string();
    if (endsWith(stem, "@2x")) scale = 2.0;
    if (endsWith(stem, "@3x")) scale = 3.0;
    UIImage img(pm, scale);
    img.path_ = path;
    return img;
}

QSizeF UIImage::size() const { return QSizeF(pixmap_.width() / scale_, pixmap_.height() / scale_); }

UIImage UIImage::resizableImageWithCapInsets(UIEdgeInsets insets) const {
    UIImage copy = *this;
    copy.resizable_ = true;
    copy.insets_ = insets;
    return copy;
}

UIImage UIImage::stretchableImage(int leftCapWidth, int topCapHeight) const {
    // UIKit's older form: the middle is one point wide/high, right/bottom caps the rest.
    QSizeF s = size();
    UIEdgeInsets in;
    in.left = leftCapWidth;
    in.top = topCapHeight;
    // With a width of 21 and a left cap of 10, the right cap is 21 - 10 - 1 = 10, leaving one
    // point to stretch. A cap of 0 leaves both sides at 0, so the whole axis stretches. The lower
    // limit of 0 covers caps wider than the image.
    in.right = leftCapWidth > 0 ? std::max(0.0, s.width() - leftCapWidth - 1) : 0;
    in.bottom = topCapHeight > 0 ? std::max(0.0, s.height() - topCapHeight - 1) : 0;
    return resizableImageWithCapInsets(in);
}

void UIImage::draw(QPainter& p, const QRectF& rect) const {
    if (isNull()) return;
    p.save();
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    if (!resizable_) {
        p.drawPixmap(rect, pixmap_, QRectF(pixmap_.rect()));
        p.restore();
        return;
    }
    // Nine parts: corners keep their size, edges stretch one way, the middle both ways.
    const double s = scale_;
    const double L = insets_.left, T = insets_.top, R = insets_.right, B = insets_.bottom;
    const double W = size().width(), H = size().height();
    // Source cuts are in points and are multiplied by the scale below, because the pixmap is
    // addressed in pixels. For a 42-pixel "@2x" image with side caps of 10, the middle column
    // starts at pixel 20 and is 2 pixels wide; in a target 100 wide it is drawn 80 wide.
    const double xs[4] = {0, L, W - R, W}, ys[4] = {0, T, H - B, H};
    const double dx[4] = {rect.left(), rect.left() + L, rect.right() - R, rect.right()};
    const double dy[4] = {rect.top(), rect.top() + T, rect.bottom() - B, rect.bottom()};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            QRectF src(xs[j] * s, ys[i] * s, (xs[j + 1] - xs[j]) * s, (ys[i + 1] - ys[i]) * s);
            QRectF dst(dx[j], dy[i], dx[j + 1] - dx[j], dy[i + 1] - dy[i]);
            // Parts without area are skipped: those of a zero cap, and the middle when the target
            // is smaller than its two caps together, where the width or height turns negative.
            if (src.width() > 0 && src.height() > 0 && dst.width() > 0 && dst.height() > 0)
                p.drawPixmap(dst, pixmap_, src);
        }
    p.restore();
}

NSBundle& NSBundle::mainBundle() {
    // The root is worked out anew on each call, so a changed environment variable or path takes
    // effect at the next call. An empty variable counts as unset.
    fs::path root;
    if (const char* env = std::getenv("TEV_APP_RESOURCES"); env && *env)
        root = env;
    else if (!g_mainPath.empty())
        root = g_mainPath;
    else if (QCoreApplication::instance())
        root = fs::path(QCoreApplication::applicationDirPath().toStdString()) / "resources";
    else
        root = "resources";
    if (!g_main || g_main->bundlePath() != root) {
        g_main = std::make_unique<NSBundle>(root);
        // Named bundles lie under the old root, so they go together with it.
        g_named.clear();
    }
    return *g_main;
}

void NSBundle::setMainBundlePath(const fs::path& path) { g_mainPath = path; }

NSBundle* NSBundle::bundleNamed(const std::string& name) {
    // mainBundle() has to run before the cache is searched, since it empties g_named when the root
    // has changed.
    const fs::path base = mainBundle().bundlePath();
    auto it = g_named.find(name);
    if (it != g_named.end()) return it->second.get();
    for (const fs::path& candidate : {base / name, base / (name + ".bundle")}) {
        std::error_code ec;
        if (fs::is_directory(candidate, ec)) {
            auto& slot = g_named[name];
            slot = std::make_unique<NSBundle>(candidate);
            return slot.get();
        }
    }
    return nullptr;
}

NSBundle::NSBundle(fs::path root) : root_(std::move(root)) {}

std::optional<fs::path> NSBundle::find(const std::string& file) const {
    // Only plain file names: a resource name never walks out of its bundle.
    if (file.empty() || file.find('/') != std::string::npos || file == "." || file == "..") return std::nullopt;
    std::error_code ec;
    fs::path direct = root_ / fs::path(file);
    if (fs::is_regular_file(direct, ec)) return direct;
    if (!indexed_) {
        // Set before the walk, so the folder is walked once even if the walk fails. Files added to
        // subfolders later are not found, while those directly in the root still are.
        indexed_ = true;
        for (auto it = fs::recursive_directory_iterator(root_, fs::directory_options::skip_permission_denied, ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            // emplace keeps the first path met, so when two subfolders hold the same file name,
            // the later one is ignored.
            if (it->is_regular_file(ec)) index_.emplace(it->path().filename().string(), it->path());
        }
    }
    auto hit = index_.find(file);
    if (hit == index_.end()) return std::nullopt;
    return hit->second;
}

std::optional<fs::path> NSBundle::pathForResource(const std::string& name, const std::string& type) const {
    return find(type.empty() ? name : name + "." + type);
}

std::optional<fs::path> NSBundle::pathForImage(const std::string& name) const {
    std::string base = name;
    std::string ext = ".png";
    for (const char* e : {".png", ".jpg", ".jpeg", ".gif"})
        if (endsWith(base, e)) {
            ext = e;
            base.resize(base.size() - ext.size());
            break;
        }
    // A name with an explicit scale is looked up as given, without falling back to another scale.
    if (endsWith(base, "@2x") || endsWith(base, "@3x")) return find(base + ext);
    for (const std::string& candidate : {base + "@2x" + ext, base + ext, base + "@3x" + ext})
        if (auto p = find(candidate)) return p;
    return find(name);
}

UIImage NSBundle::imageNamed(const std::string& name) const {
    auto p = pathForImage(name);
    if (!p) return {};
    return UIImage::imageWithContentsOfFile(p->string());
}

std::string NSBundle::objectForInfoDictionaryKey(const std::string& key) const {
    if (key == "CFBundleShortVersionString" || key == "CFBundleVersion") return TEV_APP_VERSION;
    if (key == "CFBundleName" || key == "CFBundleDisplayName")
        return QCoreApplication::instance() ? QCoreApplication::applicationName().toStdString() : std::string();
    return {};
}

}  // namespace tev::ui
