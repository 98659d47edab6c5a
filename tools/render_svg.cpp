// Renders the application's SVG artwork to PNG at 1x and 2x for the resource bundle.
// Usage: render_svg <out-dir> <file.svg>...
// A drawing's size in points is its width/height (or its viewBox when those are absent);
// "<name>.svg" becomes "<name>.png" and "<name>@2x.png".
#include <QByteArray>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>
#include <cstdio>

int main(int argc, char** argv) {
    // Drawn off screen: the build machine needs no display (nor a runtime folder, so the
    // platform's note about one is left out of the build's output).
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& msg) {
        if (type == QtWarningMsg && msg.startsWith(QLatin1String("QStandardPaths:"))) return;
        std::fprintf(stderr, "%s\n", qPrintable(msg));
    });
    QGuiApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 3) {
        std::fprintf(stderr, "usage: render_svg <out-dir> <file.svg>...\n");
        return 2;
    }
    const QDir out(args[1]);
    if (!out.exists() && !QDir().mkpath(out.path())) {
        std::fprintf(stderr, "render_svg: cannot make %s\n", qPrintable(out.path()));
        return 1;
    }
    int failures = 0;
    for (int i = 2; i < args.size(); ++i) {
        const QString path = args[i];
        QSvgRenderer svg(path);
        if (!svg.isValid()) {
            std::fprintf(stderr, "render_svg: %s is not a valid drawing\n", qPrintable(path));
            ++failures;
            continue;
        }
        QSize points = svg.defaultSize();
        if (points.isEmpty()) points = svg.viewBoxF().size().toSize();
        if (points.isEmpty()) {
            std::fprintf(stderr, "render_svg: %s has no size\n", qPrintable(path));
            ++failures;
            continue;
        }
        const QString stem = QFileInfo(path).completeBaseName();
        for (int scale : {1, 2}) {
            QImage img(points * scale, QImage::Format_ARGB32_Premultiplied);
            img.fill(Qt::transparent);
            QPainter p(&img);
            p.setRenderHint(QPainter::Antialiasing);
            svg.render(&p, QRectF(QPointF(0, 0), QSizeF(points * scale)));
            p.end();
            const QString file = out.filePath(stem + (scale == 2 ? "@2x.png" : ".png"));
            if (!img.save(file, "PNG")) {
                std::fprintf(stderr, "render_svg: cannot write %s\n", qPrintable(file));
                ++failures;
            }
        }
    }
    return failures == 0 ? 0 : 1;
}
