/*
 * Builds a scrolling list from real widgets: reloadData asks the data source for sections,
 * headings, heights and cells, and layoutContent stacks them by absolute position on one content
 * widget inside the scroll area. Rows outside the view have cells too, so the pool serves reloads,
 * not scrolling. Cells lay out and paint themselves, and read the separator colour from a property
 * on their parent. A mouse release on a cell climbs to the table, which looks up the row and goes
 * through tapRow to the delegate. Data source and delegate are held weakly and locked at each use.
 */
#include "ui/UITableView.h"

#include "ui/UIFont.h"

#include <QFontMetricsF>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <algorithm>
#include <cmath>

namespace tev::ui {

// ---- cell ----

UITableViewCell::UITableViewCell(UITableViewCellStyle style, const std::string& reuseIdentifier, QWidget* parent)
    : QWidget(parent), style_(style), reuseIdentifier_(reuseIdentifier) {
    setObjectName("tableViewCell");
    setBackgroundColor(this, UIColor::whiteColor());
    contentView_ = new QWidget(this);
    contentView_->setObjectName("contentView");
    imageView_ = new UIImageView(contentView_);
    imageView_->setObjectName("imageView");
    imageView_->setContentMode(UIViewContentMode::ScaleAspectFit);
    textLabel_ = new UILabel(contentView_);
    textLabel_->setObjectName("textLabel");
    textLabel_->setFontSize(style == UITableViewCellStyle::Subtitle ? 18 : 17);
    detailTextLabel_ = new UILabel(contentView_);
    detailTextLabel_->setObjectName("detailTextLabel");
    detailTextLabel_->setFontSize(style == UITableViewCellStyle::Subtitle ? 12 : 17);
    detailTextLabel_->setTextColor(style == UITableViewCellStyle::Value1 ? UIColor::grayColor() : UIColor::blackColor());
    detailTextLabel_->setVisible(style != UITableViewCellStyle::Default);
    // A plain QWidget subclass does not paint a style sheet background unless this attribute is
    // set.
    setAttribute(Qt::WA_StyledBackground);
}

// Null removes the accessory. The old view goes through deleteLater, so it may be replaced from
// inside its own event handler; passing the current view again keeps it. Size the view before the
// call, since layoutCell keeps the size it finds.
void UITableViewCell::setAccessoryView(QWidget* v) {
    if (accessoryView_ && accessoryView_ != v) accessoryView_->deleteLater();
    accessoryView_ = v;
    if (v) {
        // setParent hides a widget, hence the show that follows.
        v->setParent(this);
        v->show();
    }
    layoutCell();
}

void UITableViewCell::setAccessoryType(UITableViewCellAccessoryType t) {
    accessoryType_ = t;
    layoutCell();
    update();
}

// A cell with selection style none refuses the highlight, but false clears it on every cell.
void UITableViewCell::setHighlighted(bool h) {
    highlighted_ = h && !noSelection_;
    update();
}

void UITableViewCell::resizeEvent(QResizeEvent*) { layoutCell(); }

// Works inwards from both edges: the accessory fixes the right limit, the image fixes where text
// starts, and the labels share what is left. With no image and no accessory a cell 320 wide starts
// text at 15 and gives it 320 - 15 - 8 = 297.
void UITableViewCell::layoutCell() {
    const int w = width(), h = height();
    int right = w;
    if (accessoryView_) {
        QRect g = accessoryView_->geometry();
        // An accessory view keeps its own frame's size and sits at the right, centred, 15
        // points in as on the phone: icons placed just beyond it (the device list's) stay seen.
        accessoryView_->move(w - g.width() - 15, (h - g.height()) / 2);
        right = accessoryView_->x();
        // A right-aligned text shows nothing left of its text: the title may use that room.
        if (auto* l = qobject_cast<UILabel*>(accessoryView_.data());
            l && !l->wordWrap() && !l->text().isEmpty() && (l->alignment() & Qt::AlignRight)) {
            const int text = static_cast<int>(std::ceil(QFontMetricsF(l->font()).horizontalAdvance(l->text())));
            // QRect::right() is the last pixel inside, so the + 1 gives the edge. A label 100 wide
            // holding 40 of text in a 320 cell sits at x = 205, and the limit moves from 205 to
            // 265.
            right += std::max(0, l->contentsRect().right() + 1 - text);
        }
    } else if (accessoryType_ != UITableViewCellAccessoryType::None) {
        // paintEvent draws the check mark from 28 in and the arrow from 22 in, so content that
        // ends 33 in stays clear of both.
        right = w - 33;
    }
    contentView_->setGeometry(0, 0, right, h);
    int x = 15;
    if (!imageView_->image().isNull()) {
        QSizeF s = imageView_->image().size();
        // The picture is only ever shrunk, to the row height less 8, and keeps its proportions. In
        // a 44 row a 60 by 80 image becomes 27 by 36 and the text starts at 15 + 27 + 15 = 57. The
        // lower bound of 1 and the test on the next line keep a zero height from dividing.
        double side = std::min<double>(h - 8, std::max(s.height(), 1.0));
        double iw = s.height() > 0 ? s.width() * side / s.height() : side;
        imageView_->setGeometry(QRectF(15, (h - side) / 2, iw, side).toRect());
        imageView_->show();
        x = static_cast<int>(15 + iw + 15);
    } else {
        imageView_->hide();
    }
    // In a very narrow cell the width stops at zero instead of going negative.
    const int tw = std::max(0, right - x - 8);
    if (style_ == UITableViewCellStyle::Subtitle && !detailTextLabel_->text().isEmpty()) {
        int th = textLabel_->sizeHint().height(), dh = detailTextLabel_->sizeHint().height();
        // Centres the two lines as one block with a gap of 2. For h = 44, th = 22 and dh = 15 the
        // title starts at 2 and the detail at 26. An empty detail text skips this branch, so the
        // title is centred alone over the full height.
        int top = (h - th - dh - 2) / 2;
        textLabel_->setGeometry(x, top, tw, th);
        detailTextLabel_->setGeometry(x, top + th + 2, tw, dh);
    } else if (style_ == UITableViewCellStyle::Value1) {
        // Both labels get the same rectangle and the detail is aligned right, so neither text has
        // to be measured.
        textLabel_->setGeometry(x, 0, tw, h);
        detailTextLabel_->setTextAlignment(NSTextAlignment::Right);
        detailTextLabel_->setGeometry(x, 0, tw, h);
    } else {
        textLabel_->setGeometry(x, 0, tw, h);
    }
}

// Everything here is painted on the cell itself, beneath its child widgets, so the highlight lies
// behind the texts and the image.
void UITableViewCell::paintEvent(QPaintEvent* e) {
    QWidget::paintEvent(e);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (highlighted_) p.fillRect(rect(), QColor(217, 217, 217));
    const int w = width(), h = height();
    // The colour is read from the parent at each paint, so one change on the table's content
    // widget reaches all its cells. Without the property the default colour applies, and a fully
    // transparent colour means no line.
    QVariant sep = parentWidget() ? parentWidget()->property("tevSeparatorColor") : QVariant();
    QColor sepColor = sep.isValid() ? sep.value<QColor>() : UIColor::separatorColor();
    if (sepColor.alpha() > 0) p.fillRect(QRect(15, h - 1, w - 15, 1), sepColor);
    // UIKit does not clip a view to its superview: an icon placed beyond the accessory
    // view's edge (the device list's status icons) is still seen, so the cell draws it.
    if (accessoryView_ && accessoryView_->isVisible()) {
        const QRect bounds = accessoryView_->rect();
        for (UIImageView* iv : accessoryView_->findChildren<UIImageView*>()) {
            if (iv->isHidden() || iv->image().isNull()) continue;
            const QRect inAccessory(iv->mapTo(accessoryView_, QPoint(0, 0)), iv->size());
            // An icon wholly inside the accessory is painted by Qt as usual. One that sticks out,
            // even partly, would be cut at the edge, so the cell paints it whole.
            if (bounds.contains(inAccessory)) continue;
            iv->image().draw(p, QRectF(QRect(iv->mapTo(this, QPoint(0, 0)), iv->size())));
        }
    }
    if (accessoryType_ == UITableViewCellAccessoryType::DisclosureIndicator && !accessoryView_) {
        p.setPen(QPen(QColor(199, 199, 204), 2));
        // For a 320 by 44 cell the arrow runs through (298, 16), (304, 22) and (298, 28).
        p.drawPolyline(QPolygonF({QPointF(w - 22, h / 2.0 - 6), QPointF(w - 16, h / 2.0), QPointF(w - 22, h / 2.0 + 6)}));
    } else if (accessoryType_ == UITableViewCellAccessoryType::Checkmark && !accessoryView_) {
        p.setPen(QPen(UIColor::systemBlueColor(), 2));
        p.drawPolyline(QPolygonF({QPointF(w - 28, h / 2.0), QPointF(w - 23, h / 2.0 + 5), QPointF(w - 14, h / 2.0 - 6)}));
    }
}

// ---- table ----

UITableView::UITableView(QWidget* parent, Style style) : QScrollArea(parent), style_(style) {
    setObjectName("tableView");
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // A desktop scroll bar would take its width from every row; the indicator floats instead.
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    indicator_ = new QScrollBar(Qt::Vertical, this);
    indicator_->setObjectName("scrollIndicator");
    // Thin and see-through, at the very edge: the accessories, 15 points in, stay clear of it.
    indicator_->setStyleSheet(
        "QScrollBar:vertical { background: transparent; width: 3px; margin: 0; }"
        "QScrollBar::handle:vertical { background: rgba(0, 0, 0, 90); border-radius: 1px; min-height: 20px; }"
        "QScrollBar::add-line, QScrollBar::sub-line { height: 0; border: none; background: none; }"
        "QScrollBar::add-page, QScrollBar::sub-page { background: none; }");
    indicator_->hide();
    QScrollBar* bar = verticalScrollBar();
    // The indicator is the context object, so these two connections end with it. When the content
    // shrinks to fit, the indicator goes at once instead of waiting for the timer.
    connect(bar, &QScrollBar::rangeChanged, indicator_, [this](int min, int max) {
        if (max <= min) indicator_->hide();
        else if (indicator_->isVisible()) syncIndicator();
    });
    // A hidden indicator need not follow the list, because flashIndicator copies the position
    // before showing it.
    connect(bar, &QScrollBar::valueChanged, indicator_, [this](int v) {
        if (indicator_->isVisible()) indicator_->setValue(v);
    });
    // Only the user's scrolling (wheel, keys) shows it, not a list that loads or changes.
    connect(bar, &QScrollBar::actionTriggered, this, [this](int) { flashIndicator(); });
    // A drag on the indicator scrolls the list: the list takes the handle's position first,
    // since showing the indicator reads its position back from the list.
    connect(indicator_, &QScrollBar::sliderMoved, this, [this](int position) {
        verticalScrollBar()->setValue(position);
        flashIndicator();
    });
    // This closes a loop with the valueChanged connection above. It settles because setValue emits
    // nothing when the value is unchanged.
    connect(indicator_, &QScrollBar::valueChanged, bar, &QScrollBar::setValue);
    content_ = new QWidget;
    content_->setObjectName("tableContent");
    setBackgroundColor(content_, style == Style::Grouped ? UIColor::groupTableViewBackgroundColor() : UIColor::whiteColor());
    setWidget(content_);
    // The content's size must come from layoutContent alone; a resizable widget would be fitted to
    // the viewport by the scroll area.
    setWidgetResizable(false);
    separator_ = UIColor::separatorColor();
}

// Cancels the pending hide, which would otherwise outlive the table.
UITableView::~UITableView() {
    if (indicatorFade_) indicatorFade_->invalidate();
}

// Takes the most recently pooled cell first and skips entries whose widget has been destroyed. The
// cell leaves the pool still hidden, and adoptCell shows it once the data source returns it. Null
// tells the data source to create a new cell.
UITableViewCell* UITableView::dequeueReusableCell(const std::string& identifier) {
    auto it = pool_.find(identifier);
    if (it == pool_.end()) return nullptr;
    auto& v = it->second;
    while (!v.empty()) {
        QPointer<UITableViewCell> c = v.back();
        v.pop_back();
        if (c) {
            c->setHighlighted(false);
            c->prepareForReuse();
            return c;
        }
    }
    return nullptr;
}

// A null answer from the data source becomes a blank cell, so an asked row always has one. The
// show undoes the hiding done by pooling or by setParent.
UITableViewCell* UITableView::adoptCell(UITableViewCell* cell) {
    if (!cell) cell = new UITableViewCell(UITableViewCellStyle::Default, "", content_);
    if (cell->parentWidget() != content_) cell->setParent(content_);
    cell->show();
    return cell;
}

// An unknown section counts as empty, so callers can test a row index without a separate check.
int UITableView::numberOfRowsInSection(int section) const {
    if (section < 0 || section >= numberOfSections()) return 0;
    return static_cast<int>(sections_[static_cast<size_t>(section)].rows.size());
}

// The old cells are pooled before the first question, so that cellForRowAtIndexPath can dequeue
// them. Selection is dropped, because an index may now mean another row. If the data source is
// gone the table ends up empty.
void UITableView::reloadData() {
    for (auto& s : sections_) {
        for (auto& r : s.rows)
            if (r.cell) {
                r.cell->hide();
                pool_[r.cell->reuseIdentifier()].push_back(r.cell);
            }
        // Headings are not pooled; new labels are made on each reload.
        if (s.header) s.header->deleteLater();
    }
    sections_.clear();
    selected_.reset();
    auto ds = dataSource_.lock();
    auto dg = delegate_.lock();
    if (ds) {
        int n = std::max(0, ds->numberOfSectionsInTableView(*this));
        // Sized in full before the loop, so the references sec and row stay valid across the
        // callbacks. A callback must therefore not reload the table itself.
        sections_.resize(static_cast<size_t>(n));
        for (int s = 0; s < n; ++s) {
            Section& sec = sections_[static_cast<size_t>(s)];
            if (auto title = ds->titleForHeaderInSection(*this, s)) {
                auto* l = new UILabel(content_);
                l->setObjectName(QString("sectionHeader%1").arg(s));
                l->setText(style_ == Style::Grouped ? *title : "  " + *title);
                l->setFontSize(style_ == Style::Grouped ? 13 : 15, style_ != Style::Grouped);
                l->setTextColor(style_ == Style::Grouped ? UIColor::grayColor() : UIColor::blackColor());
                setBackgroundColor(l, style_ == Style::Grouped ? UIColor::clearColor() : QColor(247, 247, 247));
                // The heading takes no mouse events, so a press on it goes to what lies beneath.
                l->setAttribute(Qt::WA_TransparentForMouseEvents);
                l->show();
                sec.header = l;
                sec.headerHeight = style_ == Style::Grouped ? 38 : 23;
            }
            if (dg) {
                // Zero is a real answer and collapses the heading; only a negative one keeps the
                // default. A section without a title may still be given a height, which leaves a
                // gap above its rows.
                double hh = dg->heightForHeaderInSection(*this, s);
                if (hh >= 0) sec.headerHeight = hh;
            }
            int rows = std::max(0, ds->numberOfRowsInSection(*this, s));
            sec.rows.resize(static_cast<size_t>(rows));
            for (int r = 0; r < rows; ++r) {
                NSIndexPath ip{s, r};
                Row& row = sec.rows[static_cast<size_t>(r)];
                row.height = rowHeight_;
                if (dg) {
                    double h = dg->heightForRowAtIndexPath(*this, ip);
                    if (h >= 0) row.height = h;
                }
                row.cell = adoptCell(ds->cellForRowAtIndexPath(*this, ip));
            }
        }
    }
    // Cells nobody took back stay pooled (hidden) for the next reload.
    layoutContent();
}

// Paths out of range are skipped. Each old cell is pooled just before its row is asked again, so a
// request for the same identifier gets that very cell back. Heights and headings are not asked
// again: a row that changes height needs reloadData.
void UITableView::reloadRowsAtIndexPaths(const std::vector<NSIndexPath>& paths) {
    auto ds = dataSource_.lock();
    if (!ds) return;
    for (const auto& ip : paths) {
        if (ip.section < 0 || ip.section >= numberOfSections() || ip.row < 0 || ip.row >= numberOfRowsInSection(ip.section))
            continue;
        Row& row = sections_[static_cast<size_t>(ip.section)].rows[static_cast<size_t>(ip.row)];
        if (row.cell) {
            row.cell->hide();
            pool_[row.cell->reuseIdentifier()].push_back(row.cell);
        }
        row.cell = adoptCell(ds->cellForRowAtIndexPath(*this, ip));
    }
    layoutContent();
}

// The property on content_ is what each cell's paintEvent looks up on its parent.
void UITableView::setSeparatorColor(const QColor& c) {
    separator_ = c;
    content_->setProperty("tevSeparatorColor", c);
    content_->update();
}

// The view keeps its own height and is stretched to the table's width, so give it a height first.
// Null removes it.
void UITableView::setTableHeaderView(QWidget* v) {
    if (tableHeader_ && tableHeader_ != v) tableHeader_->deleteLater();
    tableHeader_ = v;
    if (v) {
        v->setParent(content_);
        v->show();
    }
    layoutContent();
}

void UITableView::setContentInsetTop(int top) {
    insetTop_ = top;
    layoutContent();
}

// Walks from top to bottom with a running y. A heading of 38 and two rows of 44, with no inset,
// put the rows at 38 and 82 and end at 126.
void UITableView::layoutContent() {
    const int w = viewport()->width();
    int y = insetTop_;
    if (tableHeader_) {
        tableHeader_->setGeometry(0, y, w, tableHeader_->height());
        y += tableHeader_->height();
    }
    for (auto& s : sections_) {
        if (s.header) {
            s.header->setGeometry(0, y, w, static_cast<int>(s.headerHeight));
            s.header->raise();
        }
        y += static_cast<int>(s.headerHeight);
        for (auto& r : s.rows) {
            // Rows are rounded to the nearest pixel, so 43.5 becomes 44, and y grows by the
            // rounded height, which leaves no gaps or overlaps between rows.
            int h = static_cast<int>(r.height + 0.5);
            if (r.cell) {
                r.cell->setGeometry(0, y, w, h);
                r.cell->show();
            }
            y += h;
        }
    }
    // A short list still fills the viewport, so its background reaches the bottom and nothing
    // scrolls.
    content_->resize(w, std::max(y, viewport()->height()));
}

void UITableView::resizeEvent(QResizeEvent* e) {
    // The base class goes first, so the layout reads the viewport's new size.
    QScrollArea::resizeEvent(e);
    layoutContent();
    placeIndicator();
}

void UITableView::placeIndicator() {
    const QRect vp = viewport()->geometry();
    // With a viewport 320 wide starting at 0, right() is 319 and the bar covers 316 to 318.
    indicator_->setGeometry(vp.right() - 3, vp.top() + 2, 3, std::max(0, vp.height() - 4));
}

// The real bar's range and page, read when shown: its handle is as long, against its track,
// as the view against the content.
void UITableView::syncIndicator() {
    const QScrollBar* bar = verticalScrollBar();
    // Without the blocker, a smaller range would clamp the indicator's old value and send that
    // position back to the list, which would jump.
    const QSignalBlocker quiet(indicator_);
    indicator_->setRange(bar->minimum(), bar->maximum());
    indicator_->setPageStep(bar->pageStep());
    indicator_->setValue(bar->value());
}

// Shows the indicator while there is somewhere to scroll, and hides it a moment after the
// last movement unless the pointer holds it (a desktop user drags it).
void UITableView::flashIndicator() {
    if (verticalScrollBar()->maximum() <= verticalScrollBar()->minimum()) return;
    syncIndicator();
    placeIndicator();
    indicator_->raise();
    indicator_->show();
    // Each movement restarts the countdown: scrolling at 0 and at 1 second hides the bar at 2.5
    // seconds.
    if (indicatorFade_) indicatorFade_->invalidate();
    QPointer<UITableView> self(this);
    indicatorFade_ = performAfter(std::chrono::milliseconds(1500), [self] {
        if (!self) return;
        // While the pointer holds the bar, this arms another full delay instead of hiding it.
        if (self->indicator_->underMouse() || self->indicator_->isSliderDown()) return self->flashIndicator();
        self->indicator_->hide();
    });
}

UITableViewCell* UITableView::cellForRowAtIndexPath(const NSIndexPath& ip) const {
    if (ip.section < 0 || ip.section >= numberOfSections() || ip.row < 0 || ip.row >= numberOfRowsInSection(ip.section))
        return nullptr;
    return sections_[static_cast<size_t>(ip.section)].rows[static_cast<size_t>(ip.row)].cell;
}

QWidget* UITableView::headerViewForSection(int section) const {
    if (section < 0 || section >= numberOfSections()) return nullptr;
    return sections_[static_cast<size_t>(section)].header;
}

// At most one row is selected. The old one is cleared first, so a path out of range leaves nothing
// selected.
void UITableView::selectRowAtIndexPath(const NSIndexPath& ip) {
    if (selected_) deselectRowAtIndexPath(*selected_, false);
    if (auto* c = cellForRowAtIndexPath(ip)) {
        c->setHighlighted(true);
        selected_ = ip;
    }
}

// Clears the highlight of any row, but forgets the selection only if it is this one. The animated
// flag has no effect.
void UITableView::deselectRowAtIndexPath(const NSIndexPath& ip, bool) {
    if (auto* c = cellForRowAtIndexPath(ip)) c->setHighlighted(false);
    if (selected_ && *selected_ == ip) selected_.reset();
}

// A refusal from the delegate stops both the highlight and the report; with no delegate the row is
// still selected. The delegate is told last, so its handler already sees the new selection and may
// deselect or reload.
void UITableView::tapRow(const NSIndexPath& ip) {
    if (!cellForRowAtIndexPath(ip)) return;
    auto dg = delegate_.lock();
    if (dg && !dg->shouldHighlightRowAtIndexPath(*this, ip)) return;
    selectRowAtIndexPath(ip);
    if (dg) dg->didSelectRowAtIndexPath(*this, ip);
}

// Cells do not store their index, which a reload would make stale, so the row is found by
// comparing pointers. A cell in no row does nothing.
void UITableView::tapCell(UITableViewCell* cell) {
    for (int s = 0; s < numberOfSections(); ++s)
        for (int r = 0; r < numberOfRowsInSection(s); ++r)
            if (cellForRowAtIndexPath({s, r}) == cell) return tapRow({s, r});
}

void UITableViewCell::mousePressEvent(QMouseEvent* e) {
    // Global coordinates measure the pointer's own travel, even if the list moves under it in
    // between.
    pressPos_ = e->globalPosition().toPoint();
    e->accept();
}

// The distance adds both axes: 6 across and 5 down make 11, which is no longer a tap.
void UITableViewCell::mouseReleaseEvent(QMouseEvent* e) {
    // A touch that moved is a scroll, not a tap.
    if ((e->globalPosition().toPoint() - pressPos_).manhattanLength() > 10) return;
    // The table is not the direct parent: the content widget and the scroll area's viewport lie
    // between.
    for (QWidget* w = parentWidget(); w; w = w->parentWidget())
        if (auto* table = qobject_cast<UITableView*>(w)) {
            table->tapCell(this);
            return;
        }
}

}  // namespace tev::ui
