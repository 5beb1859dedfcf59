#include "platform/opener.hpp"

#include <gio/gio.h>

#include <string>

#include <fmt/format.h>

#include "platform/page_grant.hpp"

namespace orvalstream::platform {
namespace {

using vezadivo::fail;
using vezadivo::Result;

// Long enough for a file manager that D-Bus starts on demand, short enough not to freeze the window long.
constexpr int kShowItemsTimeoutMs = 3000;

Result<void> launch_uri(const std::string& uri) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
    // The message belongs to the GError, so it is copied before g_clear_error frees it.
    std::string why = error != nullptr ? error->message : "unknown error";
    g_clear_error(&error);
    return fail(fmt::format("cannot open {}: {}", uri, why));
  }
  return {};
}

// The file:// URI of an existing local path.
Result<std::string> existing_path_uri(std::string_view path) {
  // GLib needs a terminated string, which a string_view does not promise.
  const std::string p(path);
  if (p.empty() || !g_file_test(p.c_str(), G_FILE_TEST_EXISTS)) {
    return fail(fmt::format("no such file or folder: {}", p));
  }
  GFile* file = g_file_new_for_path(p.c_str());
  // GIO hands over both the string and the GFile, so the text is copied and both are released
  // here.
  gchar* uri = g_file_get_uri(file);
  std::string out(uri);
  g_free(uri);
  g_object_unref(file);
  return out;
}

// Blocks the caller until the file manager answers or the timeout passes. A failure is not final:
// reveal_item_in_dir then opens the folder.
Result<void> show_items(const std::string& uri) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    std::string why = error != nullptr ? error->message : "no session bus";
    g_clear_error(&error);
    return fail(why);
  }
  // The "^as" format reads a C array up to its null entry, so the closing nullptr is required.
  const gchar* uris[] = {uri.c_str(), nullptr};
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
      "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, kShowItemsTimeoutMs,
      nullptr, &error);
  // Released before the reply is examined, so both outcomes below are covered.
  g_object_unref(bus);
  if (reply == nullptr) {
    std::string why = error != nullptr ? error->message : "no answer";
    g_clear_error(&error);
    return fail(why);
  }
  g_variant_unref(reply);
  return {};
}

}  // namespace

Result<void> open_url(const PageGrant& grant, std::string_view url) {
  // A refusal returns before anything is launched.
  if (auto allowed = grant.check_opener_url(url); !allowed) return allowed;
  return launch_uri(std::string(url));
}

Result<void> open_path(std::string_view path) {
  auto uri = existing_path_uri(path);
  if (!uri) return fail(std::move(uri.error()));
  return launch_uri(*uri);
}

Result<void> reveal_item_in_dir(std::string_view path) {
  auto uri = existing_path_uri(path);
  if (!uri) return fail(std::move(uri.error()));
  auto shown = show_items(*uri);
  if (shown) return {};
  // No file manager answers: the folder itself, without the item selected.
  GFile* file = g_file_new_for_path(std::string(path).c_str());
  GFile* parent = g_file_get_parent(file);
  g_object_unref(file);
  // The root folder has no parent, so nothing is left to open and the file manager's error is
  // reported.
  if (parent == nullptr) {
    return fail(fmt::format("cannot show {}: {}", path, shown.error().message()));
  }
  gchar* folder_uri = g_file_get_uri(parent);
  g_object_unref(parent);
  const std::string folder(folder_uri);
  g_free(folder_uri);
  auto opened = launch_uri(folder);
  if (!opened) {
    // Keeps both reasons: why the folder did not open and why the file manager did not answer.
    return fail(std::move(opened.error())
                    .context(fmt::format("cannot show {} (file manager: {})", path, shown.error().message())));
  }
  return {};
}

}  // namespace orvalstream::platform
