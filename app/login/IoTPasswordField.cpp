/*
 * Adds a switch to a text field that flips between hidden and readable input, with the switch's
 * selected state as the only record of the mode.
 */
#include "login/IoTPasswordField.h"

#include "model/IoTProcessModel.h"

using namespace tev::ui;

IoTPasswordField::IoTPasswordField(QWidget* parent) : UITextField(parent) { awakeFromNib(); }

void IoTPasswordField::awakeFromNib() {
    btnSwitch = new UIButton;
    btnSwitch->setObjectName("btnSwitch");
    btnSwitch->setBackgroundImage(IoTProcessModel::imageWithFileName("switch_off"), UIControlStateNormal);
    btnSwitch->setBackgroundImage(IoTProcessModel::imageWithFileName("switch_on"), UIControlStateSelected);
    btnSwitch->setGeometry(0, 0, 41, 20);
    btnSwitch->addTarget([this] { onSwitch(); });
    // The holder is 5 wider than the switch, which leaves a gap at the field's right edge.
    auto* holder = new QWidget;
    holder->resize(46, 20);
    btnSwitch->setParent(holder);
    setRightView(holder);
}

void IoTPasswordField::onSwitch() {
    btnSwitch->setSelected(!btnSwitch->isSelected());
    setSecureTextEntry(!btnSwitch->isSelected());
    becomeFirstResponder();
}
