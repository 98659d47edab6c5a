#pragma once
// The widget set the screens use: label, button, text field, image view, slider,
// circular gauge, activity indicator and a one-wheel picker. Each is a Qt widget placed by
// frame (points); target-action is a std::function; delegates are held weakly.
#include <QAbstractButton>
#include <QLabel>
#include <QLineEdit>
#include <QWidget>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "ui/NSRunLoop.h"
#include "ui/UIImage.h"
#include "ui/UIView.h"

namespace tev::ui {

enum class NSTextAlignment { Left, Center, Right };

// The text with a word joiner (U+2060) between its characters, so a wrapped line never
// breaks inside it (an address, a phrase that must stay whole); a label's textString() and
// an alert's message give the text back without them.
std::string unbreakable(const std::string& text);
// The text without the word joiners unbreakable() put in (nor the zero-width spaces that
// mark where a line may break between such parts).
QString withoutJoiners(QString text);

class UILabel : public QLabel {
    Q_OBJECT
public:
    explicit UILabel(QWidget* parent = nullptr);
    UILabel(const QString& text, QWidget* parent);
    using QLabel::setText;
    void setText(const std::string& t) { QLabel::setText(qs(t)); }
    std::string textString() const { return ss(withoutJoiners(text())); }
    void setTextColor(const QColor& c);
    QColor textColor() const { return textColor_; }
    void setTextAlignment(NSTextAlignment a);
    // 0: as many lines as needed; 1: a single line.
    void setNumberOfLines(int n);
    void setFontSize(double points, bool bold = false);

protected:
    // A single line too long for the label ends in "…", as UIKit truncates the tail.
    void paintEvent(QPaintEvent* e) override;

private:
    QColor textColor_;
};

// UIControl states; Selected and Highlighted combine with Normal/Disabled.
enum UIControlState : unsigned { UIControlStateNormal = 0, UIControlStateHighlighted = 1, UIControlStateDisabled = 2, UIControlStateSelected = 4 };

class UIButton : public QAbstractButton {
    Q_OBJECT
public:
    enum class Type { Custom, System };
    explicit UIButton(QWidget* parent = nullptr, Type type = Type::Custom);

    void setTitle(const std::string& title, unsigned state = UIControlStateNormal);
    std::string titleForState(unsigned state) const;
    std::string currentTitle() const;
    void setTitleColor(const QColor& c, unsigned state = UIControlStateNormal);
    QColor currentTitleColor() const;
    void setImage(const UIImage& image, unsigned state = UIControlStateNormal);
    void setBackgroundImage(const UIImage& image, unsigned state = UIControlStateNormal);
    UIImage currentImage() const;
    UIImage currentBackgroundImage() const;
    void setBackgroundColor(const QColor& c);
    void setCornerRadius(double r);
    void setTitleFontSize(double points, bool bold = false);
    void setSelected(bool selected);
    bool isSelected() const { return selected_; }
    // Touch-up-inside actions, run in the order added.
    void addTarget(std::function<void()> action);
    void removeAllTargets();
    unsigned currentState() const;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    template <class T>
    T lookup(const std::map<unsigned, T>& m, const T& fallback) const;
    Type type_;
    std::map<unsigned, std::string> titles_;
    std::map<unsigned, QColor> titleColors_;
    std::map<unsigned, UIImage> images_, backgrounds_;
    QColor background_;
    double radius_ = 0;
    bool selected_ = false;
    std::vector<std::function<void()>> targets_;
};

class UITextField;
struct NSRange {
    int location = 0;
    int length = 0;
};

// Optional methods of the text field's delegate.
class UITextFieldDelegate {
public:
    virtual ~UITextFieldDelegate() = default;
    virtual bool textFieldShouldBeginEditing(UITextField&) { return true; }
    virtual void textFieldDidBeginEditing(UITextField&) {}
    virtual void textFieldDidEndEditing(UITextField&) {}
    virtual bool textFieldShouldReturn(UITextField&) { return true; }
    virtual bool shouldChangeCharactersInRange(UITextField&, NSRange, const std::string& /*replacement*/) { return true; }
};

// Whether the platform shows an on-screen keyboard (its input-method panel). Screens move
// their forms out of its way only while it is shown: a desktop has none. A test may set
// the answer (nullopt: ask the platform again).
bool isOnScreenKeyboardShown();
void setOnScreenKeyboardShownForTesting(std::optional<bool> shown);

// Tab and Shift-Tab move between the fields in their order; a field made first responder
// while its screen is not yet shown takes the keyboard focus once it is.
class UITextField : public QLineEdit {
    Q_OBJECT
public:
    explicit UITextField(QWidget* parent = nullptr);
    ~UITextField() override;
    void setDelegate(std::weak_ptr<UITextFieldDelegate> d) { delegate_ = std::move(d); }
    std::string textString() const { return ss(text()); }
    void setText(const std::string& t) { QLineEdit::setText(qs(t)); }
    using QLineEdit::setText;
    void setPlaceholder(const std::string& p) { setPlaceholderText(qs(p)); }
    void setSecureTextEntry(bool secure);
    bool isSecureTextEntry() const { return echoMode() == QLineEdit::Password; }
    // The field's edge: RoundedRect (the default, as a field of a layout resource has) is
    // a white box with a grey edge; a background image, when set, is drawn instead.
    enum class BorderStyle { None, Line, RoundedRect };
    void setBorderStyle(BorderStyle style);
    BorderStyle borderStyle() const { return borderStyle_; }
    void setBackground(const UIImage& image);
    const UIImage& background() const { return background_; }
    // A view inside the field's right end, always shown; the field owns it.
    void setRightView(QWidget* v);
    QWidget* rightView() const { return rightView_; }
    // The field takes typed input only while it is the first responder.
    bool becomeFirstResponder();
    bool resignFirstResponder();
    bool isFirstResponder() const;
    static UITextField* currentFirstResponder();
    // No-keyboard mode: the field can be first responder but typing changes nothing
    // (its value comes from a picker or a button).
    void setKeyboardDisabled(bool disabled) { keyboardDisabled_ = disabled; }
    // Editing-changed actions.
    void addEditingChangedTarget(std::function<void()> action) { editingChanged_.push_back(std::move(action)); }
    // Inserts text as typing does (delegate consulted, editing-changed fired).
    void typeText(const std::string& text);
    // The return key as the keyboard sends it.
    void pressReturn();

protected:
    void keyPressEvent(QKeyEvent* e) override;
    void showEvent(QShowEvent* e) override;
    bool focusNextPrevChild(bool next) override;
    void focusInEvent(QFocusEvent* e) override;
    void focusOutEvent(QFocusEvent* e) override;
    void mousePressEvent(QMouseEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;
    void paintEvent(QPaintEvent* e) override;

private:
    void applyTextMargins();
    bool insertChecked(const QString& s);
    void fireEditingChanged();
    std::weak_ptr<UITextFieldDelegate> delegate_;
    QPointer<QWidget> rightView_;
    BorderStyle borderStyle_ = BorderStyle::RoundedRect;
    UIImage background_;
    bool keyboardDisabled_ = false;
    std::vector<std::function<void()>> editingChanged_;
};

enum class UIViewContentMode { ScaleToFill, ScaleAspectFit, Center };

class UIImageView : public QWidget {
    Q_OBJECT
public:
    explicit UIImageView(QWidget* parent = nullptr);
    UIImageView(const UIImage& image, QWidget* parent);
    void setImage(const UIImage& image);
    const UIImage& image() const { return image_; }
    void setContentMode(UIViewContentMode m);
    // Rotation about the centre, in radians (a view transform).
    void setRotation(double radians);
    double rotation() const { return rotation_; }
    // Sets the frame to the image's size in points.
    void sizeToFit();

protected:
    void paintEvent(QPaintEvent*) override;

private:
    UIImage image_;
    UIViewContentMode mode_ = UIViewContentMode::ScaleToFill;
    double rotation_ = 0;
};

class UISlider : public QWidget {
    Q_OBJECT
public:
    explicit UISlider(QWidget* parent = nullptr);
    void setMinimumValue(float v);
    void setMaximumValue(float v);
    float minimumValue() const { return min_; }
    float maximumValue() const { return max_; }
    // Clamped to the range; setting sends no value-changed action.
    void setValue(float v, bool animated = false);
    float value() const { return value_; }
    void setThumbImage(const UIImage& img) { thumb_ = img; update(); }
    void setMinimumTrackImage(const UIImage& img) { minTrack_ = img; update(); }
    void setMaximumTrackImage(const UIImage& img) { maxTrack_ = img; update(); }
    void setMinimumTrackTintColor(const QColor& c) { minColor_ = c; update(); }
    void setMaximumTrackTintColor(const QColor& c) { maxColor_ = c; update(); }
    void setContinuous(bool c) { continuous_ = c; }
    void addTarget(std::function<void()> valueChanged) { targets_.push_back(std::move(valueChanged)); }
    // Told of each move under the finger while a slider that is not continuous is dragged
    // (its value-changed action comes only on release).
    void addMovingTarget(std::function<void()> moved) { movingTargets_.push_back(std::move(moved)); }

protected:
    void paintEvent(QPaintEvent*) override;
    void mousePressEvent(QMouseEvent*) override;
    void mouseMoveEvent(QMouseEvent*) override;
    void mouseReleaseEvent(QMouseEvent*) override;

private:
    void valueFromX(double x, bool send);
    float min_ = 0, max_ = 1, value_ = 0;
    bool continuous_ = true;
    UIImage thumb_, minTrack_, maxTrack_;
    QColor minColor_, maxColor_;
    std::vector<std::function<void()>> targets_, movingTargets_;
};

// A ring gauge: the value fills the ring from its start (half a turn round from the top by
// default), values outside the range are clamped.
class UICircularSlider : public QWidget {
    Q_OBJECT
public:
    explicit UICircularSlider(QWidget* parent = nullptr);
    void setMinimumValue(float v) { min_ = v; setValue(value_); }
    void setMaximumValue(float v) { max_ = v; setValue(value_); }
    void setValue(float v);
    float value() const { return value_; }
    void setMinimumTrackTintColor(const QColor& c) { minColor_ = c; update(); }
    void setMaximumTrackTintColor(const QColor& c) { maxColor_ = c; update(); }
    void setThumbTintColor(const QColor& c) { thumbColor_ = c; update(); }
    void setLineWidth(double w) { lineWidth_ = w; update(); }
    // Rotation of the ring's start, in radians (pi: drawn rotated by half a turn).
    void setStartRotation(double radians) { rotation_ = radians; update(); }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    float min_ = 0, max_ = 100, value_ = 0;
    QColor minColor_, maxColor_, thumbColor_;
    double lineWidth_ = 6, rotation_ = 3.14159265358979;
};

class UIActivityIndicatorView : public QWidget {
    Q_OBJECT
public:
    enum class Style { WhiteLarge, White, Gray };
    explicit UIActivityIndicatorView(Style style = Style::White, QWidget* parent = nullptr);
    ~UIActivityIndicatorView() override;
    void startAnimating();
    void stopAnimating();
    bool isAnimating() const { return animating_; }
    void setHidesWhenStopped(bool h);
    void setColor(const QColor& c) { color_ = c; update(); }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QColor color_;
    bool animating_ = false;
    bool hidesWhenStopped_ = true;
    int phase_ = 0;
    std::shared_ptr<NSTimer> timer_;
};

class UIPickerView;
class UIPickerViewDataSource {
public:
    virtual ~UIPickerViewDataSource() = default;
    virtual int numberOfComponentsInPickerView(UIPickerView&) { return 1; }
    virtual int numberOfRowsInComponent(UIPickerView&, int component) = 0;
};
class UIPickerViewDelegate {
public:
    virtual ~UIPickerViewDelegate() = default;
    virtual std::string titleForRow(UIPickerView&, int /*row*/, int /*component*/) { return {}; }
    virtual void didSelectRow(UIPickerView&, int /*row*/, int /*component*/) {}
    virtual double rowHeightForComponent(UIPickerView&, int /*component*/) { return 36; }
};

// One wheel: the selected row sits in the middle band; a tap on a row above or below,
// a drag or the mouse wheel selects another and tells the delegate.
class UIPickerView : public QWidget {
    Q_OBJECT
public:
    explicit UIPickerView(QWidget* parent = nullptr);
    void setDataSource(std::weak_ptr<UIPickerViewDataSource> d) { dataSource_ = std::move(d); reloadAllComponents(); }
    void setDelegate(std::weak_ptr<UIPickerViewDelegate> d) { delegate_ = std::move(d); update(); }
    void reloadAllComponents();
    void selectRow(int row, int component = 0, bool animated = false);
    int selectedRowInComponent(int component = 0) const { return component == 0 ? selected_ : -1; }
    int numberOfRows() const { return rows_; }
    // Where a row is drawn now (for taps).
    QRect rectForRow(int row) const;

protected:
    void paintEvent(QPaintEvent*) override;
    void mousePressEvent(QMouseEvent*) override;
    void mouseReleaseEvent(QMouseEvent*) override;
    void wheelEvent(QWheelEvent*) override;

private:
    double rowHeight();
    void userSelect(int row);
    std::weak_ptr<UIPickerViewDataSource> dataSource_;
    std::weak_ptr<UIPickerViewDelegate> delegate_;
    int rows_ = 0;
    int selected_ = 0;
    int pressY_ = 0;
};

}  // namespace tev::ui
