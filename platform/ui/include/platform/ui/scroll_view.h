// Scroll views: a view whose content may be larger than its bounds.
#pragma once

#include "platform/ui/view.h"

namespace platform::ui {

class ScrollView : public View {
public:
    std::string className() const override { return "ScrollView"; }

    Size contentSize() const { return fContentSize; }
    void setContentSize(Size size) { fContentSize = size; }

private:
    Size fContentSize;
};

} // namespace platform::ui
