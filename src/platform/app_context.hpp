// The application context: the configuration compiled into the program, handed to the shell at start-up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/page_grant.hpp"
#include "vezadivo_core/error.hpp"

namespace orvalstream::platform {

class EmbeddedAssetTable;  // platform/embedded_assets.hpp

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre_release;
  std::string build_metadata;

  friend bool operator==(const SemanticVersion&, const SemanticVersion&) = default;
};

// Reads "MAJOR.MINOR.PATCH[-PRE][+BUILD]"; numbers without leading zeros, as semantic versioning demands.
[[nodiscard]] vezadivo::Result<SemanticVersion> parse_semantic_version(std::string_view text);

struct PackageRecord {
  std::string product_name;
  SemanticVersion version;
  std::string build_name;
  std::string authors;
  std::string description;
};

// The one window; fields left out are at the shell's defaults.
struct WindowSettings {
  std::string label;
  std::string start_page;  // a path in the asset table; the shell loads it as "/"
  std::string title;
  int width = 800;  // logical pixels
  int height = 600;
  bool decorations = true;
  bool visible = true;
  bool focused = true;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool maximized = false;
  bool fullscreen = false;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool file_drop = true;  // dragged files reach the page as notifications
  bool zoom_hotkeys = false;
};

struct LinkSchemeSettings {
  std::vector<std::string> desktop_schemes;
};

// Defaults are the published update server and our signing key; a deployment may replace both.
struct UpdaterSettings {
  std::vector<std::string> endpoints{"https://updates.orvalstream.app/updates/torrent/latest.json"};
  // Base64 of a minisign public-key file.
  std::string public_key =
      "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgRDk2RTg4RjQ3MTg2MzY2OApSV1JvTm9aeDlJaHUyVHJOZWNKem1hZXRZ"
      "QkFua0NNekl1SWFlV0xDRVc4aUhzS21KZFNaaEt6WQo=";
};

struct ServiceSettings {
  LinkSchemeSettings link_scheme;
  UpdaterSettings updater;
};

struct Configuration {
  std::string identifier;
  std::string product_name;
  std::string version;
  std::vector<WindowSettings> windows;
  ServiceSettings services;
};

// An encoded PNG stored in the program; the view refers to it, nothing is copied.
struct WindowIcon {
  std::span<const std::byte> png;
  int width = 0;
  int height = 0;
};

// The PNG bytes of the product icon, 32 by 32 RGBA, every pixel opaque.
[[nodiscard]] std::span<const std::byte> default_window_icon_png();

struct ApplicationContext {
  PackageRecord package;
  Configuration config;
  WindowIcon default_window_icon;
  std::shared_ptr<const EmbeddedAssetTable> assets;
  PermissionCatalogue permissions;
  PageGrant grant;
};

// Builds the context from constants; takes over the asset table that the start-up built.
[[nodiscard]] vezadivo::Result<ApplicationContext> build_generated_context(
    std::shared_ptr<const EmbeddedAssetTable> assets);

inline constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;

// Runs `body` on a new thread with the given stack size and waits for it; fails only when the thread
// cannot be created.
[[nodiscard]] vezadivo::Result<void> run_on_thread_with_stack(std::size_t stack_bytes, const char* name,
                                                              const std::function<void()>& body);

// Builds the context on a thread with an 8 MiB stack, as the start-up does, and returns it.
[[nodiscard]] vezadivo::Result<ApplicationContext> build_context_on_thread(
    std::shared_ptr<const EmbeddedAssetTable> assets);

}  // namespace orvalstream::platform
