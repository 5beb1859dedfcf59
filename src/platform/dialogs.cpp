#include "platform/dialogs.hpp"

namespace orvalstream::platform {

void show_message(GtkWindow*, const MessageRequest&, std::function<void(bool)> done) { done(false); }

void pick_files(GtkWindow*, const OpenRequest&, std::function<void(std::optional<std::vector<std::string>>)> done) {
  done(std::nullopt);
}

}  // namespace orvalstream::platform
