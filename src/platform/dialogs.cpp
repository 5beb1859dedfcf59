/*
 * Shows modal GTK message and file-choosing dialogs without blocking: each call builds a dialog,
 * shows it and returns, and the result arrives later through the caller's callback. A
 * heap-allocated Pending ties that callback to the dialog's "response" and "destroy" signals, and
 * whichever comes first supplies the answer. A response handler must answer before it destroys the
 * dialog, because destruction answers with the fallback and then frees the Pending.
 */
#include "platform/dialogs.hpp"

#include <gtk/gtk.h>

#include <utility>

namespace orvalstream::platform {
namespace {

// One answer per dialog: a response answers and destroys it; a destroy without a response answers
// with "no". The state lives until the dialog's handlers go, which is after its "destroy".
template <class Answer>
struct Pending {
  std::function<void(Answer)> done;
  bool answered = false;

  // The flag is set before the callback runs, so a callback that destroys the dialog cannot cause
  // a second answer. Moving the function to a local keeps it alive even if that destruction frees
  // this object. An empty function is skipped.
  void answer(Answer value) {
    if (answered) return;
    answered = true;
    auto handler = std::move(done);
    if (handler) handler(std::move(value));
  }
};

// Takes ownership of `pending`. `on_response` receives it as a borrowed pointer and must not touch
// it after destroying the dialog.
template <class Answer>
void attach(GtkWidget* dialog, Pending<Answer>* pending, GCallback on_response, Answer on_destroy) {
  g_signal_connect(dialog, "response", on_response, pending);
  struct Destroyed {
    Pending<Answer>* pending;
    Answer answer;
  };
  // The closure notify frees the state when the handler is disconnected, so this works for a
  // parent's destruction as well as for a response.
  g_signal_connect_data(
      dialog, "destroy",
      G_CALLBACK(+[](GtkWidget*, gpointer data) {
        auto* d = static_cast<Destroyed*>(data);
        d->pending->answer(d->answer);
      }),
      new Destroyed{pending, std::move(on_destroy)},
      [](gpointer data, GClosure*) {
        auto* d = static_cast<Destroyed*>(data);
        delete d->pending;
        delete d;
      },
      GConnectFlags{});
}

GtkMessageType message_type(MessageRequest::Kind kind) {
  switch (kind) {
    case MessageRequest::Kind::Info: return GTK_MESSAGE_INFO;
    case MessageRequest::Kind::Warning: return GTK_MESSAGE_WARNING;
    case MessageRequest::Kind::Error: return GTK_MESSAGE_ERROR;
  }
  return GTK_MESSAGE_INFO;
}

GtkButtonsType buttons_type(MessageRequest::Buttons buttons) {
  switch (buttons) {
    case MessageRequest::Buttons::Ok: return GTK_BUTTONS_OK;
    case MessageRequest::Buttons::OkCancel: return GTK_BUTTONS_OK_CANCEL;
    case MessageRequest::Buttons::YesNo: return GTK_BUTTONS_YES_NO;
  }
  return GTK_BUTTONS_OK;
}

// "*.torrent" matching "A.TORRENT" too: GTK 3 filters have no case-insensitive suffix rule, so each
// letter becomes a bracket of both cases; pattern characters are escaped.
std::string extension_pattern(std::string_view extension) {
  // Letters are bracketed and other characters kept: "mp4" gives "*.[mM][pP]4". The ASCII tests
  // ignore the locale, so bytes of a UTF-8 character pass through unchanged.
  std::string pattern = "*.";
  for (char c : extension) {
    if (g_ascii_isalpha(c)) {
      pattern += '[';
      pattern += g_ascii_tolower(c);
      pattern += g_ascii_toupper(c);
      pattern += ']';
    } else {
      if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') pattern += '\\';
      pattern += c;
    }
  }
  return pattern;
}

}  // namespace

void show_message(GtkWindow* parent, const MessageRequest& request, std::function<void(bool)> done) {
  // "%s": the text is never read as a format or as markup.
  GtkWidget* dialog = gtk_message_dialog_new(parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                             message_type(request.kind), buttons_type(request.buttons), "%s",
                                             request.text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), request.title.c_str());
  auto* pending = new Pending<bool>{std::move(done)};
  attach(dialog, pending,
         G_CALLBACK(+[](GtkDialog* self, gint response, gpointer data) {
           // Cancel, No and closing the window all count as false.
           static_cast<Pending<bool>*>(data)->answer(response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES);
           // This emits "destroy", whose fallback answer is ignored by now, and frees `data`.
           gtk_widget_destroy(GTK_WIDGET(self));
         }),
         false);
  gtk_widget_show(dialog);
}

// `done` receives either a non-empty list of paths or nullopt, the latter for a cancel or a closed
// dialog.
void pick_files(GtkWindow* parent, const OpenRequest& request,
                std::function<void(std::optional<std::vector<std::string>>)> done) {
  using Answer = std::optional<std::vector<std::string>>;
  const GtkFileChooserAction action =
      request.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
  // The in-process dialog and not the portal's native one: the program owns its answer and tests can drive it.
  GtkWidget* dialog = gtk_file_chooser_dialog_new(request.title.c_str(), parent, action, "_Cancel",
                                                  GTK_RESPONSE_CANCEL, request.directory ? "_Select" : "_Open",
                                                  GTK_RESPONSE_ACCEPT, nullptr);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  gtk_file_chooser_set_select_multiple(chooser, request.multiple);
  for (const FileFilter& f : request.filters) {
    // The new filter has a floating reference that the chooser takes over when it is added, so it
    // is not unreferenced here.
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const std::string& extension : f.extensions) {
      gtk_file_filter_add_pattern(filter, extension_pattern(extension).c_str());
    }
    gtk_file_chooser_add_filter(chooser, filter);
  }

  auto* pending = new Pending<Answer>{std::move(done)};
  attach(dialog, pending,
         G_CALLBACK(+[](GtkDialog* self, gint response, gpointer data) {
           Answer answer;
           if (response == GTK_RESPONSE_ACCEPT) {
             std::vector<std::string> paths;
             // The caller owns both the list and its file objects, hence the full free after the
             // loop.
             GSList* files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(self));
             for (GSList* l = files; l != nullptr; l = l->next) {
               // Local paths only: a file without one is left out.
               if (gchar* path = g_file_get_path(G_FILE(l->data))) {
                 paths.emplace_back(path);
                 g_free(path);
               }
             }
             g_slist_free_full(files, g_object_unref);
             // Accepting with no local path leaves the answer at nullopt, the same as a cancel.
             if (!paths.empty()) answer = std::move(paths);
           }
           static_cast<Pending<Answer>*>(data)->answer(std::move(answer));
           gtk_widget_destroy(GTK_WIDGET(self));
         }),
         Answer{});
  gtk_widget_show(dialog);
}

}  // namespace orvalstream::platform
