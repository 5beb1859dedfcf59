// What the end-to-end test needs of another desktop program in its X session:
//   orvalstream-desktop-probe drag-source FILE...
//     shows a window that drags FILE... as a uri list, prints "READY <window id>", prints "DROPPED" or
//     "NOT DROPPED" when a drag from it ends, and ends by itself then or after 60 s
//   orvalstream-desktop-probe clipboard
//     prints the text on the X clipboard; ends with 1 when it holds none
#include <gtk/gtk.h>
#include <gtk/gtkx.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct DragSource {
  std::vector<std::string> uris;
  int exit_code = 1;
};

void on_drag_data_get(GtkWidget*, GdkDragContext*, GtkSelectionData* selection, guint, guint, gpointer data) {
  auto* source = static_cast<DragSource*>(data);
  std::vector<gchar*> uris;
  for (auto& uri : source->uris) uris.push_back(uri.data());
  uris.push_back(nullptr);
  gtk_selection_data_set_uris(selection, uris.data());
}

void on_drag_end(GtkWidget*, GdkDragContext* context, gpointer data) {
  auto* source = static_cast<DragSource*>(data);
  // The target's answer to the drop: a refused or cancelled drag ends without a selected action.
  const bool dropped = gdk_drag_context_get_selected_action(context) != 0;
  std::printf("%s\n", dropped ? "DROPPED" : "NOT DROPPED");
  std::fflush(stdout);
  source->exit_code = dropped ? 0 : 1;
  gtk_main_quit();
}

int drag_source(int argc, char** argv) {
  DragSource source;
  for (int i = 2; i < argc; ++i) {
    GError* error = nullptr;
    gchar* uri = g_filename_to_uri(argv[i], nullptr, &error);
    if (!uri) {
      std::fprintf(stderr, "drag-source: %s\n", error->message);
      g_error_free(error);
      return 2;
    }
    source.uris.emplace_back(uri);
    g_free(uri);
  }

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "orvalstream-drag-source");
  gtk_window_set_default_size(GTK_WINDOW(window), 160, 120);
  GtkWidget* box = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(box), gtk_label_new("drag me"));
  gtk_container_add(GTK_CONTAINER(window), box);

  GtkTargetEntry uri_list{const_cast<gchar*>("text/uri-list"), 0, 0};
  gtk_drag_source_set(box, GDK_BUTTON1_MASK, &uri_list, 1, GDK_ACTION_COPY);
  g_signal_connect(box, "drag-data-get", G_CALLBACK(on_drag_data_get), &source);
  g_signal_connect(box, "drag-end", G_CALLBACK(on_drag_end), &source);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  g_timeout_add_seconds(
      60, [](gpointer) -> gboolean { return gtk_main_quit(), G_SOURCE_REMOVE; }, nullptr);

  gtk_widget_show_all(window);
  std::printf("READY %lu\n", static_cast<unsigned long>(gdk_x11_window_get_xid(gtk_widget_get_window(window))));
  std::fflush(stdout);
  gtk_main();
  return source.exit_code;
}

int clipboard() {
  gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
  if (!text) return 1;
  std::printf("%s\n", text);
  g_free(text);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc >= 3 && std::strcmp(argv[1], "drag-source") == 0) return drag_source(argc, argv);
  if (argc == 2 && std::strcmp(argv[1], "clipboard") == 0) return clipboard();
  std::fprintf(stderr, "usage: orvalstream-desktop-probe drag-source FILE... | clipboard\n");
  return 2;
}
