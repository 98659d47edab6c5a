#pragma once
// Shared fixture of the UI tests: the offscreen application, a virtual clock, windows made
// for the test, and screens that record their appearance calls.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "clock/clock.h"
#include "ui/UIKit.h"
#include "ui/UITestKit.h"

namespace tev::ui::test {

using Log = std::shared_ptr<std::vector<std::string>>;

// A screen that writes "<name>.<call>" for each lifecycle call into the log.
class RecordingScreen : public UIViewController {
public:
    RecordingScreen(std::string name, Log log) : name_(std::move(name)), log_(std::move(log)) { setTitle(name_); }
    void viewDidLoad() override { note("viewDidLoad"); }
    void viewWillAppear(bool) override { note("viewWillAppear"); }
    void viewDidAppear(bool) override { note("viewDidAppear"); }
    void viewWillDisappear(bool) override { note("viewWillDisappear"); }
    void viewDidDisappear(bool) override { note("viewDidDisappear"); }
    const std::string& name() const { return name_; }

protected:
    void note(const char* what) { log_->push_back(name_ + "." + what); }
    std::string name_;
    Log log_;
};

class UITest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // A key window of the logical screen showing `root`, with its appearance calls done.
    UIWindow* showInWindow(std::shared_ptr<UIViewController> root);
    static void settle() { testkit::processEvents(); }
    Log log_ = std::make_shared<std::vector<std::string>>();
    std::unique_ptr<clock::ScopedVirtualClock> clock_;
    std::vector<std::unique_ptr<UIWindow>> windows_;
};

// Writes small PNG images (made with QPainter) into `dir`, returns their paths.
void writeTestImage(const std::string& path, int w, int h, const QColor& color, const QString& mark = {});

}  // namespace tev::ui::test
