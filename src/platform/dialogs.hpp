// Modal GTK dialogs for the page: messages with one or two buttons and the file picker. Plain text
// only (no markup). Call on the GTK thread; the answer comes on the GTK thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

typedef struct _GtkWindow GtkWindow;

namespace orvalstream::platform {

struct MessageRequest {
  enum class Kind { Info, Warning, Error };
  enum class Buttons { Ok, OkCancel, YesNo };
  std::string title;
  std::string text;
  Kind kind = Kind::Info;
  Buttons buttons = Buttons::Ok;
};

// true for OK or Yes; false for Cancel, No or a dialog closed without an answer.
void show_message(GtkWindow* parent, const MessageRequest& request, std::function<void(bool)> done);

struct FileFilter {
  std::string name;                     // "Torrent"
  std::vector<std::string> extensions;  // without the dot: "torrent"
};

struct OpenRequest {
  std::string title;
  std::vector<FileFilter> filters;
  bool multiple = false;
  bool directory = false;
};

// The chosen local paths, or nullopt when the user cancelled.
void pick_files(GtkWindow* parent, const OpenRequest& request,
                std::function<void(std::optional<std::vector<std::string>>)> done);

}  // namespace orvalstream::platform
