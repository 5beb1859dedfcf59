// The desktop services against a real GTK under Xvfb and a private session bus with no indicator host
// and no file manager (tests/desktop/x-session). Dialogs are driven in-process; URLs and files go to a
// handler registered for the test in the private XDG folders.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/dialogs.hpp"
#include "platform/opener.hpp"
#include "platform/page_grant.hpp"
#include "platform/process_control.hpp"
#include "platform/tray.hpp"
#include "platform/tray_testing.hpp"
#include "temp_dir.hpp"

namespace orvalstream::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs the GTK main context until `done` holds or the deadline passes; a periodic source wakes the
// loop so the deadline is checked even when nothing else happens.
bool iterate_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  // steady_clock never jumps when the wall clock is set, so the limit holds whatever happens to
  // the system time.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const guint tick = g_timeout_add(20, [](gpointer) { return gboolean{G_SOURCE_CONTINUE}; }, nullptr);
  // The condition is tested before the first turn of the loop. When it already holds, the call
  // returns without dispatching a single event, so a caller that needs pending events handled must
  // drain them itself.
  bool ok = done();
  while (!ok && std::chrono::steady_clock::now() < deadline) {
    // TRUE lets this call sleep until some source is ready. The 20 ms tick bounds that sleep, so a
    // 10 s limit is overshot by about one tick plus the time the dispatched handlers take.
    g_main_context_iteration(nullptr, TRUE);
    ok = done();
  }
  // The tick callback asks to be continued, so the source would stay in the default context for
  // good and keep waking every later loop in this process.
  g_source_remove(tick);
  return ok;
}

// A file that is missing or cannot be opened reads as an empty string, not as an error. Callers
// notice it through the comparison with the expected content.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::byte> file_bytes(const fs::path& path) {
  const std::string s = read_file(path);
  std::vector<std::byte> out(s.size());
  std::memcpy(out.data(), s.data(), s.size());
  return out;
}

// A GType is only known at run time, through a function call, so it cannot be a template argument
// itself. The parameter is a small tag struct whose static type() supplies it. Hidden windows are
// left out, because GTK lists a toplevel until it is destroyed, shown or not.
template <class Type>
std::vector<GtkWindow*> toplevels_of_type() {
  std::vector<GtkWindow*> out;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l != nullptr; l = l->next) {
    if (G_TYPE_CHECK_INSTANCE_TYPE(l->data, Type::type()) && gtk_widget_get_visible(GTK_WIDGET(l->data))) {
      out.push_back(GTK_WINDOW(l->data));
    }
  }
  // Only the list belongs to the caller. The windows in it carry no extra reference, so the
  // returned pointers are good only until the windows are destroyed.
  g_list_free(all);
  return out;
}
struct MessageDialogs {
  static GType type() { return GTK_TYPE_MESSAGE_DIALOG; }
};
struct FileChoosers {
  static GType type() { return GTK_TYPE_FILE_CHOOSER_DIALOG; }
};

// The one visible dialog of a type, waiting for it to appear.
template <class Type>
GtkWindow* the_dialog() {
  GtkWindow* found = nullptr;
  iterate_until([&] {
    auto all = toplevels_of_type<Type>();
    // Exactly one match is accepted. With two visible dialogs of the type this keeps waiting and
    // gives null after the ten seconds, so a dialog left over from earlier work shows up as a
    // failure instead of being driven by mistake.
    if (all.size() == 1) found = all.front();
    return found != nullptr;
  });
  return found;
}

using vezadivo::test_support::TempDir;

// Leaves no dialog behind for the next test.
class GtkTest : public ::testing::Test {
 protected:
  void TearDown() override {
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l != nullptr; l = l->next) {
      if (GTK_IS_DIALOG(l->data)) gtk_widget_destroy(GTK_WIDGET(l->data));
    }
    g_list_free(all);
    // Runs what the destruction queued, without blocking, until nothing is pending, so that this
    // work does not run in the middle of the next test.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  }
};

// ---- Tray ----

fs::path tray_folder() { return fs::path(g_get_user_runtime_dir()) / "orvalstream-tray"; }

// The colour is packed as 0xRRGGBBAA: 0xff0000ff is opaque red and 0x0000ffff opaque blue. The
// picture is 16 by 16 pixels with 8 bits per channel and an alpha channel.
std::vector<std::byte> solid_png(guint32 rgba) {
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 16, 16);
  gdk_pixbuf_fill(pixbuf, rgba);
  gchar* buffer = nullptr;
  gsize size = 0;
  gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", nullptr, nullptr);
  std::vector<std::byte> out(size);
  // The encoded bytes are copied out because the buffer is allocated by gdk-pixbuf and has to go
  // back through g_free.
  std::memcpy(out.data(), buffer, size);
  g_free(buffer);
  g_object_unref(pixbuf);
  return out;
}

// Collects what a tray reports. Both callbacks capture `this`, so a recorder must outlive its tray
// and must not be moved meanwhile. The tests declare it before the tray, which makes it the later
// one to be destroyed.
struct TrayRecorder {
  std::vector<std::string> menu;
  std::vector<TrayIconEvent> icon;

  TraySettings settings(std::span<const std::byte> png, bool menu_on_left_click = false,
                        std::string id = "main-tray") {
    TraySettings s;
    s.id = std::move(id);
    s.icon_png = png;
    // The tags are there to show whether the text is taken literally: read as markup, they would
    // vanish from the title and the tooltip.
    s.tooltip = "Orvalstream <b>2</b> downloads";
    // The underscore would become a mnemonic if the label were parsed for one, and the middle
    // entry is disabled, so that one menu covers both properties.
    s.menu = {{"show", "Show _Window", true}, {"pause", "Pause all", false}, {"quit", "Quit", true}};
    s.menu_on_left_click = menu_on_left_click;
    s.on_menu = [this](std::string_view id) { menu.emplace_back(id); };
    s.on_icon = [this](const TrayIconEvent& e) { icon.push_back(e); };
    return s;
  }
};

using TrayTest = GtkTest;

// Takes one tray through its life: the icon file on disk, the indicator, the menu, the fallback
// status icon and the removal of the file at the end. The counts in `seen` build up across these
// steps, so the order of the steps matters.
TEST_F(TrayTest, without_an_indicator_host_it_lives_with_a_private_icon_and_its_menu) {
  const auto png = file_bytes(ORVALSTREAM_ICON_PNG);
  TrayRecorder seen;
  auto tray = create_tray(seen.settings(png));
  ASSERT_TRUE(tray) << tray.error().message();
  EXPECT_EQ((*tray)->id(), "main-tray");
  const auto internals = testing::tray_internals(**tray);

  // The icon: the PNG's bytes, 0600, in a 0700 folder, passed to the indicator by path.
  const fs::path icon = app_indicator_get_icon(internals.indicator);
  EXPECT_EQ(icon.parent_path(), tray_folder());
  EXPECT_EQ(read_file(icon).size(), png.size());
  EXPECT_TRUE(read_file(icon) == read_file(ORVALSTREAM_ICON_PNG));
  struct stat st {};
  ASSERT_EQ(::stat(icon.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also holds. 0600 leaves reading and writing to
  // the owner alone, and the folder's 0700 below shuts out other users as well.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(tray_folder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  EXPECT_EQ(app_indicator_get_status(internals.indicator), APP_INDICATOR_STATUS_ACTIVE);
  EXPECT_STREQ(app_indicator_get_title(internals.indicator), "Orvalstream <b>2</b> downloads");

  // Plain labels (the underscore stays), the disabled entry insensitive, activation by id.
  GList* children = gtk_container_get_children(GTK_CONTAINER(internals.menu));
  // The list is a fresh copy and is freed at once. The widgets stay owned by the menu, so the
  // vector must not be used after the tray is reset.
  std::vector<GtkWidget*> items;
  for (GList* l = children; l != nullptr; l = l->next) items.push_back(GTK_WIDGET(l->data));
  g_list_free(children);
  ASSERT_EQ(items.size(), 4u);  // three entries and the separator for the secondary activation
  EXPECT_STREQ(gtk_menu_item_get_label(GTK_MENU_ITEM(items[0])), "Show _Window");
  EXPECT_FALSE(gtk_menu_item_get_use_underline(GTK_MENU_ITEM(items[0])));
  EXPECT_TRUE(gtk_widget_is_sensitive(items[0]));
  EXPECT_FALSE(gtk_widget_is_sensitive(items[1]));
  // Activated in the opposite order to the menu, so that the expected {"quit", "show"} can only
  // come from each entry reporting its own id. No loop turn follows, hence the callbacks have to
  // run inside the activation.
  gtk_menu_item_activate(GTK_MENU_ITEM(items[2]));
  gtk_menu_item_activate(GTK_MENU_ITEM(items[0]));
  EXPECT_EQ(seen.menu, (std::vector<std::string>{"quit", "show"}));
  // Choosing an entry must not count as a click on the icon.
  EXPECT_TRUE(seen.icon.empty());

  // No host: the library falls back to a status icon; its left click is the icon's click, without the menu.
  ASSERT_TRUE(iterate_until([&] { return testing::tray_internals(**tray).fallback_icon != nullptr; }));
  // The internals are fetched again because `internals` was copied before the wait for the
  // fallback. GtkStatusIcon is deprecated in GTK 3, so the warnings are switched off around its
  // use.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  GtkStatusIcon* status_icon = testing::tray_internals(**tray).fallback_icon;
  EXPECT_STREQ(gtk_status_icon_get_tooltip_text(status_icon), "Orvalstream <b>2</b> downloads");
  // The library's own handlers are connected after its fallback returns; ours are in place a turn later.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  // "activate" is the signal GTK sends for a left click on a status icon. Emission is synchronous,
  // so the event can be checked on the next line.
  g_signal_emit_by_name(status_icon, "activate");
  G_GNUC_END_IGNORE_DEPRECATIONS
  ASSERT_EQ(seen.icon.size(), 1u);
  EXPECT_EQ(seen.icon[0].kind, TrayIconEvent::Kind::Click);
  EXPECT_EQ(seen.icon[0].button, TrayIconEvent::Button::Left);
  EXPECT_EQ(seen.icon[0].state, TrayIconEvent::ButtonState::Released);
  EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(internals.menu)));

  // The secondary activation target is the separator and reports a click too.
  EXPECT_EQ(app_indicator_get_secondary_activate_target(internals.indicator), items[3]);
  // A separator is a menu item too and can be activated like one. The icon count goes from 1 to 2,
  // while the menu count stays at the 2 from "quit" and "show".
  gtk_menu_item_activate(GTK_MENU_ITEM(items[3]));
  EXPECT_EQ(seen.icon.size(), 2u);
  EXPECT_EQ(seen.menu.size(), 2u);

  // Destroys the tray but keeps `icon`, which is a copy of the path. The string that came from the
  // indicator belongs to the indicator and could not be used after this.
  tray->reset();
  EXPECT_FALSE(fs::exists(icon));
}

// The counterpart of the default case: the same signal now opens the menu, and the click still
// arrives exactly once.
TEST_F(TrayTest, with_the_menu_wanted_on_left_click_the_fallback_shows_it_and_still_reports_the_click) {
  const auto png = file_bytes(ORVALSTREAM_ICON_PNG);
  TrayRecorder seen;
  auto tray = create_tray(seen.settings(png, true, "left-menu"));
  ASSERT_TRUE(tray) << tray.error().message();
  ASSERT_TRUE(iterate_until([&] { return testing::tray_internals(**tray).fallback_icon != nullptr; }));
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  // Taken after the wait, so that fallback_icon in this copy is set.
  const auto internals = testing::tray_internals(**tray);
  g_signal_emit_by_name(internals.fallback_icon, "activate");
  EXPECT_EQ(seen.icon.size(), 1u);
  EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(internals.menu)));
  // TearDown destroys dialogs only, so the menu has to be closed here.
  gtk_menu_popdown(internals.menu);
}

// The name depends on the picture. Three trays with the same id are made one after the other, each
// destroyed at the end of its pass: red and blue must differ, and the second red must get the
// first red's name again.
TEST_F(TrayTest, a_changed_icon_gets_a_new_file_name) {
  TrayRecorder seen;
  const auto red = solid_png(0xff0000ff);
  const auto blue = solid_png(0x0000ffff);
  std::vector<std::string> names;
  for (const auto* png : {&red, &blue, &red}) {
    auto tray = create_tray(seen.settings(*png, false, "changing"));
    ASSERT_TRUE(tray) << tray.error().message();
    // Copied into a std::string while the tray still exists, because the indicator owns the text.
    names.push_back(app_indicator_get_icon(testing::tray_internals(**tray).indicator));
  }
  EXPECT_NE(names[0], names[1]);
  EXPECT_EQ(names[0], names[2]);
}

TEST_F(TrayTest, an_undecodable_icon_is_refused_and_nothing_written) {
  const auto good = file_bytes(ORVALSTREAM_ICON_PNG);
  // Half of a real PNG keeps a valid beginning, so a look at the start of the data is not enough
  // to refuse it; the picture has to be decoded.
  const std::vector<std::byte> truncated(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() / 2));
  // Keeps the 8 bytes of the PNG signature and fills up to 64 with one repeated byte, so the
  // signature matches but no valid chunk follows.
  std::vector<std::byte> signature_then_garbage(good.begin(), good.begin() + 8);
  signature_then_garbage.resize(64, std::byte{0x41});
  const std::string text = "not a picture";
  const std::vector<std::byte> not_png(reinterpret_cast<const std::byte*>(text.data()),
                                       reinterpret_cast<const std::byte*>(text.data()) + text.size());
  const struct {
    const char* what;
    std::vector<std::byte> bytes;
  } cases[] = {{"empty", {}}, {"text", not_png}, {"garbage after signature", signature_then_garbage},
               {"truncated", truncated}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TrayRecorder seen;
    auto tray = create_tray(seen.settings(c.bytes, false, "refused"));
    ASSERT_FALSE(tray);
    EXPECT_NE(tray.error().message().find("tray icon"), std::string::npos) << tray.error().message();
    // The folder may remain from an earlier tray, so its existence proves nothing. It must be
    // empty, which also needs the earlier trays to have removed their files.
    if (fs::exists(tray_folder())) {
      EXPECT_TRUE(fs::is_empty(tray_folder()));
    }
  }
}

// ---- Messages ----

using MessageTest = GtkTest;

TEST_F(MessageTest, each_button_set_answers_true_only_for_ok_or_yes) {
  GtkWidget* parent = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_show(parent);
  // Each row names the request, the GTK message type it should turn into, the response to simulate
  // and the expected answer. GTK_RESPONSE_DELETE_EVENT is what closing the window sends, so even a
  // dialog with nothing but an OK button can answer false.
  const struct {
    MessageRequest::Buttons buttons;
    MessageRequest::Kind kind;
    GtkMessageType type;
    GtkResponseType response;
    bool answer;
  } cases[] = {
      {MessageRequest::Buttons::Ok, MessageRequest::Kind::Info, GTK_MESSAGE_INFO, GTK_RESPONSE_OK, true},
      {MessageRequest::Buttons::Ok, MessageRequest::Kind::Info, GTK_MESSAGE_INFO, GTK_RESPONSE_DELETE_EVENT, false},
      {MessageRequest::Buttons::OkCancel, MessageRequest::Kind::Warning, GTK_MESSAGE_WARNING, GTK_RESPONSE_OK, true},
      {MessageRequest::Buttons::OkCancel, MessageRequest::Kind::Warning, GTK_MESSAGE_WARNING, GTK_RESPONSE_CANCEL,
       false},
      {MessageRequest::Buttons::YesNo, MessageRequest::Kind::Error, GTK_MESSAGE_ERROR, GTK_RESPONSE_YES, true},
      {MessageRequest::Buttons::YesNo, MessageRequest::Kind::Error, GTK_MESSAGE_ERROR, GTK_RESPONSE_NO, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "response " << c.response);
    // The text would give away any interpretation: tags and a bare ampersand would be read or
    // rejected by a markup parser, and %s would be consumed if the text were used as a printf
    // format.
    const MessageRequest request{"Remove <i>torrent</i>?", "Delete <b>x</b> & %s files?", c.kind, c.buttons};
    std::vector<bool> answers;
    show_message(GTK_WINDOW(parent), request, [&](bool yes) { answers.push_back(yes); });
    GtkWindow* dialog = the_dialog<MessageDialogs>();
    ASSERT_NE(dialog, nullptr);
    // show_message has returned and the dialog is visible, yet there is no answer: it does not
    // wait for the user in a nested loop.
    EXPECT_TRUE(answers.empty());
    EXPECT_STREQ(gtk_window_get_title(dialog), "Remove <i>torrent</i>?");
    EXPECT_TRUE(gtk_window_get_modal(dialog));
    EXPECT_EQ(gtk_window_get_transient_for(dialog), GTK_WINDOW(parent));
    GtkMessageType type{};
    gchar* text = nullptr;
    // Starts as TRUE so that the check below fails if the property is never filled in.
    gboolean markup = TRUE;
    // For a string property g_object_get hands out a copy, which is why `text` is freed below.
    g_object_get(dialog, "message-type", &type, "text", &text, "use-markup", &markup, nullptr);
    EXPECT_EQ(type, c.type);
    EXPECT_STREQ(text, request.text.c_str());
    EXPECT_FALSE(markup);
    g_free(text);
    // The label shows the text as typed, the tags included.
    GtkWidget* area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog));
    GList* labels = gtk_container_get_children(GTK_CONTAINER(area));
    ASSERT_NE(labels, nullptr);
    EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(labels->data)), request.text.c_str());
    g_list_free(labels);
    // Closing the window has no button of its own. For the other responses the button must exist,
    // or the user could never give that answer.
    if (c.response != GTK_RESPONSE_DELETE_EVENT) {
      EXPECT_NE(gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), c.response), nullptr);
    }

    // The response signal runs its handlers before this call returns, so the answer is there
    // without a turn of the loop.
    gtk_dialog_response(GTK_DIALOG(dialog), c.response);
    EXPECT_EQ(answers, std::vector<bool>{c.answer});
    // The dialog may go away later than the answer. The count is checked again afterwards, because
    // closing must not give a second answer.
    EXPECT_TRUE(iterate_until([] { return toplevels_of_type<MessageDialogs>().empty(); }));
    EXPECT_EQ(answers.size(), 1u);
  }
  // The parent is a plain window, which TearDown would leave alone.
  gtk_widget_destroy(parent);
}

TEST_F(MessageTest, a_dialog_destroyed_without_an_answer_answers_false_once) {
  // Destroyed directly, and with its parent.
  for (bool with_parent : {false, true}) {
    SCOPED_TRACE(with_parent ? "with parent" : "alone");
    // The run without a parent also covers a null parent window being passed to show_message.
    GtkWidget* parent = with_parent ? gtk_window_new(GTK_WINDOW_TOPLEVEL) : nullptr;
    std::vector<bool> answers;
    show_message(GTK_WINDOW(parent), {"t", "x", MessageRequest::Kind::Info, MessageRequest::Buttons::YesNo},
                 [&](bool yes) { answers.push_back(yes); });
    GtkWindow* dialog = the_dialog<MessageDialogs>();
    ASSERT_NE(dialog, nullptr);
    // With a parent, only the parent is destroyed, so the dialog has to follow it. The answer must
    // come out of this very call, as no loop turn lies between it and the check.
    gtk_widget_destroy(parent != nullptr ? parent : GTK_WIDGET(dialog));
    EXPECT_EQ(answers, std::vector<bool>{false});
    EXPECT_TRUE(toplevels_of_type<MessageDialogs>().empty());
  }
}

// ---- File picker ----

class FilePickerTest : public GtkTest {
 protected:
  // Two torrent files that differ in the case of their extension, one text file and a folder with
  // a space in its name. Each file holds its own name as content.
  void SetUp() override {
    for (const char* name : {"a.torrent", "B.TORRENT", "c.txt"}) std::ofstream(dir_.path() / name) << name;
    fs::create_directory(dir_.path() / "sub folder");
  }

  // Opens the picker, lets `choose` drive it, and returns every answer given.
  std::vector<std::optional<std::vector<std::string>>> run(const OpenRequest& request,
                                                           const std::function<void(GtkFileChooser*)>& choose) {
    std::vector<std::optional<std::vector<std::string>>> answers;
    // Answers are collected in a vector instead of a single variable, so a second answer shows up
    // as a size of 2.
    pick_files(nullptr, request, [&](std::optional<std::vector<std::string>> a) { answers.push_back(std::move(a)); });
    GtkWindow* dialog = the_dialog<FileChoosers>();
    // ADD_FAILURE and a return stand in for ASSERT_NE, because the ASSERT macros can only be used
    // in functions that return void.
    if (dialog == nullptr) {
      ADD_FAILURE() << "no file chooser";
      return answers;
    }
    EXPECT_STREQ(gtk_window_get_title(dialog), request.title.c_str());
    EXPECT_TRUE(gtk_window_get_modal(dialog));
    // `choose` has to end the dialog by a response or by destroying it. If it returns early, for
    // example on a failed ASSERT inside the lambda, the branch below reports the open chooser and
    // destroys it.
    choose(GTK_FILE_CHOOSER(dialog));
    if (!iterate_until([] { return toplevels_of_type<FileChoosers>().empty(); })) {
      ADD_FAILURE() << "the file chooser is still open";
      gtk_widget_destroy(GTK_WIDGET(dialog));  // answers now, while `answers` still exists
    }
    return answers;
  }

  static std::vector<std::string> chosen(GtkFileChooser* chooser) {
    std::vector<std::string> out;
    GSList* names = gtk_file_chooser_get_filenames(chooser);
    for (GSList* l = names; l != nullptr; l = l->next) out.emplace_back(static_cast<const char*>(l->data));
    // Both the list and the strings in it belong to the caller. Sorting afterwards lets a
    // selection be compared without regard to the order GTK reports.
    g_slist_free_full(names, g_free);
    std::ranges::sort(out);
    return out;
  }

  // The chooser keeps one pending selection while it loads a folder, and select_filename replaces the
  // selection: one file until the folder is loaded, then `more` (which returns the full wanted set).
  static void select_and_accept(GtkFileChooser* chooser, const std::vector<fs::path>& paths,
                                const std::function<std::vector<std::string>()>& more = {}) {
    gtk_file_chooser_select_filename(chooser, paths.front().c_str());
    // Waiting until the chooser reports the file shows that the folder is loaded, so `more` can
    // work on the full listing.
    EXPECT_TRUE(iterate_until([&] { return chosen(chooser) == std::vector{paths.front().string()}; }))
        << ::testing::PrintToString(chosen(chooser));
    std::vector<std::string> wanted;
    if (more) wanted = more();
    else wanted = {paths.front().string()};
    // `chosen` sorts its result, so the wanted set needs the same order for the comparison.
    std::ranges::sort(wanted);
    EXPECT_TRUE(iterate_until([&] { return chosen(chooser) == wanted; })) << ::testing::PrintToString(chosen(chooser));
    gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
  }

  TempDir dir_;
};

TEST_F(FilePickerTest, filters_match_extensions_in_any_case) {
  const OpenRequest request{"Open", {{"Torrent", {"torrent"}}, {"Any", {"torrent", "Txt"}}}, false, false};
  run(request, [](GtkFileChooser* chooser) {
    GSList* filters = gtk_file_chooser_list_filters(chooser);
    ASSERT_EQ(g_slist_length(filters), 2u);
    auto* torrent = GTK_FILE_FILTER(filters->data);
    auto* any = GTK_FILE_FILTER(filters->next->data);
    // Frees the list alone. The filters are owned by the chooser and remain usable while it is
    // open.
    g_slist_free(filters);
    EXPECT_STREQ(gtk_file_filter_get_name(torrent), "Torrent");
    EXPECT_EQ(gtk_file_chooser_get_filter(chooser), torrent);
    // The last three names mark the limits: only the final extension counts (f.torrent.part), a
    // bare name without a dot is no extension (torrent), and the dot must stand directly before it
    // (g.xtorrent). "Txt" in the request has to match both d.txt and E.TXT.
    const struct {
      const char* name;
      bool torrent;
      bool any;
    } cases[] = {{"a.torrent", true, true}, {"B.TORRENT", true, true}, {"c.Torrent", true, true},
                 {"d.txt", false, true},    {"E.TXT", false, true},    {"f.torrent.part", false, false},
                 {"torrent", false, false}, {"g.xtorrent", false, false}};
    for (const auto& c : cases) {
      GtkFileFilterInfo info{};
      // `contains` tells the filter which fields are filled in; here that is the display name
      // alone.
      info.contains = GTK_FILE_FILTER_DISPLAY_NAME;
      info.display_name = c.name;
      EXPECT_EQ(bool(gtk_file_filter_filter(torrent, &info)), c.torrent) << c.name;
      EXPECT_EQ(bool(gtk_file_filter_filter(any, &info)), c.any) << c.name;
    }
    // Closes the chooser; otherwise run() would wait out its limit and report it as still open.
    gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
  });
}

TEST_F(FilePickerTest, answers_the_chosen_local_paths_or_nothing_once) {
  const fs::path a = dir_.path() / "a.torrent";
  const fs::path b = dir_.path() / "B.TORRENT";
  const fs::path sub = dir_.path() / "sub folder";
  using Paths = std::vector<std::string>;

  auto one = run({"Open torrent", {{"Torrent", {"torrent"}}}, false, false},
                 [&](GtkFileChooser* c) { select_and_accept(c, {a}); });
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0], Paths{a.string()});

  // Select-all under the torrent filter: both files whatever the case of their extension, not the text file.
  auto two = run({"Open torrents", {{"Torrent", {"torrent"}}}, true, false}, [&](GtkFileChooser* c) {
    EXPECT_TRUE(gtk_file_chooser_get_select_multiple(c));
    select_and_accept(c, {a}, [&] {
      gtk_file_chooser_select_all(c);
      // Select-all takes the folder in as well, since the extension filter does not hide folders,
      // so it is taken out again to leave just files.
      gtk_file_chooser_unselect_filename(c, sub.c_str());
      return std::vector<std::string>{b.string(), a.string()};
    });
  });
  ASSERT_EQ(two.size(), 1u);
  ASSERT_TRUE(two[0].has_value());
  Paths got = *two[0];
  // Bytewise order puts capitals first: 'B' is 0x42 and 'a' is 0x61, so B.TORRENT comes before
  // a.torrent in the expected list.
  std::ranges::sort(got);
  EXPECT_EQ(got, (Paths{b.string(), a.string()}));

  auto folder = run({"Save to", {}, false, true}, [&](GtkFileChooser* c) {
    EXPECT_EQ(gtk_file_chooser_get_action(c), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
    select_and_accept(c, {sub});
  });
  ASSERT_EQ(folder.size(), 1u);
  EXPECT_EQ(folder[0], Paths{sub.string()});

  auto cancelled = run({"Open", {}, false, false},
                       [](GtkFileChooser* c) { gtk_dialog_response(GTK_DIALOG(c), GTK_RESPONSE_CANCEL); });
  // One comparison checks two things: there was exactly one answer, and it holds no paths.
  EXPECT_EQ(cancelled, std::vector<std::optional<Paths>>{std::nullopt});

  auto destroyed = run({"Open", {}, false, false}, [](GtkFileChooser* c) { gtk_widget_destroy(GTK_WIDGET(c)); });
  EXPECT_EQ(destroyed, std::vector<std::optional<Paths>>{std::nullopt});
}

// ---- Opener ----

// The handler that the test registers as the default for web URLs, text files and folders: it writes
// the URI it gets to a file (written under another name and renamed, so it is read whole).
fs::path handled_uri_file() { return fs::path(g_get_user_data_dir()) / "handled-uri"; }

void register_test_handler() {
  const fs::path data = g_get_user_data_dir();
  const fs::path config = g_get_user_config_dir();
  fs::create_directories(data / "applications");
  fs::create_directories(config);
  const fs::path script = data / "handler.sh";
  // printf '%s' adds no newline, so the file equals the argument byte for byte. Both names lie in
  // the same folder, which makes mv a plain rename.
  std::ofstream(script) << "#!/bin/sh\nprintf '%s' \"$1\" > '" << handled_uri_file().string() << ".tmp' && mv '"
                        << handled_uri_file().string() << ".tmp' '" << handled_uri_file().string() << "'\n";
  // A file made by ofstream is not executable, and the Exec line below starts the script directly.
  fs::permissions(script, fs::perms::owner_all);
  // The entry declares which types it can open, and mimeapps.list below makes it the default for
  // the same four. %u passes one URL or file per start.
  std::ofstream(data / "applications" / "orvalstream-test-handler.desktop")
      << "[Desktop Entry]\nType=Application\nName=Test handler\nExec=" << script.string()
      << " %u\nMimeType=x-scheme-handler/https;x-scheme-handler/http;text/plain;inode/directory;\n";
  std::ofstream(config / "mimeapps.list")
      << "[Default Applications]\n"
         "x-scheme-handler/https=orvalstream-test-handler.desktop\n"
         "x-scheme-handler/http=orvalstream-test-handler.desktop\n"
         "text/plain=orvalstream-test-handler.desktop\n"
         "inode/directory=orvalstream-test-handler.desktop\n";
}

// The URI the handler was started with, once it has run.
std::optional<std::string> handled_uri() {
  // The handler is a separate process, so the file is polled for. If it does not appear in time,
  // the result stays empty and the caller's comparison fails.
  std::optional<std::string> got;
  iterate_until([&] {
    if (fs::exists(handled_uri_file())) got = read_file(handled_uri_file());
    return got.has_value();
  });
  std::error_code ec;
  // Removed so that the next call waits for a new start of the handler and cannot pick up this URI
  // again.
  fs::remove(handled_uri_file(), ec);
  return got;
}

TEST(Opener, refuses_urls_outside_the_scope_unopened) {
  const PageGrant grant;
  for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "data:text/html,<p>x</p>", "/etc/passwd",
                          "ftp://example.org/x"}) {
    auto opened = open_url(grant, url);
    ASSERT_FALSE(opened) << url;
    EXPECT_EQ(opened.error().message(), "opener.open_url not allowed for URL \"" + std::string(url) + "\"");
  }
  EXPECT_FALSE(fs::exists(handled_uri_file()));
}

TEST(Opener, hands_web_urls_files_and_folders_to_the_default_handler) {
  const PageGrant grant;
  // The escaped space and the ampersand show that the URL arrives unchanged: neither decoded nor
  // split by a shell on the way.
  const std::string url = "https://example.org/a%20b?q=1&r=2";
  auto opened = open_url(grant, url);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(handled_uri(), url);

  TempDir dir;
  const fs::path file = dir.path() / "read me.txt";
  std::ofstream(file) << "text";
  // GIO hands a local file:// URI to a %u handler as its path.
  auto file_opened = open_path(file.string());
  ASSERT_TRUE(file_opened) << file_opened.error().message();
  EXPECT_EQ(handled_uri(), file.string());

  // No file manager on this bus: the folder opens instead.
  auto revealed = reveal_item_in_dir(file.string());
  ASSERT_TRUE(revealed) << revealed.error().message();
  EXPECT_EQ(handled_uri(), dir.path().string());
}

TEST(Opener, a_missing_path_is_an_error_naming_it) {
  const std::string missing = "/nonexistent/orvalstream/x.torrent";
  // Both functions have the same signature, so one loop can call them through pointers.
  for (auto call : {&open_path, &reveal_item_in_dir}) {
    auto result = call(missing);
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().chain_text().find(missing), std::string::npos) << result.error().chain_text();
  }
  EXPECT_FALSE(fs::exists(handled_uri_file()));
}

// ---- Process ----

// Starts the probe and waits for it; the exit status, or nothing when it had to be killed.
std::optional<int> run_probe(std::vector<std::string> args, const char* extra_env = nullptr) {
  // argv points into the strings of `args`, which is taken by value so that they are writable and
  // live until the spawn. The list must end with a null pointer.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  gchar** envp = g_get_environ();
  // g_environ_setenv takes over the array and may return another one, so the result has to replace
  // `envp`.
  if (extra_env != nullptr) envp = g_environ_setenv(envp, extra_env, "1", TRUE);
  GPid pid = 0;
  GError* error = nullptr;
  // Without G_SPAWN_DO_NOT_REAP_CHILD, GLib would reap the child itself and the watch below could
  // not obtain its status.
  const bool started =
      g_spawn_async(nullptr, argv.data(), envp, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &pid, &error);
  g_strfreev(envp);
  if (!started) {
    ADD_FAILURE() << error->message;
    g_error_free(error);
    return std::nullopt;
  }
  std::optional<int> status;
  // The watch writes through a pointer to the local `status`. That is why the timeout path waits
  // once more after the kill: the watch should fire while the variable still exists. The value is
  // the raw wait status, to be taken apart with WIFEXITED and WEXITSTATUS.
  g_child_watch_add(
      pid, [](GPid, gint s, gpointer data) { *static_cast<std::optional<int>*>(data) = s; }, &status);
  if (!iterate_until([&] { return status.has_value(); })) {
    ::kill(pid, SIGKILL);
    iterate_until([&] { return status.has_value(); });
    ADD_FAILURE() << "the probe did not end";
    return std::nullopt;
  }
  return status;
}

TEST(ProcessControl, restart_keeps_the_arguments_runs_the_hooks_and_leaks_no_descriptors) {
  TempDir dir;
  const fs::path out = dir.path() / "probe.txt";
  // The first argument after the program is the output file, and the expected listing starts
  // behind it. The rest are the difficult kinds: one with a space, an empty one, one with
  // non-ASCII letters and one with an equals sign.
  const auto status = run_probe({ORVALSTREAM_RESTART_PROBE, out.string(), "--restart-probe", "two words", "",
                                 "ünïcode", "--flag=x"});
  ASSERT_TRUE(status);
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 7);
  // Exit hooks run in reverse order of their numbers, and the one that hook 2 adds while the hooks
  // are running comes next, before hook 1.
  EXPECT_EQ(read_file(out),
            "arg: --restart-probe\n"
            "arg: two words\n"
            "arg: \n"
            "arg: ünïcode\n"
            "arg: --flag=x\n"
            "hook: ran\n"
            "exit hook 3\n"
            "exit hook 2\n"
            "exit hook added by 2\n"
            "exit hook 1\n");
}

// After an install has renamed a new file over the program, the restart runs the new file, not the
// deleted one that /proc/self/exe still names.
TEST(ProcessControl, restart_runs_the_file_now_at_the_program_path) {
  TempDir dir;
  const fs::path probe = dir.path() / "probe";
  // The program file is replaced during this test, so it works on a copy. copy_file carries the
  // permissions over, which keeps the copy executable.
  fs::copy_file(ORVALSTREAM_RESTART_PROBE, probe);
  const fs::path out = dir.path() / "probe.txt";
  const auto status = run_probe({probe.string(), out.string(), "--restart-probe"}, "ORVALSTREAM_PROBE_REPLACE");
  ASSERT_TRUE(status);
  ASSERT_TRUE(WIFEXITED(*status));
  ASSERT_EQ(WEXITSTATUS(*status), 7) << read_file(out);
  // The newline directly after the path matters: for a deleted program Linux appends " (deleted)"
  // to the /proc/self/exe link, and that would not match.
  EXPECT_NE(read_file(out).find("exe: " + probe.string() + "\n"), std::string::npos) << read_file(out);
}

TEST(ProcessControl, restart_without_remembered_arguments_fails_before_the_hooks) {
  bool ran = false;
  add_before_exit_hook([&ran] { ran = true; });
  // A successful restart would not come back, so the return value is an error and not a result to
  // test. This program's main hands no arguments over to be remembered, which leads to the failure
  // wanted here.
  const vezadivo::Error error = restart_process();
  EXPECT_NE(error.message().find("not remembered"), std::string::npos) << error.message();
  EXPECT_FALSE(ran);
}

// ---- Desktop entry ----

// Read as a key file: GIO's own loader refuses an entry whose program is not installed.
TEST(DesktopEntry, reads_as_an_application_for_magnet_links_and_torrent_files) {
  GKeyFile* entry = g_key_file_new();
  GError* error = nullptr;
  ASSERT_TRUE(g_key_file_load_from_file(entry, ORVALSTREAM_DESKTOP_ENTRY, G_KEY_FILE_NONE, &error)) << error->message;
  const struct {
    const char* key;
    const char* value;
  } cases[] = {{"Type", "Application"},
               {"Name", "Orvalstream"},
               {"Exec", "orvalstream %U"},
               {"Icon", "com.orvalstream.app"},
               {"Terminal", "false"},
               {"Categories", "Network;FileTransfer;P2P;"},
               {"MimeType", "x-scheme-handler/magnet;application/x-bittorrent;"}};
  for (const auto& c : cases) {
    // A missing key gives null, which EXPECT_STREQ reports as a mismatch without crashing. The
    // list values are read as plain strings, so their closing semicolons belong to the comparison.
    gchar* value = g_key_file_get_string(entry, G_KEY_FILE_DESKTOP_GROUP, c.key, nullptr);
    EXPECT_STREQ(value, c.value) << c.key;
    g_free(value);
  }
  g_key_file_free(entry);
}

TEST(DesktopEntry, passes_desktop_file_validate) {
  gchar* tool = g_find_program_in_path("desktop-file-validate");
  if (tool == nullptr) GTEST_SKIP() << "desktop-file-validate is not installed (package desktop-file-utils)";
  const gchar* argv[] = {tool, ORVALSTREAM_DESKTOP_ENTRY, nullptr};
  gchar* out = nullptr;
  gint status = 0;
  GError* error = nullptr;
  // Standard output is captured to explain a failure, and standard error is discarded. `tool` can
  // be freed only after this call, because argv points to it.
  const bool ran = g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_STDERR_TO_DEV_NULL, nullptr,
                                nullptr, &out, nullptr, &status, &error);
  g_free(tool);
  ASSERT_TRUE(ran) << error->message;
  // True only when the tool exited normally with status 0; an end by a signal counts as a failure
  // too.
  EXPECT_TRUE(g_spawn_check_wait_status(status, nullptr)) << out;
  g_free(out);
}

}  // namespace
}  // namespace orvalstream::platform

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // The test writes handlers and mime defaults into the XDG folders: only the wrapper's private ones.
  if (std::getenv("ORVALSTREAM_DESKTOP_TEST_ROOT") == nullptr) {
    std::fprintf(stderr, "run under tests/desktop/x-session, which gives the test private XDG folders\n");
    return 1;
  }
  // Before GIO first reads the XDG folders, which it then caches.
  orvalstream::platform::register_test_handler();
  // gtk_init_check reports a missing display by its return value, where gtk_init would end the
  // program without the hint below.
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "no display: run under tests/desktop/x-session\n");
    return 1;
  }
  return RUN_ALL_TESTS();
}
