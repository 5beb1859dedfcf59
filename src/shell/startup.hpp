// The program's start: launch arguments turned into torrents to add, the engine session started in
// the background, the tray, close-to-tray, and the hand-over of a second start.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vezadivo_core/error.hpp"

namespace vezadivo {
class TorrentSession;
}

namespace orvalstream::platform {
class DesktopApp;
}

namespace orvalstream::shell {

// One process argument that names a torrent.
struct LaunchSource {
  struct Magnet {
    std::string link;  // the whole argument, unchanged
    bool operator==(const Magnet&) const = default;
  };
  struct TorrentFile {
    std::filesystem::path path;  // as given; relative to the reading process's working directory
    bool operator==(const TorrentFile&) const = default;
  };
  std::variant<Magnet, TorrentFile> value;

  bool operator==(const LaunchSource&) const = default;
};

// Magnet links by their case-sensitive "magnet:" prefix; arguments starting with "-" are dropped;
// otherwise an existing path (links followed) whose extension is exactly "torrent". A relative path
// is tested against `base` when `base` is not empty, and is then given joined to it.
[[nodiscard]] std::optional<LaunchSource> classify_launch_argument(std::string_view argument,
                                                                   const std::filesystem::path& base = {});

// The arguments after the first (the program's path), classified in order; duplicates kept.
[[nodiscard]] std::vector<LaunchSource> collect_startup_sources(std::span<const std::string> args);

// The same for a second start, whose relative paths mean its own working directory `cwd`.
[[nodiscard]] std::vector<LaunchSource> collect_instance_sources(std::span<const std::string> args,
                                                                 const std::filesystem::path& cwd);


// Adds one source with default settings; failures only as a line on standard error.
[[nodiscard]] boost::asio::awaitable<void> add_from_source(std::shared_ptr<vezadivo::TorrentSession> session,
                                                           LaunchSource source);

// Adds the sources one after another.
[[nodiscard]] boost::asio::awaitable<void> add_queued_sources(std::vector<LaunchSource> sources,
                                                              std::shared_ptr<vezadivo::TorrentSession> session);

// "host:port,host:port" as a router list; blanks around items and empty items are dropped.
[[nodiscard]] std::vector<std::string> split_list(std::string_view text);

// The process: single instance, the window and tray, the engine; returns the exit code.
int start_shell(int argc, char** argv);
int shell_entry(int argc, char** argv);

}  // namespace orvalstream::shell
