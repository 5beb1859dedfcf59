// File selection by index list or pattern, and the folder name of a torrent with several files.
#include "vezadivo/session/file_selection.hpp"

#include <fmt/format.h>
#include <re2/re2.h>

#include <utility>

#include "vezadivo_bencode/utf8.hpp"
#include "vezadivo_core/log.hpp"
#include "vezadivo_core/torrent_metainfo.hpp"

namespace vezadivo {

namespace {

using core::Level;

// A name joined under the download folder must stay under it: every component a plain name. Empty
// components (doubled or trailing separators) add nothing; a NUL would cut the path short.
Result<std::filesystem::path> folder_name_under_output(std::string_view name) {
  const auto refuse = [] { return fail("path traversal in torrent name detected"); };
  // Joining an absolute path to a base discards the base, so a leading slash would put the files
  // outside the download folder.
  if (name.starts_with('/')) return refuse();
  std::filesystem::path folder;
  while (!name.empty()) {
    const auto slash = name.find('/');
    const std::string_view part = name.substr(0, slash);
    // The last component needs its own case: npos + 1 wraps to 0, and substr(0) would return the
    // same name and loop without end. "a//b/" is taken as a, an empty part and b, and gives "a/b".
    name = slash == std::string_view::npos ? std::string_view() : name.substr(slash + 1);
    if (part.empty()) continue;
    // Refused wherever it occurs, so "a/../b" fails even though it would resolve to a place under
    // the folder.
    if (part == "." || part == ".." || part.find('\0') != std::string_view::npos) return refuse();
    folder /= part;
  }
  return folder;
}

// The last component without the part from its last dot on; a leading dot alone does not count.
std::string_view file_stem_of(std::string_view file_name) {
  // "archive.tar.gz" gives "archive.tar", and ".hidden" stays whole because its one dot is at
  // position 0.
  const auto dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return file_name;
  return file_name.substr(0, dot);
}

}  // namespace

// An empty optional means that no selection was asked for, which differs from a list with no
// entries: an empty index list is passed through as given, while a pattern that matches nothing is
// an error.
Result<std::optional<std::vector<std::size_t>>> select_files(const ResolvedMetadata& metadata,
                                                             const std::optional<std::vector<std::size_t>>& only_files,
                                                             const std::optional<std::string>& only_files_regex,
                                                             bool list_only) {
  using Selection = std::optional<std::vector<std::size_t>>;
  if (!only_files && !only_files_regex) return Selection();
  if (only_files && only_files_regex) return fail("only_files and only_files_regex are mutually exclusive");
  auto files = core::iter_torrent_files(*metadata.info);
  if (!files) return fail(std::move(files.error()));

  if (only_files) {
    // Checks the range and nothing else; order and repeats stay as the caller gave them. With
    // three files, ids 0 to 2 pass and 3 fails.
    for (const std::size_t id : *only_files) {
      if (id >= files->size()) return fail(fmt::format("file id {} is out of range", id));
    }
    return Selection(*only_files);
  }

  RE2::Options options;
  options.set_log_errors(false);  // the error goes back to the caller instead of stderr
  const RE2 pattern(*only_files_regex, options);
  if (!pattern.ok()) return fail(Error(pattern.error()).context("filename regex is incorrect"));
  std::vector<std::size_t> selected;
  std::vector<std::string> names;
  for (std::size_t i = 0; i < files->size(); ++i) {
    // The pattern sees the relative path, folders included. One path that is not valid text fails
    // the whole selection, even if the pattern was meant for other files.
    auto path = core::relative_filename_text((*files)[i]);
    if (!path) return fail(std::move(path.error()).context(fmt::format("filename of file {} is not valid utf8", i)));
    // The match may lie anywhere in the path, so "mkv" also selects "mkv/readme.txt"; a pattern
    // has to use ^ and $ to cover the whole path.
    if (RE2::PartialMatch(*path, pattern)) {
      selected.push_back(i);
      names.push_back(std::move(*path));
    }
  }
  if (selected.empty()) return fail("none of the filenames match the given regex");
  if (!list_only) {
    for (const auto& name : names) {
      VEZADIVO_EVENT(core::Span(), Level::Info, kSessionTarget, "will download", core::field("filename", name));
    }
  }
  return Selection(std::move(selected));
}

// Gives the folder name for a torrent of several files, or nothing when the files go straight into
// the download folder. The name comes from the info, then the display name, then the largest file.
Result<std::optional<std::filesystem::path>> check_torrent_name(const ResolvedMetadata& metadata,
                                                                const std::optional<std::string>& display_name) {
  using Folder = std::optional<std::filesystem::path>;
  const auto& info = *metadata.info;
  auto files = core::iter_torrent_files(info);
  if (!files) return fail(std::move(files.error()));
  std::vector<std::filesystem::path> paths;
  paths.reserve(files->size());
  for (const auto& file : *files) {
    auto path = core::file_relative_path(file);
    if (!path) return fail(std::move(path.error()));
    paths.push_back(std::move(*path));
  }
  // Comes after the loop over the paths, so a bad path is reported for a single file as well.
  if (files->size() <= 1) return Folder();

  std::string candidate;
  // Invalid bytes are replaced rather than refused. An empty name counts as missing and passes the
  // choice on to the display name.
  if (std::string name = info.name ? bencode::lossy_utf8(*info.name) : std::string(); !name.empty()) {
    candidate = std::move(name);
  } else if (display_name) {
    candidate = *display_name;
  } else {
    // The largest file; of several that large, the last.
    std::size_t largest = 0;
    for (std::size_t i = 1; i < files->size(); ++i) {
      // Using >= lets a later file of equal length win: lengths 5, 9, 9 pick index 2. The index
      // also fits `paths`, which was filled in the same order.
      if ((*files)[i].length >= (*files)[largest].length) largest = i;
    }
    const std::string file_name = paths[largest].filename().string();
    candidate = std::string(file_stem_of(file_name));
    if (candidate.empty()) return fail("can't determine longest filename");
  }
  // Each of the three candidates passes through this check, since the display name and file names
  // come from outside just as the info name does.
  auto folder = folder_name_under_output(candidate);
  if (!folder) return fail(std::move(folder.error()));
  // An empty display name ends up here and means no extra folder.
  if (folder->empty()) return Folder();
  return Folder(std::move(*folder));
}

}  // namespace vezadivo
