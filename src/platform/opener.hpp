// Hands URLs, files and folders to the desktop's default handlers (GIO).
#pragma once

#include <string_view>

#include "vezadivo_core/error.hpp"

namespace orvalstream::platform {

class PageGrant;

// Opens a URL that the grant's opener scope allows; anything else is refused unopened.
[[nodiscard]] vezadivo::Result<void> open_url(const PageGrant& grant, std::string_view url);

// Opens a local file or folder with its default application.
[[nodiscard]] vezadivo::Result<void> open_path(std::string_view path);

// Shows a file in its folder: the file manager's ShowItems where one answers on the session bus,
// else the folder itself.
[[nodiscard]] vezadivo::Result<void> reveal_item_in_dir(std::string_view path);

}  // namespace orvalstream::platform
