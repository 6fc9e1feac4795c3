#pragma once

#include <QWidget>
#include <cmath>

namespace morlaken {

// A measure given in pixels at 96 dpi, on the screen of `w`: multiplied by its logical dpi / 96.
inline int scaledToScreen(const QWidget& w, int pixels) {
    return static_cast<int>(std::lround(pixels * w.logicalDpiX() / 96.0));
}

} // namespace morlaken
