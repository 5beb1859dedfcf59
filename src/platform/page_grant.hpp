// What the web page may call: the permission catalogue, the resolved grant, and the checks of a call.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "vezadivo_core/error.hpp"

namespace orvalstream::platform {

// The origin of pages served from the embedded assets; every other origin is remote.
inline constexpr std::string_view kEmbeddedOrigin = "orvalstream://localhost";
inline constexpr std::string_view kMainWindow = "main";

// Who makes a call: the web view's window, the page's origin, and whether it comes from the top frame.
struct PageCaller {
  std::string_view window_label;
  std::string_view origin;
  bool main_frame = false;
};

struct ShellOperation {
  std::string_view service;
  std::string_view operation;
};

// The owners of permissions and each one's permissions; the program itself owns none, so its commands
// need no grant entry, only an admitted caller (PageGrant::check_command).
class PermissionCatalogue {
 public:
  struct Owner {
    std::string_view name;
    std::vector<std::string> permissions;  // allow-/deny- per operation, scope-only ones, "default"
  };

  PermissionCatalogue();

  [[nodiscard]] const std::vector<Owner>& owners() const { return owners_; }
  [[nodiscard]] bool owns_permissions(std::string_view owner) const;

 private:
  std::vector<Owner> owners_;
};

// The resolved grant for the window `main`, fixed when the program is built.
class PageGrant {
 public:
  enum class OriginRule { Local };

  struct Entry {
    ShellOperation op;
    std::vector<std::string_view> windows;   // glob patterns on the window label
    std::vector<std::string_view> webviews;  // glob patterns on the web view label; none
    OriginRule origin = OriginRule::Local;
  };

  PageGrant();

  // Ordered by service and operation.
  [[nodiscard]] const std::vector<Entry>& allowed() const { return allowed_; }
  [[nodiscard]] const std::vector<std::string_view>& opener_url_scope() const { return opener_urls_; }

  // A call into a shell service: allowed only from the main frame of a window the grant names, on the
  // embedded origin, for an operation that is granted and that the page uses; the error names the operation.
  [[nodiscard]] vezadivo::Result<void> check_operation(ShellOperation op, const PageCaller& caller) const;

  // One of the program's own commands: open to the main frame of `main` on the embedded origin only.
  [[nodiscard]] vezadivo::Result<void> check_command(std::string_view command, const PageCaller& caller) const;

  // The opener's URL scope: a URL must match one of the allowed patterns.
  [[nodiscard]] vezadivo::Result<void> check_opener_url(std::string_view url) const;

 private:
  std::vector<Entry> allowed_;
  std::vector<std::string_view> opener_urls_;
};

// Whole-text glob match in which '*' stands for any run of characters, the empty one included.
[[nodiscard]] bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace orvalstream::platform
