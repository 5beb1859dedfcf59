// The extensions that the web interface's build output uses, and their MIME types.
#include "platform/asset_mime.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

namespace orvalstream::platform {

// Takes what follows the last dot of the last segment and looks it up in kTypes. "/app.min.JS"
// gives "text/javascript"; "/app.js.map" has the extension "map" and gets the default.
std::string_view mime_type_for_path(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kTypes{{
      {"html", "text/html"},
      {"js", "text/javascript"},
      {"mjs", "text/javascript"},
      {"css", "text/css"},
      {"json", "application/json"},
      {"png", "image/png"},
      {"svg", "image/svg+xml"},
  }};
  const std::string_view name = path.substr(path.rfind('/') + 1);  // npos + 1 is 0: the whole path
  const std::size_t dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    const std::string_view ext = name.substr(dot + 1);
    for (const auto& [known, type] : kTypes) {
      // Only the path's side is lowered, so the extensions in kTypes must be written in lower
      // case. Ranges of different length do not match.
      if (std::ranges::equal(ext, known, [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) == b;
          })) {
        return type;
      }
    }
  }
  return "application/octet-stream";
}

}  // namespace orvalstream::platform
