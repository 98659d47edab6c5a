#pragma once
// The static pages: help (the maker's web site in a web view), about (version and two
// links), and the unused help menu, help detail and monitoring-statistics pages.
#include "ui/UIKit.h"

class IoTHelpWeb : public tev::ui::UIViewController {
public:
    void loadView() override;
    void viewDidLoad() override;
    void onBack();
    tev::ui::UIWebView* webView = nullptr;
};

class IoTHelp : public tev::ui::UIViewController, public tev::ui::UITableViewDataSource, public tev::ui::UITableViewDelegate {
public:
    static const std::vector<std::string>& subItems();
    void loadView() override;
    void viewDidLoad() override;
    int numberOfRowsInSection(tev::ui::UITableView&, int) override { return 2; }
    double heightForRowAtIndexPath(tev::ui::UITableView&, const tev::ui::NSIndexPath&) override { return 60; }
    tev::ui::UITableViewCell* cellForRowAtIndexPath(tev::ui::UITableView&, const tev::ui::NSIndexPath&) override;
    void didSelectRowAtIndexPath(tev::ui::UITableView&, const tev::ui::NSIndexPath&) override;
    void onBack();
    tev::ui::UITableView* tableView = nullptr;
};

class IoTHelpDetail : public tev::ui::UIViewController {
public:
    void loadView() override;
    void viewDidLoad() override;
    void onBack();
};

class IoTMonitoringStatistics : public tev::ui::UIViewController {
public:
    void viewDidLoad() override;
    // Pops only when the page is the top of its stack.
    void onBack();
};
