/*
 * Drives the interface from inside a test process: widgets are found by name or text, get
 * synthetic mouse events, and the queues are then run until they settle, so a test can check the
 * result right after the call. ensureApplication has to come first, as widgets need a
 * QApplication. Time moves through advance, which needs the virtual clock and steps it from timer
 * to timer; waitUntil builds on it. The remaining helpers read text back, work out line breaks and
 * save pictures.
 */
#include "ui/UITestKit.h"

#include "clock/clock.h"
#include "dispatch/dispatch.h"
#include "ui/UIControls.h"
#include "ui/UIFont.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QTextLayout>
#include <cstdlib>
#include <filesystem>

namespace tev::ui::testkit {

// An application that already exists is returned as it is, with none of the setup below. The
// environment defaults must be in place before the constructor, which reads them, and a value set
// by the caller wins.
QApplication* ensureApplication() {
    if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance())) return app;
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    if (qEnvironmentVariableIsEmpty("QT_SCALE_FACTOR")) qputenv("QT_SCALE_FACTOR", "2");
    // QApplication keeps a reference to argc and uses argv for its whole life, so these cannot be
    // locals.
    static int argc = 1;
    static char name[] = "tev-ui-test";
    static char* argv[] = {name, nullptr};
    auto* app = new QApplication(argc, argv);  // lives for the process
    UIFont::installFonts();
    UIApplication::installQtTranslations();
    setAnimationsEnabled(false);
    UIApplication::sharedApplication().setRecordsOpenedURLs(true);
    UIApplication::bindMainQueue();
    return app;
}

// Only main queue tasks and due timers count as work. It takes two idle rounds in a row to stop,
// so work in rounds one and two alone ends the loop after round four. The cap of 50 keeps work
// that keeps queueing itself from hanging the test.
void processEvents() {
    int idle = 0;
    for (int i = 0; i < 50 && idle < 2; ++i) {
        int work = 0;
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        // Outside a running event loop processEvents leaves deleteLater objects alive, so their
        // deletion is sent explicitly.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        work += static_cast<int>(dispatch::drainMain());
        work += runDueTimers();
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        idle = work == 0 ? idle + 1 : 0;
    }
}

// Stops at each deadline on the way, so a timer runs at its own time and may start others within
// the span. Advancing 1 second with a timer at 300 ms that starts another of 400 ms stops at 300,
// 700 and 1000. Under any other clock it returns false and does nothing.
bool advance(Duration d) {
    auto* vc = dynamic_cast<clock::VirtualClock*>(&clock::source());
    if (!vc) return false;
    // Work already queued may start timers; running it first makes them count from the present.
    processEvents();
    const auto target = clock::monoNow() + d;
    for (;;) {
        auto next = nextTimerDeadline();
        if (!next || *next > target) break;
        auto now = clock::monoNow();
        if (*next > now) vc->advance(*next - now);
        processEvents();
    }
    auto now = clock::monoNow();
    if (target > now) vc->advance(target - now);
    processEvents();
    return true;
}

namespace {
// A visible match in any root beats a hidden one found earlier; the first hidden match is only the
// fallback. A null root means all top-level widgets, and each root is itself a candidate.
QWidget* search(QWidget* root, const std::function<bool(QWidget*)>& match) {
    QWidget* hidden = nullptr;
    QList<QWidget*> roots;
    if (root)
        roots << root;
    else
        roots = QApplication::topLevelWidgets();
    for (QWidget* r : roots) {
        QList<QWidget*> all = r->findChildren<QWidget*>();
        all.prepend(r);
        for (QWidget* w : all) {
            if (!match(w)) continue;
            if (w->isVisible()) return w;
            if (!hidden) hidden = w;
        }
    }
    return hidden;
}
}  // namespace

QWidget* findWidget(QWidget* root, const QString& objectName) {
    return search(root, [&](QWidget* w) { return w->objectName() == objectName; });
}

// Compares the whole text, case included, and looks only at labels, buttons and line edits.
QWidget* findText(QWidget* root, const QString& text) {
    return search(root, [&](QWidget* w) {
        if (auto* l = qobject_cast<QLabel*>(w)) return l->text() == text;
        if (auto* b = qobject_cast<QAbstractButton*>(w)) return b->text() == text;
        if (auto* e = qobject_cast<QLineEdit*>(w)) return e->text() == text;
        return false;
    });
}

// The events are delivered synchronously, and one the receiver ignores climbs to its parent, as
// with a real mouse. The release carries no held buttons, because Qt reports the state after the
// change.
static void sendClick(QWidget* receiver, QPoint local) {
    QPointF global = receiver->mapToGlobal(QPointF(local));
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(local), global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(receiver, &press);
    QMouseEvent release(QEvent::MouseButtonRelease, QPointF(local), global, Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(receiver, &release);
}

QWidget* tapAt(QWidget* window, QPoint pos) {
    QWidget* target = window->childAt(pos);
    if (!target) target = window;
    // The tap may destroy its target; the guarded pointer then returns null instead of a dangling
    // address.
    QPointer<QWidget> guard(target);
    sendClick(target, target->mapFrom(window, pos));
    processEvents();
    return guard;
}

// True means that the topmost widget at the centre of w was w itself or something inside it. A
// hidden or null widget gets no event at all.
bool tap(QWidget* w) {
    if (!w || !w->isVisible()) return false;
    QWidget* window = w->window();
    QPoint pos = w->mapTo(window, w->rect().center());
    QWidget* target = window->childAt(pos);
    if (!target) target = window;
    bool hit = target == w || w->isAncestorOf(target);
    if (!hit) {
        // Something covers it (an overlay); the finger lands there instead.
        sendClick(target, target->mapFrom(window, pos));
        processEvents();
        return false;
    }
    sendClick(target, target->mapFrom(window, pos));
    processEvents();
    return true;
}

// The widget under the starting point receives every event, as if it had grabbed the mouse. A drag
// from 0 to 100 moves through 25, 50, 75 and 100 before the release.
void drag(QWidget* window, QPoint from, QPoint to) {
    QWidget* target = window->childAt(from);
    if (!target) target = window;
    auto send = [&](QEvent::Type type, QPoint p, Qt::MouseButtons buttons) {
        QPoint local = target->mapFrom(window, p);
        QMouseEvent e(type, QPointF(local), target->mapToGlobal(QPointF(local)), Qt::LeftButton, buttons, Qt::NoModifier);
        QCoreApplication::sendEvent(target, &e);
    };
    send(QEvent::MouseButtonPress, from, Qt::LeftButton);
    for (int i = 1; i <= 4; ++i) send(QEvent::MouseMove, from + (to - from) * i / 4, Qt::LeftButton);
    send(QEvent::MouseButtonRelease, to, Qt::NoButton);
    processEvents();
}

void type(UITextField* field, const std::string& text) {
    if (!field) return;
    field->typeText(text);
    processEvents();
}

std::shared_ptr<UIAlertView> topAlert() { return UIAlertView::topAlert(); }

// Prefers a real tap on the button's widget and presses directly if that fails. The result is
// false only without an alert or with an index out of range.
bool pressAlertButton(int index) {
    auto a = topAlert();
    if (!a || index < 0 || index >= a->numberOfButtons()) return false;
    QWidget* b = a->widget() ? findWidget(a->widget(), QString("alertButton%1").arg(index)) : nullptr;
    if (b && tap(b)) return true;
    a->tapButton(index);  // not on screen (no window): press it directly
    processEvents();
    return true;
}

bool pressAlertButton(const std::string& title) {
    auto a = topAlert();
    if (!a) return false;
    for (int i = 0; i < a->numberOfButtons(); ++i)
        if (a->buttonTitleAtIndex(i) == title) return pressAlertButton(i);
    return false;
}

// Pending events run first so the picture shows the settled state. Directory and copy errors land
// in ec and do not stop the test.
std::string saveScreenshot(QWidget* w, const std::string& name) {
    const char* env = std::getenv("TEV_TEST_ARTIFACTS");
    std::filesystem::path dir = std::filesystem::path(env && *env ? env : "/tmp/tev-test-artifacts") / "ui";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    std::filesystem::path file = dir / (name + ".png");
    processEvents();
    w->grab().save(QString::fromStdString(file.string()), "PNG");
    // If this variable is set, the picture is also copied there, replacing an earlier one of the
    // same name.
    if (const char* docs = std::getenv("TEV_DOCS_SCREENS"); docs && *docs) {
        std::filesystem::create_directories(docs, ec);
        std::filesystem::copy_file(file, std::filesystem::path(docs) / (name + ".png"),
                                   std::filesystem::copy_options::overwrite_existing, ec);
    }
    return file.string();
}

bool tapNamed(QWidget* root, const QString& objectName) { return tap(findWidget(root, objectName)); }

bool typeNamed(QWidget* root, const QString& objectName, const std::string& text) {
    auto* field = find<UITextField>(root, objectName);
    if (!field) return false;
    type(field, text);
    return true;
}

// A missing widget gives an empty string, the same as a widget with no text.
std::string textNamed(QWidget* root, const QString& objectName) {
    QWidget* w = findWidget(root, objectName);
    if (auto* l = qobject_cast<QLabel*>(w)) return withoutJoiners(l->text()).toStdString();
    if (auto* b = qobject_cast<QAbstractButton*>(w)) return b->text().toStdString();
    if (auto* e = qobject_cast<QLineEdit*>(w)) return e->text().toStdString();
    return {};
}

// Repeats the line breaking with the label's own font, width and wrap mode, to show where its text
// breaks.
std::vector<std::string> wrappedLines(const QLabel* label) {
    QString text = label->text();
    // QTextLayout does not break at a newline, but it does at a line separator.
    text.replace(QLatin1Char('\n'), QChar::LineSeparator);
    QTextLayout layout(text, label->font());
    QTextOption option;
    option.setWrapMode(label->wordWrap() ? QTextOption::WordWrap : QTextOption::NoWrap);
    layout.setTextOption(option);
    // The margin applies on both sides: contents 200 wide with a margin of 4 leave 192.
    const qreal width = label->contentsRect().width() - 2 * std::max(0, label->margin());
    std::vector<std::string> lines;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        QString part = withoutJoiners(text.mid(line.textStart(), line.textLength()));
        // The separator belongs to the line it ends, so it is removed; a blank line stays in the
        // result as an empty string.
        part.remove(QChar::LineSeparator);
        lines.push_back(part.trimmed().toStdString());
    }
    layout.endLayout();
    return lines;
}

// Checks once before any time passes, then after each step. A budget of 100 ms in steps of 30
// allows four steps, so the last one may pass the budget. The step must be above zero or the loop
// may never end.
bool waitUntil(const std::function<bool()>& condition, Duration budget, Duration step) {
    processEvents();
    if (condition()) return true;
    const bool virtualTime = dynamic_cast<clock::VirtualClock*>(&clock::source()) != nullptr;
    for (Duration waited{0}; waited < budget; waited += step) {
        if (virtualTime)
            advance(step);
        else
            processEvents();
        if (condition()) return true;
    }
    return false;
}

}  // namespace tev::ui::testkit
