// Per-user folders after the XDG base directory rules.
#include "vezadivo_core/config_dir.hpp"

#include <fmt/format.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace vezadivo::core {
namespace {

// Works out an application's config, data and cache folders from environment lookups. Each base
// folder comes from its own XDG variable or, failing that, from a fixed place below HOME, and the
// project name is appended to it. The overload without a lookup reads the process environment and
// can ask the user database for HOME.
constexpr std::string_view kQualifier = "com";
constexpr std::string_view kOrganisation = "tovik";

// Only absolute values count: the XDG rules say relative ones are to be ignored.
std::optional<std::filesystem::path> absolute_env(const EnvLookup& env, const char* name) {
  auto v = env(name);
  if (!v || v->empty() || (*v)[0] != '/') return std::nullopt;
  return std::filesystem::path(*v);
}

}  // namespace

Result<ProjectDirectories> project_config_dir(std::string_view app_name, const EnvLookup& env) {
  const auto home = absolute_env(env, "HOME");
  auto base = [&](const char* var, const char* fallback) -> std::optional<std::filesystem::path> {
    if (auto v = absolute_env(env, var)) return v;
    if (home) return *home / fallback;
    return std::nullopt;
  };
  const auto config = base("XDG_CONFIG_HOME", ".config");
  const auto data = base("XDG_DATA_HOME", ".local/share");
  const auto cache = base("XDG_CACHE_HOME", ".cache");
  // A missing HOME is an error only if at least one of the three XDG variables is unusable too.
  if (!config || !data || !cache) {
    return fail(fmt::format("cannot determine project directory for {}.{}.{}", kQualifier, kOrganisation, app_name));
  }
  const std::filesystem::path project = fmt::format("{}.{}.{}", kQualifier, kOrganisation, app_name);
  ProjectDirectories d;
  d.project_path = project;
  d.config_dir = *config / project;
  // The local and preference folders have no variables of their own and share the config and data
  // paths.
  d.config_local_dir = d.config_dir;
  d.data_dir = *data / project;
  d.data_local_dir = d.data_dir;
  d.cache_dir = *cache / project;
  d.preference_dir = d.config_dir;
  return d;
}

Result<ProjectDirectories> project_config_dir(std::string_view app_name) {
  return project_config_dir(app_name, [](const char* name) -> std::optional<std::string> {
    if (const char* v = std::getenv(name)) return std::string(v);
    if (std::string_view(name) == "HOME") {
      // No $HOME (a service, a stripped environment): ask the user database.
      long size = sysconf(_SC_GETPW_R_SIZE_MAX);
      // sysconf gives -1 where the system states no size, hence the fixed fallback.
      std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
      passwd pw{};
      passwd* found = nullptr;
      // getpwuid_r also returns 0 when the user has no entry; only a non-null found tells that
      // there is one.
      if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir) {
        // pw_dir points into buf, so it has to be copied before buf goes away.
        return std::string(found->pw_dir);
      }
    }
    return std::nullopt;
  });
}

}  // namespace vezadivo::core
