/*
 * One object answers the table's and the alert's callbacks, so the row count, titles and row
 * actions declared here must agree with one another.
 */
#pragma once
// The account page: the saved user name, the way to the password change, and sign-out
// after a question box.
#include "ui/UIKit.h"
#include "views/IoTAlertView.h"
#include "views/IoTPageParts.h"

class IoTAccountManager : public tev::ui::UIViewController,
                          public tev::ui::UITableViewDataSource,
                          public tev::ui::UITableViewDelegate,
                          public IoTAlertViewDelegate {
public:
    // Titles in row order; their number must match the two rows reported below.
    static const std::vector<std::string>& subItems();
    void loadView() override;
    void viewDidLoad() override;
    int numberOfRowsInSection(tev::ui::UITableView&, int) override { return 2; }
    double heightForRowAtIndexPath(tev::ui::UITableView&, const tev::ui::NSIndexPath&) override { return 60; }
    tev::ui::UITableViewCell* cellForRowAtIndexPath(tev::ui::UITableView&, const tev::ui::NSIndexPath&) override;
    // The user name row is display only and refuses the highlight.
    bool shouldHighlightRowAtIndexPath(tev::ui::UITableView&, const tev::ui::NSIndexPath& p) override { return p.row == 1; }
    void didSelectRowAtIndexPath(tev::ui::UITableView&, const tev::ui::NSIndexPath&) override;
    void onLogout();
    void onBack();
    void IoTAlertViewDidDismissButton(IoTAlertView& alert, bool withButton) override;
    // Null until loadView, then a child of the page's root widget, which deletes it.
    tev::ui::UITableView* tableView = nullptr;
};
