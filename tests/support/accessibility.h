// A private accessibility bus with its registry, so that a window's widgets
// can be read and pressed the way a screen reader does, on X11 and Wayland
// alike. The programs started after it find the bus through
// AT_SPI_BUS_ADDRESS (set in this process's environment while it lives); no
// session bus and no property of a shared display are involved, so other
// tests' programs never see it. Built only where libatspi is installed
// (TVX_HAVE_ATSPI).
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/support/child.h"

namespace test_support {

class AccessibilityBus {
public:
    AccessibilityBus();
    ~AccessibilityBus();
    AccessibilityBus(const AccessibilityBus&) = delete;
    AccessibilityBus& operator=(const AccessibilityBus&) = delete;

    // Empty when the bus could not be set up (at-spi2-core missing).
    const std::string& address() const { return address_; }

    // The texts of the labels in the windows of process `pid`.
    std::vector<std::string> label_texts(pid_t pid) const;
    // The names of the top-level windows (frames, dialogs) of process `pid`.
    std::vector<std::string> window_names(pid_t pid) const;
    // Presses the first push button named `name` in the windows of process
    // `pid` (inside the window named `window`, when one is given); false when
    // there is none.
    bool press_button(pid_t pid, const std::string& name, const std::string& window = {}) const;

private:
    std::optional<Child> bus_, registry_;
    std::string address_;
};

}  // namespace test_support
