/*
 * Decides whether a call from the page may go ahead; it runs nothing itself. Fixed tables of
 * services and operations are expanded into the grant's entries and into the catalogue of
 * permission names. A shell operation must be in the grant, come from an admitted window, the
 * embedded origin and the main frame, and also be one the page uses. Program commands pass the
 * caller rules alone, and URLs for the opener are matched against patterns. A refusal is returned
 * as an error with its reason.
 */
#include "platform/page_grant.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <span>
#include <string>

namespace orvalstream::platform {
namespace {

// The service must match too, since operation names repeat: "close" belongs to both "resources"
// and "window".
bool same(ShellOperation a, ShellOperation b) { return a.service == b.service && a.operation == b.operation; }

// A service and its operations, separated by spaces.
struct ServiceOperations {
  std::string_view service;
  // Exactly one space between names. Where a list spans several literals they are joined as they
  // stand, so each but the last must end with a space; otherwise two names would merge into one.
  std::string_view operations;
};

// Every operation of the grant, in service and operation order: the default sets of the core services plus
// the added window, dialog, opener, process, updater and link-scheme operations (111).
constexpr ServiceOperations kGranted[] = {
    {"app",
     "bundle_type identifier name register_listener remove_listener shell_version supports_multiple_windows "
     "version"},
    {"dialog", "message open save"},
    {"event", "emit emit_to listen unlisten"},
    {"image", "from_bytes from_path new rgba size"},
    {"link-scheme", "get_current"},
    {"menu",
     "append create_default get insert is_checked is_enabled items new popup prepend remove remove_at "
     "set_accelerator set_as_app_menu set_as_help_menu set_as_window_menu set_as_windows_menu set_checked "
     "set_enabled set_icon set_text text"},
    {"opener", "open_url reveal_item_in_dir"},
    {"path", "basename dirname extname is_absolute join normalize resolve resolve_directory"},
    {"process", "exit restart"},
    {"resources", "close"},
    {"tray",
     "get_by_id new remove_by_id set_icon set_icon_with_template set_menu set_show_menu_on_left_click "
     "set_temp_dir_path set_template set_title set_tooltip set_visible"},
    {"updater", "check download download_and_install install"},
    {"webview", "get_all_webviews internal_toggle_devtools webview_position webview_size"},
    {"window",
     "activity_name available_monitors close current_monitor cursor_position get_all_windows hide "
     "inner_position inner_size internal_toggle_maximize is_always_on_top is_closable is_decorated "
     "is_enabled is_focused is_fullscreen is_maximizable is_maximized is_minimizable is_minimized "
     "is_resizable is_visible minimize monitor_from_point outer_position outer_size primary_monitor "
     "scale_factor scene_identifier set_focus show start_dragging theme title toggle_maximize"},
};

// The granted operations that the page calls; the shell serves no other, so the rest are refused as if
// outside the grant.
constexpr ServiceOperations kUsedByPage[] = {
    {"dialog", "message open"},
    {"event", "listen unlisten"},
    {"process", "restart"},
    {"updater", "check download_and_install"},
    {"window", "close internal_toggle_maximize is_maximized minimize start_dragging toggle_maximize"},
};

// Operations that the services define beyond the grant and that the page's script names.
constexpr ServiceOperations kDefinedNotGranted[] = {
    {"link-scheme", "register"},
    {"window", "maximize set_size set_title unmaximize"},
};

// Calls visit for each name in table order: "message open save" under "dialog" gives
// dialog.message, dialog.open and dialog.save. The views point into string literals, so a visitor
// may keep them, as the PageGrant constructor does.
template <class Visit>
void for_each_operation(std::span<const ServiceOperations> table, Visit visit) {
  for (const auto& row : table) {
    for (std::string_view rest = row.operations; !rest.empty();) {
      const auto space = rest.find(' ');
      visit(ShellOperation{row.service, rest.substr(0, space)});
      // The last name has no space after it. That case is tested first because npos + 1 wraps to 0
      // and would visit the same name forever.
      rest = space == std::string_view::npos ? std::string_view{} : rest.substr(space + 1);
    }
  }
}

bool listed(std::span<const ServiceOperations> table, ShellOperation op) {
  bool found = false;
  // The visitor cannot stop the walk, so found keeps an earlier hit while the rest of the table
  // goes by.
  for_each_operation(table, [&](ShellOperation o) { found = found || same(o, op); });
  return found;
}

std::string operation_name(ShellOperation op) { return fmt::format("{}.{}", op.service, op.operation); }

// An empty pattern list matches nothing, so it admits nobody.
bool matches_any(const std::vector<std::string_view>& patterns, std::string_view text) {
  return std::ranges::any_of(patterns, [&](std::string_view p) { return glob_match(p, text); });
}

// The caller rules shared by commands and shell operations; `windows` are the admitted label patterns.
vezadivo::Result<void> check_caller(const std::string& what, const std::vector<std::string_view>& windows,
                                    const PageCaller& caller) {
  // The first rule that fails names the reason, in the order window, origin, frame. The window
  // label is matched as a pattern, the origin must be equal.
  if (!matches_any(windows, caller.window_label)) {
    return vezadivo::fail(fmt::format("{} not allowed on window \"{}\"", what, caller.window_label));
  }
  if (caller.origin != kEmbeddedOrigin) {
    return vezadivo::fail(fmt::format("{} not allowed from origin \"{}\"", what, caller.origin));
  }
  if (!caller.main_frame) return vezadivo::fail(fmt::format("{} not allowed from a sub-frame", what));
  return {};
}

}  // namespace

// A "*" stands for any run of characters, also an empty one; every other character stands for
// itself, case included. The pattern must cover the whole text.
bool glob_match(std::string_view pattern, std::string_view text) {
  // Greedy match with backtracking to the last star: linear enough for short patterns.
  std::size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      // The star first takes nothing: star remembers its place in the pattern and resume the place
      // in the text where its run ends.
      star = p++;
      resume = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      // On a mismatch the last star takes one more character and matching restarts behind it. With
      // "a*bc" and "abbc" the "c" fails at t = 2, so p returns to 2 and t to resume, now 2; "bc"
      // then matches to the end.
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // With the text used up, only stars may be left over, so "tel:*" matches "tel:" but "ab" does
  // not match "a".
  return p == pattern.size();
}

PermissionCatalogue::PermissionCatalogue() {
  auto add = [this](ShellOperation op) {
    // "window" and "link-scheme" stand in both tables, so their later operations join the owner
    // already made instead of creating a second one.
    auto owner = std::ranges::find_if(owners_, [&](const Owner& o) { return o.name == op.service; });
    if (owner == owners_.end()) owner = owners_.insert(owners_.end(), Owner{op.service, {}});
    // Each operation yields two names: dialog.open gives "allow-open" and "deny-open".
    owner->permissions.push_back(fmt::format("allow-{}", op.operation));
    owner->permissions.push_back(fmt::format("deny-{}", op.operation));
  };
  for_each_operation(kGranted, add);
  for_each_operation(kDefinedNotGranted, add);
  // Runs after both tables, so each owner gets its "default" once. "core" is added afterwards
  // because it already brings its own; earlier, it would get the name twice.
  for (Owner& owner : owners_) {
    if (owner.name == "opener") owner.permissions.emplace_back("allow-default-urls");  // a scope, no operation
    owner.permissions.emplace_back("default");
  }
  owners_.push_back(Owner{"core", {"default"}});  // names the default sets of the core services
}

bool PermissionCatalogue::owns_permissions(std::string_view owner) const {
  return std::ranges::any_of(owners_, [&](const Owner& o) { return o.name == owner; });
}

PageGrant::PageGrant() : opener_urls_{"mailto:*", "tel:*", "http://*", "https://*"} {
  for_each_operation(kGranted, [this](ShellOperation op) {
    // Every granted operation is tied to the main window and the local origin.
    allowed_.push_back(Entry{op, {kMainWindow}, {}, OriginRule::Local});
  });
}

vezadivo::Result<void> PageGrant::check_operation(ShellOperation op, const PageCaller& caller) const {
  const std::string what = operation_name(op);
  // An operation outside the grant is refused before the caller is looked at.
  const auto entry = std::ranges::find_if(allowed_, [&](const Entry& e) { return same(e.op, op); });
  if (entry == allowed_.end()) return vezadivo::fail(fmt::format("{} not allowed", what));
  if (auto ok = check_caller(what, entry->windows, caller); !ok) return ok;
  // Comes last, so a caller from the wrong window, origin or frame gets that reason instead. From
  // the main page dialog.open passes, while dialog.save is granted but stops here.
  if (!listed(kUsedByPage, op)) {
    return vezadivo::fail(fmt::format("{} not allowed", what));
  }
  return {};
}

vezadivo::Result<void> PageGrant::check_command(std::string_view command, const PageCaller& caller) const {
  // The command's name serves only for the error text; no list of commands is consulted here.
  return check_caller(fmt::format("command {}", command), {kMainWindow}, caller);
}

vezadivo::Result<void> PageGrant::check_opener_url(std::string_view url) const {
  // Schemes are case-insensitive; compare the lower-case form as a parsed URL would print it.
  std::string normal(url);
  const auto colon = normal.find(':');
  if (colon != std::string::npos) {
    // Only the part before the first colon is lowered, because the rest may depend on case:
    // "TEL:12AB" becomes "tel:12AB" and matches "tel:*". Text without a colon stays as it is and
    // matches no pattern, as each of them contains one. The lambda takes an unsigned char because
    // tolower is undefined for negative values.
    std::transform(normal.begin(), normal.begin() + static_cast<std::ptrdiff_t>(colon), normal.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  }
  if (!matches_any(opener_urls_, normal)) {
    return vezadivo::fail(fmt::format("opener.open_url not allowed for URL \"{}\"", url));
  }
  return {};
}

}  // namespace orvalstream::platform
