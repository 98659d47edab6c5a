/*
 * Picks one font family able to draw Chinese text and builds the fonts handed out here on it. The
 * choice is kept in g_family, so the search runs until a family is found and is then skipped. A
 * font requested before installFonts() has run triggers it, which also changes the application's
 * default font.
 */
#include "ui/UIFont.h"

#include <QApplication>
#include <QFile>
#include <QFontDatabase>

namespace tev::ui::UIFont {

namespace {
QString g_family;

const char* const kCjkFiles[] = {
    "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc",
    "/usr/share/fonts/wqy-microhei/wqy-microhei.ttc",
};
}  // namespace

void installFonts() {
    if (!g_family.isEmpty()) return;
    const QString wanted = QStringLiteral("WenQuanYi Micro Hei");
    if (QFontDatabase::families().contains(wanted)) {
        g_family = wanted;
    } else {
        for (const char* path : kCjkFiles) {
            if (!QFile::exists(path)) continue;
            // A file that loads but reports no family is passed over like one that fails, and the
            // next path is tried.
            int id = QFontDatabase::addApplicationFont(path);
            if (id >= 0 && !QFontDatabase::applicationFontFamilies(id).isEmpty()) {
                g_family = QFontDatabase::applicationFontFamilies(id).first();
                break;
            }
        }
    }
    if (g_family.isEmpty()) g_family = QApplication::font().family();  // no CJK font: Qt's fallback
    QFont f(g_family);
    f.setPointSizeF(14);
    f.setStyleStrategy(QFont::PreferAntialias);
    QApplication::setFont(f);
}

QString cjkFamily() {
    if (g_family.isEmpty()) installFonts();
    return g_family;
}

// Rounds to the nearest whole pixel: 13.5 becomes 14, 13.4 becomes 13.
QFont systemFontOfSize(double points) {
    QFont f(cjkFamily());
    // Points in the layout are device-independent pixels.
    f.setPixelSize(static_cast<int>(points + 0.5));
    return f;
}

QFont boldSystemFontOfSize(double points) {
    QFont f = systemFontOfSize(points);
    f.setBold(true);
    return f;
}

}  // namespace tev::ui::UIFont
