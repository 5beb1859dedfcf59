// The GTK objects behind a tray, for the tests that drive it without an indicator host.
#pragma once

#include "platform/tray.hpp"

typedef struct _AppIndicator AppIndicator;
typedef struct _GtkMenu GtkMenu;
typedef struct _GtkStatusIcon GtkStatusIcon;

namespace orvalstream::platform::testing {

struct TrayInternals {
  AppIndicator* indicator = nullptr;
  GtkMenu* menu = nullptr;
  GtkStatusIcon* fallback_icon = nullptr;  // once the library has made one (no host)
};

// `tray` must come from create_tray.
[[nodiscard]] TrayInternals tray_internals(const Tray& tray);

}  // namespace orvalstream::platform::testing
