#pragma once
// Test kit for screens: an offscreen application, finding widgets by object name or text,
// taps and typing as a finger would do them, alert buttons, virtual time, screenshots.
#include <QPoint>
#include <QString>
#include <QWidget>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ui/NSRunLoop.h"
#include "ui/UIAlertView.h"
#include "ui/UIApplication.h"
#include "ui/UIControls.h"

class QApplication;

class QLabel;

namespace tev::ui::testkit {

// The process's QApplication (made on first call, offscreen unless QT_QPA_PLATFORM says
// otherwise, 2x pixels for screenshots), with CJK fonts, animations off, opened addresses
// recorded and the main queue bound to the event loop.
QApplication* ensureApplication();

// Runs posted events, main-queue blocks and due run-loop timers until nothing is left
// (bounded, so a screen that re-posts forever cannot hang a test).
void processEvents();
// Moves the installed virtual clock forward by `d`, firing timers in time order and
// processing events after each; fails the call (returns false) without a virtual clock.
bool advance(Duration d);

// The first widget below `root` (or in any top-level window when root is null) with the
// object name, shown widgets preferred.
QWidget* findWidget(QWidget* root, const QString& objectName);
template <class T>
T* find(QWidget* root, const QString& objectName) {
    return qobject_cast<T*>(findWidget(root, objectName));
}
// A shown label, button or field whose text is `text`.
QWidget* findText(QWidget* root, const QString& text);

// A finger tap at the widget's centre, delivered to whatever is on top there (an overlay
// may take it). Returns true when the widget or one of its children received it.
bool tap(QWidget* w);
// A tap at a point of the window.
QWidget* tapAt(QWidget* window, QPoint pos);
// A drag from `from` to `to` (window coordinates), in a few moves.
void drag(QWidget* window, QPoint from, QPoint to);
// Types text into the field (making it first responder) as the keyboard would.
void type(UITextField* field, const std::string& text);

std::shared_ptr<UIAlertView> topAlert();
// Presses a button of the front alert by index or title; false when there is none.
bool pressAlertButton(int index);
bool pressAlertButton(const std::string& title);

// Saves w->grab() as <$TEV_TEST_ARTIFACTS>/ui/<name>.png; returns the path. With
// $TEV_DOCS_SCREENS set, a copy also goes there (the screenshots the README shows).
std::string saveScreenshot(QWidget* w, const std::string& name);

// The widget driver by outlet name (objectName) under `root`: tap it, type into it, read
// its text. False / empty when there is no such widget (or it is not a field).
bool tapNamed(QWidget* root, const QString& objectName);
bool typeNamed(QWidget* root, const QString& objectName, const std::string& text);
std::string textNamed(QWidget* root, const QString& objectName);
// The lines a word-wrapped label shows its text in at its present width (without the word
// joiners that keep a phrase whole).
std::vector<std::string> wrappedLines(const QLabel* label);
// Waits on virtual time: processes events and advances the clock in `step`s until the
// condition holds or `budget` of virtual time has passed. Without a virtual clock it only
// processes events. True when the condition held.
bool waitUntil(const std::function<bool()>& condition, Duration budget = std::chrono::seconds(120),
               Duration step = std::chrono::milliseconds(100));

}  // namespace tev::ui::testkit
