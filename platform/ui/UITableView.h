#pragma once
// Table view: sections with headers, rows of cells asked from the data source, cells
// reused by identifier across reloads, selection reported to the delegate. Cells of the
// default and subtitle styles have an image, a text, a detail text and an accessory.
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <QWidget>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ui/NSRunLoop.h"
#include "ui/UIControls.h"

namespace tev::ui {

class UITableView;

enum class UITableViewCellStyle { Default, Subtitle, Value1 };
enum class UITableViewCellAccessoryType { None, DisclosureIndicator, Checkmark };

class UITableViewCell : public QWidget {
    Q_OBJECT
public:
    UITableViewCell(UITableViewCellStyle style, const std::string& reuseIdentifier, QWidget* parent = nullptr);
    const std::string& reuseIdentifier() const { return reuseIdentifier_; }
    UITableViewCellStyle style() const { return style_; }
    UILabel* textLabel() const { return textLabel_; }
    UILabel* detailTextLabel() const { return detailTextLabel_; }
    UIImageView* imageView() const { return imageView_; }
    // Custom cells put their subviews here.
    QWidget* contentView() const { return contentView_; }
    // The cell owns its accessory view.
    void setAccessoryView(QWidget* v);
    QWidget* accessoryView() const { return accessoryView_; }
    void setAccessoryType(UITableViewCellAccessoryType t);
    UITableViewCellAccessoryType accessoryType() const { return accessoryType_; }
    void setSelectionStyleNone(bool none) { noSelection_ = none; }
    void setHighlighted(bool h);
    bool isHighlighted() const { return highlighted_; }
    // Called before the cell is handed out again by dequeue.
    virtual void prepareForReuse() {}

protected:
    void resizeEvent(QResizeEvent*) override;
    void paintEvent(QPaintEvent*) override;
    void mousePressEvent(QMouseEvent*) override;
    void mouseReleaseEvent(QMouseEvent*) override;
    virtual void layoutCell();

private:
    UITableViewCellStyle style_;
    std::string reuseIdentifier_;
    QWidget* contentView_;
    UILabel* textLabel_;
    UILabel* detailTextLabel_;
    UIImageView* imageView_;
    QPointer<QWidget> accessoryView_;
    UITableViewCellAccessoryType accessoryType_ = UITableViewCellAccessoryType::None;
    bool highlighted_ = false;
    bool noSelection_ = false;
    QPoint pressPos_;
};

class UITableViewDataSource {
public:
    virtual ~UITableViewDataSource() = default;
    virtual int numberOfSectionsInTableView(UITableView&) { return 1; }
    virtual int numberOfRowsInSection(UITableView&, int section) = 0;
    // Return a cell from dequeueReusableCell or a new one; the table takes ownership.
    virtual UITableViewCell* cellForRowAtIndexPath(UITableView&, const NSIndexPath&) = 0;
    virtual std::optional<std::string> titleForHeaderInSection(UITableView&, int /*section*/) { return std::nullopt; }
};

class UITableViewDelegate {
public:
    virtual ~UITableViewDelegate() = default;
    // A negative answer means "the table's rowHeight".
    virtual double heightForRowAtIndexPath(UITableView&, const NSIndexPath&) { return -1; }
    virtual double heightForHeaderInSection(UITableView&, int /*section*/) { return -1; }
    virtual bool shouldHighlightRowAtIndexPath(UITableView&, const NSIndexPath&) { return true; }
    virtual void didSelectRowAtIndexPath(UITableView&, const NSIndexPath&) {}
};

class UITableView : public QScrollArea {
    Q_OBJECT
public:
    enum class Style { Plain, Grouped };
    explicit UITableView(QWidget* parent = nullptr, Style style = Style::Plain);
    ~UITableView() override;

    void setDataSource(std::weak_ptr<UITableViewDataSource> d) { dataSource_ = std::move(d); }
    void setDelegate(std::weak_ptr<UITableViewDelegate> d) { delegate_ = std::move(d); }
    void setRowHeight(double h) { rowHeight_ = h; }
    double rowHeight() const { return rowHeight_; }

    // Asks the data source again for everything; cells go back to the reuse pool first.
    void reloadData();
    // Re-asks the listed rows only.
    void reloadRowsAtIndexPaths(const std::vector<NSIndexPath>& paths);
    UITableViewCell* dequeueReusableCell(const std::string& identifier);
    // The cell shown for the row now, or nullptr.
    UITableViewCell* cellForRowAtIndexPath(const NSIndexPath& path) const;
    int numberOfSections() const { return static_cast<int>(sections_.size()); }
    int numberOfRowsInSection(int section) const;
    std::optional<NSIndexPath> indexPathForSelectedRow() const { return selected_; }
    void selectRowAtIndexPath(const NSIndexPath& path);
    void deselectRowAtIndexPath(const NSIndexPath& path, bool animated);
    // What a tap on the row does: highlight (when allowed) and tell the delegate.
    void tapRow(const NSIndexPath& path);
    void tapCell(UITableViewCell* cell);
    // The header label of a section (objectName "sectionHeader<n>"), or nullptr.
    QWidget* headerViewForSection(int section) const;
    void setTableHeaderView(QWidget* v);
    void setSeparatorColor(const QColor& c);
    // Extra space above the rows (the pull-to-refresh header uses it while loading).
    void setContentInsetTop(int top);
    int contentInsetTop() const { return insetTop_; }
    QWidget* contentWidget() const { return content_; }
    // The phone's scroll indicator: a thin bar over the rows' right edge, shown while the
    // user scrolls content longer than the view, that takes no width from the rows.
    QScrollBar* scrollIndicator() const { return indicator_; }

protected:
    void resizeEvent(QResizeEvent*) override;

private:
    struct Row {
        QPointer<UITableViewCell> cell;
        double height = 44;
    };
    struct Section {
        QPointer<QWidget> header;
        double headerHeight = 0;
        std::vector<Row> rows;
    };
    void layoutContent();
    void placeIndicator();
    void syncIndicator();
    void flashIndicator();
    UITableViewCell* adoptCell(UITableViewCell* cell);
    std::weak_ptr<UITableViewDataSource> dataSource_;
    std::weak_ptr<UITableViewDelegate> delegate_;
    Style style_;
    double rowHeight_ = 44;
    QWidget* content_;
    QPointer<QWidget> tableHeader_;
    std::vector<Section> sections_;
    std::map<std::string, std::vector<QPointer<UITableViewCell>>> pool_;
    std::optional<NSIndexPath> selected_;
    QColor separator_;
    int insetTop_ = 0;
    QScrollBar* indicator_;
    std::shared_ptr<NSTimer> indicatorFade_;
};

}  // namespace tev::ui
