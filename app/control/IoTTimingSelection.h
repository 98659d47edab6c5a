#pragma once
// The hour picker of the purifier timers: a title, one wheel of whole hours with "关闭" as
// the last row, confirm and cancel. It covers the key window while shown and keeps itself
// alive then; it answers a row index, never hours or minutes.
#include <cstdint>
#include <memory>
#include <string>

#include "ui/UIKit.h"

class IoTTimingSelection;

class IoTTimingSelectionDelegate {
public:
    virtual ~IoTTimingSelectionDelegate() = default;
    virtual void IoTTimingSelectionDidConfirm(IoTTimingSelection& popup, std::int64_t value) { (void)popup, (void)value; }
};

class IoTTimingSelection : public tev::ui::UIViewController,
                           public tev::ui::UIPickerViewDataSource,
                           public tev::ui::UIPickerViewDelegate {
public:
    static std::shared_ptr<IoTTimingSelection> initWithTitle(const std::string& title,
                                                             std::weak_ptr<IoTTimingSelectionDelegate> delegate,
                                                             std::int64_t currentValue);

    void show(bool animated);
    void hide(bool animated);
    bool isShown() const { return showingCtrl_ != nullptr; }
    void onConfirm();
    void onCancel();

    // Rows: 25 (1 to 24 hours, then "关闭"), or 10 for a VX-1105 power-off picker.
    int rowCount() const { return (!isStart && is1105) ? 10 : 25; }
    std::string rowTitle(int row) const;

    int numberOfRowsInComponent(tev::ui::UIPickerView&, int) override { return rowCount(); }
    std::string titleForRow(tev::ui::UIPickerView&, int row, int) override { return rowTitle(row); }
    void didSelectRow(tev::ui::UIPickerView&, int row, int) override { selectedIndex = row; }

    void loadView() override;
    void viewDidLoad() override;

    std::string title;
    std::weak_ptr<IoTTimingSelectionDelegate> delegate;
    std::int64_t selectedIndex = 0;
    bool isStart = false;
    bool is1105 = false;

    tev::ui::UILabel* textTitle = nullptr;
    tev::ui::UIPickerView* picker = nullptr;

private:
    std::shared_ptr<IoTTimingSelection> showingCtrl_;
};

// The popup's row for a countdown in minutes: the smallest whole number of hours that
// covers it, minus one (0 minutes give `offRow`).
std::int64_t IoTTimingRowForMinutes(std::int64_t minutes, std::int64_t offRow);
// Hours shown for a countdown: 1 up to 60 minutes, else the hours that cover it.
std::int64_t IoTTimingHoursForMinutes(std::int64_t minutes);
