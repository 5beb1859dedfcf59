#include "platform/tray.hpp"

#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib/gstdio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "platform/tray_testing.hpp"

// How the icon's clicks reach the shell. The indicator library reports no button presses or releases:
// its signals are new-icon, new-attention-icon, new-status, new-label, new-icon-theme-path,
// connection-changed and scroll-event. What it does give:
// - With an indicator host (StatusNotifier): what the primary (left) click does is the host's choice,
//   most show the menu, so "menu on left click" off cannot be enforced there. The secondary activation
//   (middle click on most hosts) activates the "secondary activate target", which must be a visible
//   menu item; ours is a separator at the end of the menu, reported as a left click. Not tried against
//   a real host.
// - Without a host: the library's fallback GtkStatusIcon. Its "activate" is the left click, on which
//   the library pops the menu up; we block that handler (unless the menu is wanted on the left click)
//   and report the click. The right button ("popup-menu") stays the library's: the menu.
// Either way the shell hears TrayIconEvent{Click, Left, Released}; no double clicks, enter, move or leave.

namespace orvalstream::platform {
namespace {

using vezadivo::fail;
using vezadivo::Result;

constexpr const char* kStateKey = "orvalstream-tray-state";

struct TrayState {
  TraySettings settings;
  GtkStatusIcon* fallback_icon = nullptr;  // not owned: the library's

  void menu_activated(const std::string& id) {
    // A copy: the handler may destroy the tray.
    auto handler = settings.on_menu;
    if (handler) handler(id);
  }
  void icon_clicked() {
    auto handler = settings.on_icon;
    if (handler) handler(TrayIconEvent{TrayIconEvent::Kind::Click, TrayIconEvent::Button::Left,
                                       TrayIconEvent::ButtonState::Released});
  }
};

// A subclass of the indicator so we see the fallback status icon the library makes without a host.
struct OrvalstreamIndicator {
  AppIndicator parent;
};
struct OrvalstreamIndicatorClass {
  AppIndicatorClass parent_class;
};

G_GNUC_BEGIN_IGNORE_DEPRECATIONS

GtkStatusIcon* (*parent_fallback)(AppIndicator*) = nullptr;
void (*parent_unfallback)(AppIndicator*, GtkStatusIcon*) = nullptr;

void on_fallback_activate(GtkStatusIcon*, gpointer data) { static_cast<TrayState*>(data)->icon_clicked(); }

// The library connects its own "activate" handler, which pops the menu up, after the fallback returns:
// blocked from the next main-loop turn on, all but ours.
struct BlockOthers {
  GtkStatusIcon* icon;
  gulong ours;
};

gboolean block_other_activate_handlers(gpointer data) {
  auto* b = static_cast<BlockOthers*>(data);
  if (g_signal_handler_is_connected(b->icon, b->ours)) {
    guint activate = 0;
    if (g_signal_parse_name("activate", G_OBJECT_TYPE(b->icon), &activate, nullptr, FALSE)) {
      // One by one: the *_matched calls need a function, closure or data to match, which we do not know.
      const auto mask = GSignalMatchType(G_SIGNAL_MATCH_ID | G_SIGNAL_MATCH_UNBLOCKED);
      while (const gulong id = g_signal_handler_find(b->icon, mask, activate, 0, nullptr, nullptr, nullptr)) {
        g_signal_handler_block(b->icon, id);
      }
      g_signal_handler_unblock(b->icon, b->ours);
    }
  }
  return G_SOURCE_REMOVE;
}

GtkStatusIcon* indicator_fallback(AppIndicator* indicator) {
  GtkStatusIcon* icon = parent_fallback ? parent_fallback(indicator) : nullptr;
  auto* state = static_cast<TrayState*>(g_object_get_data(G_OBJECT(indicator), kStateKey));
  if (icon == nullptr || state == nullptr) return icon;
  const gulong ours = g_signal_connect(icon, "activate", G_CALLBACK(on_fallback_activate), state);
  if (!state->settings.menu_on_left_click) {
    g_idle_add_full(
        G_PRIORITY_HIGH_IDLE, block_other_activate_handlers, new BlockOthers{GTK_STATUS_ICON(g_object_ref(icon)), ours},
        [](gpointer data) {
          auto* b = static_cast<BlockOthers*>(data);
          g_object_unref(b->icon);
          delete b;
        });
  }
  // The fallback icon has a real tooltip.
  gtk_status_icon_set_tooltip_text(icon, state->settings.tooltip.c_str());
  state->fallback_icon = icon;

  return icon;
}

void indicator_unfallback(AppIndicator* indicator, GtkStatusIcon* icon) {
  auto* state = static_cast<TrayState*>(g_object_get_data(G_OBJECT(indicator), kStateKey));
  if (state != nullptr && state->fallback_icon == icon) {
    g_signal_handlers_disconnect_by_data(icon, state);
    state->fallback_icon = nullptr;
  }
  if (parent_unfallback) parent_unfallback(indicator, icon);
}

G_GNUC_END_IGNORE_DEPRECATIONS

void indicator_class_init(gpointer klass, gpointer) {
  auto* indicator_class = static_cast<AppIndicatorClass*>(klass);
  parent_fallback = indicator_class->fallback;
  parent_unfallback = indicator_class->unfallback;
  indicator_class->fallback = indicator_fallback;
  indicator_class->unfallback = indicator_unfallback;
}

GType indicator_type() {
  static const GType type = g_type_register_static_simple(
      APP_INDICATOR_TYPE, "OrvalstreamIndicator", sizeof(OrvalstreamIndicatorClass), indicator_class_init,
      sizeof(OrvalstreamIndicator), nullptr, GTypeFlags{});
  return type;
}

// The whole PNG is read before any of it is used: the chunk chain must reach IEND, and the image decode.
// (An incremental loader takes a truncated file as a partly loaded image.)
Result<void> check_png(std::span<const std::byte> png) {
  static constexpr unsigned char kSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (png.size() < sizeof kSignature || std::memcmp(png.data(), kSignature, sizeof kSignature) != 0) {
    return fail("the tray icon is not a PNG image");
  }
  bool ended = false;
  for (std::size_t at = sizeof kSignature; !ended;) {
    if (png.size() - at < 12) return fail("the tray icon is a truncated PNG image");
    const auto* p = reinterpret_cast<const unsigned char*>(png.data()) + at;
    const std::size_t length = (std::size_t{p[0]} << 24) | (std::size_t{p[1]} << 16) | (std::size_t{p[2]} << 8) | p[3];
    if (png.size() - at - 12 < length) return fail("the tray icon is a truncated PNG image");
    ended = std::memcmp(p + 4, "IEND", 4) == 0;
    at += 12 + length;
  }
  GInputStream* stream = g_memory_input_stream_new_from_data(png.data(), static_cast<gssize>(png.size()), nullptr);
  GError* error = nullptr;
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_stream(stream, nullptr, &error);
  g_object_unref(stream);
  if (pixbuf == nullptr) {
    std::string why = error != nullptr ? error->message : "no image";
    g_clear_error(&error);
    return fail("the tray icon cannot be decoded: " + why);
  }
  g_object_unref(pixbuf);
  return {};
}

// A folder only this user may read: the indicator host reads the icon by path.
Result<std::string> private_icon_folder() {
  std::string dir = std::string(g_get_user_runtime_dir()) + "/orvalstream-tray";
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail(fmt::format("cannot make the tray icon folder {}: {}", dir, std::strerror(errno)));
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    return fail(fmt::format("the tray icon folder {} is not a folder of this user", dir));
  }
  if ((st.st_mode & 0777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) {
    return fail(fmt::format("cannot restrict the tray icon folder {}: {}", dir, std::strerror(errno)));
  }
  return dir;
}

// Named by id and content: the indicator and its hosts cache icons by name, so a changed icon needs a new one.
Result<std::string> write_icon(const std::string& folder, const std::string& id, std::span<const std::byte> png) {
  gchar* digest = g_compute_checksum_for_data(G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(png.data()),
                                              png.size());
  std::string safe_id;
  for (char c : id) safe_id.push_back(g_ascii_isalnum(c) || c == '-' || c == '_' ? c : '_');
  const std::string path = fmt::format("{}/{}-{:.16}.png", folder, safe_id, digest);
  g_free(digest);

  const std::string temp = path + ".tmp";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(fmt::format("cannot write the tray icon {}: {}", temp, std::strerror(errno)));
  std::size_t written = 0;
  int err = 0;
  while (written < png.size()) {
    const ssize_t n = ::write(fd, png.data() + written, png.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    written += static_cast<std::size_t>(n);
  }
  if (err == 0 && ::fchmod(fd, 0600) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(temp.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(temp.c_str());
    return fail(fmt::format("cannot write the tray icon {}: {}", path, std::strerror(err)));
  }
  return path;
}

void on_item_activate(GtkMenuItem* item, gpointer data) {
  const auto* id = static_cast<const std::string*>(g_object_get_data(G_OBJECT(item), "orvalstream-item-id"));
  if (id != nullptr) static_cast<TrayState*>(data)->menu_activated(*id);
}

void on_secondary_activate(GtkMenuItem*, gpointer data) { static_cast<TrayState*>(data)->icon_clicked(); }

class TrayImpl final : public Tray {
 public:
  TrayImpl(std::unique_ptr<TrayState> state, std::string icon_path)
      : state_(std::move(state)), icon_path_(std::move(icon_path)) {}

  ~TrayImpl() override {
    if (indicator_ != nullptr) {
      app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
      g_object_set_data(G_OBJECT(indicator_), kStateKey, nullptr);
      G_GNUC_BEGIN_IGNORE_DEPRECATIONS
      if (state_->fallback_icon != nullptr) g_signal_handlers_disconnect_by_data(state_->fallback_icon, state_.get());
      G_GNUC_END_IGNORE_DEPRECATIONS
      g_object_unref(indicator_);
    }
    if (menu_ != nullptr) {
      gtk_widget_destroy(GTK_WIDGET(menu_));
      g_object_unref(menu_);
    }
    if (!icon_path_.empty()) ::unlink(icon_path_.c_str());
  }

  [[nodiscard]] const std::string& id() const override { return state_->settings.id; }

  Result<void> build() {
    TraySettings& s = state_->settings;
    menu_ = GTK_MENU(gtk_menu_new());
    g_object_ref_sink(menu_);
    for (const TrayMenuItem& entry : s.menu) {
      // Plain labels: no mnemonics, so an underscore shows as itself.
      GtkWidget* item = gtk_menu_item_new_with_label(entry.text.c_str());
      g_object_set_data_full(G_OBJECT(item), "orvalstream-item-id", new std::string(entry.id),
                             [](gpointer p) { delete static_cast<std::string*>(p); });
      gtk_widget_set_sensitive(item, entry.enabled);
      g_signal_connect(item, "activate", G_CALLBACK(on_item_activate), state_.get());
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_), item);
      gtk_widget_show(item);
    }
    // The library activates only a visible menu item on a secondary activation; a separator adds no entry.
    GtkWidget* secondary = gtk_separator_menu_item_new();
    g_signal_connect(secondary, "activate", G_CALLBACK(on_secondary_activate), state_.get());
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), secondary);
    gtk_widget_show(secondary);

    indicator_ = APP_INDICATOR(g_object_new(indicator_type(), "id", s.id.c_str(), "category",
                                            "ApplicationStatus", nullptr));
    if (indicator_ == nullptr) return fail("cannot make the tray indicator");
    // Set before the icon and status: the fallback may be made as soon as the status is active.
    g_object_set_data(G_OBJECT(indicator_), kStateKey, state_.get());
    app_indicator_set_icon_full(indicator_, icon_path_.c_str(), s.tooltip.c_str());
    // AppIndicator has no tooltip; hosts show the title where a tooltip would be.
    app_indicator_set_title(indicator_, s.tooltip.c_str());
    app_indicator_set_menu(indicator_, menu_);
    app_indicator_set_secondary_activate_target(indicator_, secondary);
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    return {};
  }

  TrayState& state() { return *state_; }
  AppIndicator* indicator() const { return indicator_; }
  GtkMenu* menu() const { return menu_; }

 private:
  std::unique_ptr<TrayState> state_;
  std::string icon_path_;
  AppIndicator* indicator_ = nullptr;
  GtkMenu* menu_ = nullptr;
};

}  // namespace

Result<std::unique_ptr<Tray>> create_tray(TraySettings settings) {
  if (auto ok = check_png(settings.icon_png); !ok) return fail(std::move(ok.error()));
  auto folder = private_icon_folder();
  if (!folder) return fail(std::move(folder.error()));
  auto icon_path = write_icon(*folder, settings.id, settings.icon_png);
  if (!icon_path) return fail(std::move(icon_path.error()));

  auto state = std::make_unique<TrayState>();
  state->settings = std::move(settings);
  state->settings.icon_png = {};  // the bytes now live in the file
  auto tray = std::make_unique<TrayImpl>(std::move(state), std::move(*icon_path));
  if (auto built = tray->build(); !built) return fail(std::move(built.error()));
  return std::unique_ptr<Tray>(std::move(tray));
}

namespace testing {

TrayInternals tray_internals(const Tray& tray) {
  auto& impl = const_cast<TrayImpl&>(dynamic_cast<const TrayImpl&>(tray));
  return TrayInternals{impl.indicator(), impl.menu(), impl.state().fallback_icon};
}

}  // namespace testing

}  // namespace orvalstream::platform
