#pragma once
// Fonts: the system font is a CJK-capable family so Chinese texts render everywhere.
#include <QFont>
#include <QString>

namespace tev::ui::UIFont {

// Registers the CJK font file when fontconfig does not know it and makes it the
// application's default family. Idempotent; UIApplication calls it.
void installFonts();
QString cjkFamily();
QFont systemFontOfSize(double points);
QFont boldSystemFontOfSize(double points);

}  // namespace tev::ui::UIFont
