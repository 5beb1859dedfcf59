// The tray icon and its menu, over libayatana-appindicator3. Lives on the GTK thread.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vezadivo_core/error.hpp"

namespace orvalstream::platform {

struct TrayMenuItem {
  std::string id;
  std::string text;
  bool enabled = true;
};

// What the shell hears of the icon itself. The indicator library reports no button presses or
// releases: its activation arrives as a left-button release.
struct TrayIconEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave };
  enum class Button { Left, Right, Middle };
  enum class ButtonState { Pressed, Released };
  Kind kind = Kind::Click;
  Button button = Button::Left;
  ButtonState state = ButtonState::Released;
};

struct TraySettings {
  std::string id;                        // "main-tray"
  std::span<const std::byte> icon_png;   // copied when the tray is made
  std::string tooltip;
  std::vector<TrayMenuItem> menu;
  bool menu_on_left_click = false;
  std::function<void(std::string_view item_id)> on_menu;
  std::function<void(const TrayIconEvent&)> on_icon;
};

class Tray {
 public:
  virtual ~Tray() = default;
  [[nodiscard]] virtual const std::string& id() const = 0;
};

// Call on the GTK thread after gtk_init. Fails when the icon cannot be decoded or written for the
// indicator, or when the menu cannot be made.
[[nodiscard]] vezadivo::Result<std::unique_ptr<Tray>> create_tray(TraySettings settings);

}  // namespace orvalstream::platform
