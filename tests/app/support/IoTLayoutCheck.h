#pragma once
// Layout checks of a shown screen: every element that shows something (a label with text,
// a button, an image view with an image, a text field) lies inside the window, is neither
// clipped by a view around it nor covered by another view that paints, and its text fits
// its width.
#include <QWidget>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace iot::test {

struct LayoutRules {
    // Elements (by object name) whose own geometry puts one over the other.
    std::vector<std::pair<std::string, std::string>> mayOverlap;
    // Elements whose faults are known and mended elsewhere: reported, not failed.
    std::set<std::string> known;
    // Labels of texts of any length (names the user gave), which end in "…" when too long.
    std::set<std::string> mayTruncate;
};

struct LayoutReport {
    std::vector<std::string> problems;  // each "name: what"
    std::vector<std::string> known;     // problems of elements in LayoutRules::known
    int checked = 0;                    // elements looked at
};

LayoutReport checkLayout(QWidget* window, const LayoutRules& rules = {});

// A readable name of a widget: its object name, else its class and text, with its parent's name.
std::string describe(const QWidget* w);

}  // namespace iot::test
