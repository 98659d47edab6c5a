#pragma once
// The fault list: the fault records with their time, and a button to call customer service.
// The advanced features page embeds it (without title and back button).
#include <chrono>
#include <string>
#include <vector>

#include "control/IoTRecord.h"
#include "ui/UIKit.h"

class IoTFaultListCell : public tev::ui::UITableViewCell {
    Q_OBJECT
public:
    IoTFaultListCell();
    tev::ui::UILabel* dateLabel = nullptr;
    tev::ui::UILabel* faultNameLabel = nullptr;

protected:
    void layoutCell() override;
};

class IoTFaultList : public tev::ui::UIViewController,
                     public tev::ui::UITableViewDataSource,
                     public tev::ui::UITableViewDelegate {
public:
    void loadView() override;
    void viewDidLoad() override;
    int numberOfRowsInSection(tev::ui::UITableView&, int) override;
    tev::ui::UITableViewCell* cellForRowAtIndexPath(tev::ui::UITableView&, const tev::ui::NSIndexPath&) override;
    double heightForRowAtIndexPath(tev::ui::UITableView&, const tev::ui::NSIndexPath&) override { return 140; }
    void didSelectRowAtIndexPath(tev::ui::UITableView&, const tev::ui::NSIndexPath&) override;
    void onContactService();
    void onBack();

    tev::ui::UITableView* tableView = nullptr;
    std::vector<IoTFaultRecord> items;

private:
    void layoutViews();
};

// "yyyy年MM月dd日   HH:mm" in the machine's time zone.
std::string IoTFaultDateText(std::chrono::system_clock::time_point t);
