// Which calls of the page the grant lets through, and with what refusal.
#include "platform/page_grant.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <tuple>

namespace orvalstream::platform {
namespace {

// The one caller that passes: window label main, the embedded origin and the main frame. Refused
// callers in the tests differ from it in a single field, so the refusal shows which check
// answered.
constexpr PageCaller kPage{"main", kEmbeddedOrigin, true};

// Empty text: allowed.
struct OperationCase {
  ShellOperation op;
  PageCaller caller;
  // The complete expected message, compared word for word.
  std::string refusal;
};

// An operation must be both in the grant and among those the page itself uses. The refusal starts
// with service.operation and then names the window, the origin or the sub-frame; a bare "not
// allowed" means the operation was the reason. process.exit shows the order: from the page it gets
// the bare text, but from window other the text names the window.
TEST(PageGrant, admits_the_pages_operations_only_from_its_own_frame_and_names_the_refused_operation) {
  const OperationCase cases[] = {
      {{"window", "minimize"}, kPage, ""},
      {{"window", "toggle_maximize"}, kPage, ""},
      {{"window", "close"}, kPage, ""},
      {{"window", "start_dragging"}, kPage, ""},
      {{"window", "internal_toggle_maximize"}, kPage, ""},
      {{"window", "is_maximized"}, kPage, ""},
      {{"event", "listen"}, kPage, ""},
      {{"dialog", "open"}, kPage, ""},
      {{"dialog", "message"}, kPage, ""},
      {{"updater", "check"}, kPage, ""},
      {{"updater", "download_and_install"}, kPage, ""},
      {{"process", "restart"}, kPage, ""},
      {{"window", "minimize"}, {"other", kEmbeddedOrigin, true}, "window.minimize not allowed on window \"other\""},
      {{"window", "minimize"},
       {"main", "https://example.com", true},
       "window.minimize not allowed from origin \"https://example.com\""},
      {{"dialog", "open"}, {"main", kEmbeddedOrigin, false}, "dialog.open not allowed from a sub-frame"},
      // Outside the grant.
      {{"window", "maximize"}, kPage, "window.maximize not allowed"},
      {{"window", "unmaximize"}, kPage, "window.unmaximize not allowed"},
      {{"window", "set_size"}, kPage, "window.set_size not allowed"},
      {{"window", "set_title"}, kPage, "window.set_title not allowed"},
      {{"link-scheme", "register"}, kPage, "link-scheme.register not allowed"},
      {{"shell", "execute"}, kPage, "shell.execute not allowed"},
      // Granted, but never called by the page: refused all the same.
      {{"link-scheme", "get_current"}, kPage, "link-scheme.get_current not allowed"},
      {{"window", "hide"}, kPage, "window.hide not allowed"},
      {{"opener", "open_url"}, kPage, "opener.open_url not allowed"},
      {{"process", "exit"}, kPage, "process.exit not allowed"},
      // The caller is judged before the page's own use.
      {{"process", "exit"}, {"other", kEmbeddedOrigin, true}, "process.exit not allowed on window \"other\""},
  };
  const PageGrant grant;
  for (const OperationCase& c : cases) {
    SCOPED_TRACE(std::string(c.op.service) + "." + std::string(c.op.operation) + " from " +
                 std::string(c.caller.window_label) + " " + std::string(c.caller.origin));
    auto checked = grant.check_operation(c.op, c.caller);
    if (c.refusal.empty()) {
      EXPECT_TRUE(checked) << checked.error().message();
    } else {
      // Stops the test here if the call was let through, because error() may be read only on a
      // failed result.
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().message(), c.refusal);
    }
  }
}

// Commands go through check_command, with the same three caller conditions but with "command" and
// the name in front of the refusal. A local web origin is refused like any other foreign one.
TEST(PageGrant, opens_the_programs_commands_to_the_main_frame_of_main_on_the_embedded_origin) {
  const std::tuple<PageCaller, std::string> cases[] = {
      {kPage, ""},
      {{"other", kEmbeddedOrigin, true}, "command add_magnet not allowed on window \"other\""},
      {{"main", "http://localhost:1420", true}, "command add_magnet not allowed from origin \"http://localhost:1420\""},
      {{"main", kEmbeddedOrigin, false}, "command add_magnet not allowed from a sub-frame"},
  };
  const PageGrant grant;
  for (const auto& [caller, refusal] : cases) {
    SCOPED_TRACE(refusal);
    auto checked = grant.check_command("add_magnet", caller);
    if (refusal.empty()) {
      EXPECT_TRUE(checked);
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().message(), refusal);
    }
  }
}

TEST(PageGrant, opener_opens_only_mail_phone_and_web_urls) {
  const std::tuple<const char*, bool> cases[] = {
      {"https://example.com/a?b=c", true},  {"http://example.com", true},   {"HTTPS://example.com", true},
      {"mailto:someone@example.com", true}, {"tel:+4712345678", true},      {"file:///etc/passwd", false},
      {"ftp://example.com", false},         {"javascript:alert(1)", false}, {"magnet:?xt=urn:btih:0123", false},
      {"https:example.com", false},         {"example.com", false},         {"", false},
  };
  const PageGrant grant;
  for (const auto& [url, allowed] : cases) {
    SCOPED_TRACE(url);
    auto checked = grant.check_opener_url(url);
    EXPECT_EQ(checked.has_value(), allowed);
    if (!checked) {
      // The refusal quotes the URL unchanged, even when it is empty.
      EXPECT_EQ(checked.error().message(), "opener.open_url not allowed for URL \"" + std::string(url) + "\"");
    }
  }
}

TEST(PageGrant, grants_111_operations_to_window_main_in_service_and_operation_order) {
  const PageGrant grant;
  const auto& allowed = grant.allowed();
  // The count is fixed on purpose: adding or removing a granted operation has to be matched here.
  EXPECT_EQ(allowed.size(), 111u);
  // The empty braces choose the default comparison, and the tuple orders by service first and by
  // operation within a service.
  EXPECT_TRUE(std::ranges::is_sorted(
      allowed, {}, [](const PageGrant::Entry& e) { return std::tuple(e.op.service, e.op.operation); }));
  // is_sorted accepts equal neighbours, so duplicates need their own check. Looking at neighbours
  // is enough because the list is already known to be sorted.
  EXPECT_TRUE(std::ranges::adjacent_find(allowed, {}, [](const PageGrant::Entry& e) {
                return std::tuple(e.op.service, e.op.operation);
              }) == allowed.end());
  for (const auto& entry : allowed) {
    // Each entry is limited to the window main by exact label, with no webview named.
    EXPECT_EQ(entry.windows, std::vector<std::string_view>{"main"});
    EXPECT_TRUE(entry.webviews.empty());
  }
}

// The total is checked for all owners, but only these six by name. The program's own name must own
// no permissions.
TEST(PermissionCatalogue, holds_the_shell_services_and_nothing_for_the_program) {
  const PermissionCatalogue catalogue;
  EXPECT_EQ(catalogue.owners().size(), 15u);
  for (const char* owner : {"core", "window", "dialog", "opener", "updater", "link-scheme"}) {
    EXPECT_TRUE(catalogue.owns_permissions(owner)) << owner;
  }
  EXPECT_FALSE(catalogue.owns_permissions("orvalstream"));
}

TEST(GlobMatch, star_matches_any_rest_including_nothing) {
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"main", "main", true}, {"main", "main2", false}, {"ma*", "main", true}, {"*", "", true},
      {"a*c", "abbc", true},  {"a*c", "abcb", false},   {"*b*", "abc", true},  {"https://*", "https://", true},
  };
  for (const auto& [pattern, text, expected] : cases) {
    EXPECT_EQ(glob_match(pattern, text), expected) << pattern << " vs " << text;
  }
}

}  // namespace
}  // namespace orvalstream::platform
