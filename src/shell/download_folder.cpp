/*
 * Works out the folder that downloads are saved in. A snapshot of the environment is taken first,
 * and the path is then derived from that snapshot, so the same rules can be run on made-up values.
 * With an absolute home the user-dirs.dirs text decides, falling back to Downloads, and nothing is
 * created on disk. Without one, the data, runtime and working folders are tried in that order and
 * the result is created at once.
 */
#include "shell/download_folder.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string_view>
#include <system_error>
#include <vector>

namespace orvalstream::shell {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFolderName = "Orvalstream";

std::optional<std::string> env_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

std::optional<std::string> account_home() {
  // sysconf gives -1 when the system states no limit, hence the fixed size below.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // getpwuid_r returns 0 even when the user has no entry, so `found` has to be tested as well.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr || *found->pw_dir == '\0') {
    return std::nullopt;
  }
  // pw_dir points into `buffer`, which ends with this function, so the text is copied out.
  return std::string(found->pw_dir);
}

// Only absolute paths count: a relative one would depend on where the program was started.
std::optional<fs::path> absolute_or_none(const std::optional<std::string>& value) {
  if (!value || value->empty()) return std::nullopt;
  fs::path path(*value);
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

// The text between the quotes, with the shell-style escapes the file may use undone.
std::optional<std::string> quoted_value(std::string_view rest) {
  if (rest.empty() || rest.front() != '"') return std::nullopt;
  std::string out;
  for (std::size_t i = 1; i < rest.size(); ++i) {
    const char c = rest[i];
    if (c == '"') return out;
    // The character after a backslash is taken as it is, so an escaped quote does not end the
    // value. The text "a\"b" gives a"b.
    if (c == '\\' && i + 1 < rest.size()) {
      out.push_back(rest[++i]);
      continue;
    }
    out.push_back(c);
  }
  // Without a closing quote there is no value, and the caller skips the line.
  return std::nullopt;
}

}  // namespace

DownloadFolderEnvironment DownloadFolderEnvironment::current() {
  DownloadFolderEnvironment env;
  env.home = env_value("HOME");
  if (!env.home) env.home = account_home();
  env.config_home = env_value("XDG_CONFIG_HOME");
  env.data_home = env_value("XDG_DATA_HOME");
  env.runtime_dir = env_value("XDG_RUNTIME_DIR");
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  // When the current folder can't be read, the field stays absent.
  if (!ec) env.working_folder = cwd.string();
  return env;
}

std::optional<fs::path> user_dirs_download_dir(const std::string& text, const fs::path& home) {
  std::istringstream lines(text);
  std::string line;
  std::optional<fs::path> found;
  while (std::getline(lines, line)) {
    std::string_view view(line);
    while (!view.empty() && (view.front() == ' ' || view.front() == '\t')) view.remove_prefix(1);
    constexpr std::string_view kKey = "XDG_DOWNLOAD_DIR=";
    if (!view.starts_with(kKey)) continue;
    auto value = quoted_value(view.substr(kKey.size()));
    if (!value) continue;
    std::string_view rest(*value);
    fs::path path;
    // The name must end after $HOME, so "$HOMEDIR/x" is not expanded and the line is skipped as
    // not absolute.
    if (rest.starts_with("$HOME") && (rest.size() == 5 || rest[5] == '/')) {
      // The slashes go too, because joining a path that starts with "/" would replace `home`
      // instead of extending it.
      rest.remove_prefix(5);
      while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
      path = home / std::string(rest);
    } else if (rest.starts_with("/")) {
      path = std::string(rest);
    } else {
      continue;
    }
    // Set to the home folder itself, the folder is switched off.
    if (path.lexically_normal() == home.lexically_normal() ||
        path.lexically_normal() == (home / "").lexically_normal()) {
      // This also cancels an earlier valid assignment, so the caller falls back to Downloads.
      found.reset();
      continue;
    }
    found = path;  // the last assignment wins, as when the file is sourced
  }
  return found;
}

fs::path resolve_download_folder(const DownloadFolderEnvironment& env) {
  if (const auto home = absolute_or_none(env.home)) {
    const fs::path config = absolute_or_none(env.config_home).value_or(*home / ".config");
    std::ifstream file(config / "user-dirs.dirs", std::ios::binary);
    // An unreadable or absent file is no error; the default below is used.
    if (file) {
      std::ostringstream text;
      text << file.rdbuf();
      if (auto dir = user_dirs_download_dir(text.str(), *home)) return *dir / kFolderName;
    }
    return *home / "Downloads" / kFolderName;
  }
  // No home: a folder of this user alone, private from the start.
  fs::path base = absolute_or_none(env.data_home)
                      .or_else([&] { return absolute_or_none(env.runtime_dir); })
                      .or_else([&] { return absolute_or_none(env.working_folder); })
                      .value_or(fs::path("."));
  fs::path folder = base / kFolderName;
  std::error_code ec;
  // Only the base is made with the usual permissions; the last folder is made separately so that
  // it has mode 0700 from its first moment.
  fs::create_directories(base, ec);
  (void)::mkdir(folder.c_str(), 0700);  // an existing folder is left as it is
  return folder;
}

fs::path resolve_download_folder() { return resolve_download_folder(DownloadFolderEnvironment::current()); }

}  // namespace orvalstream::shell
