// Per-user folders of one engine component ("session", "dht").
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "vezadivo_core/error.hpp"

namespace vezadivo::core {

// Linux layout (XDG base directories; Linux has no roaming/local split, so the pairs coincide):
//   configuration, preference, local configuration:  $XDG_CONFIG_HOME/com.tovik.<app>  (~/.config/...)
//   data, local data:                                $XDG_DATA_HOME/com.tovik.<app>    (~/.local/share/...)
//   cache:                                           $XDG_CACHE_HOME/com.tovik.<app>   (~/.cache/...)
// The reverse-domain folder name keeps qualifier, organisation and application together, so a
// component named "session" never lands in a folder that plain name could share with others.
struct ProjectDirectories {
  std::filesystem::path project_path;
  std::filesystem::path config_dir;
  std::filesystem::path config_local_dir;
  std::filesystem::path data_dir;
  std::filesystem::path data_local_dir;
  std::filesystem::path cache_dir;
  std::filesystem::path preference_dir;
};

// Computes the folders; creates nothing.
[[nodiscard]] Result<ProjectDirectories> project_config_dir(std::string_view app_name);

// The same over a given environment lookup (name -> value, absent when unset).
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
[[nodiscard]] Result<ProjectDirectories> project_config_dir(std::string_view app_name, const EnvLookup& env);

}  // namespace vezadivo::core
