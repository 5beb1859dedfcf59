// Installing an update archive: unpacked with libarchive into a private folder beside the prefix, every
// entry checked to stay inside it, then moved over the prefix file by file with the replaced files kept,
// so that any failure puts the prefix back as it was.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <span>
#include <vector>

#include "platform/updater.hpp"
#include "vezadivo_core/durable_file.hpp"

namespace orvalstream::platform {
namespace fs = std::filesystem;

namespace {

// Replaces files of an installed tree with those of a tar archive held in memory, in two phases
// that share a temporary folder beside the tree. Unpacker writes the entries under its "new"
// subfolder and returns their relative paths; Mover checks those paths against the tree, then
// renames each file in and parks the one it replaces under "old". The tree is not touched until
// the whole archive has been unpacked and checked. The temporary folder goes when
// install_update_archive returns, whatever the outcome, and installed files that the archive does
// not name stay as they are.
constexpr std::string_view kProgram = "bin/orvalstream";

// The error number is a parameter so that a caller can save errno before another system call
// overwrites it, as move_one does.
vezadivo::Error errno_error(std::string_view what, const fs::path& path, int err) {
  return vezadivo::Error(fmt::format("{} {}: {}", what, path.string(), std::strerror(err)));
}

// An archive path as its components, or an error when it is absolute or climbs with "..".
vezadivo::Result<std::vector<std::string>> archive_components(std::string_view path) {
  if (path.starts_with('/')) return vezadivo::fail(fmt::format("archive entry \"{}\" has an absolute path", path));
  std::vector<std::string> out;
  // Empty and "." parts are dropped, so "./bin//orvalstream" gives {"bin", "orvalstream"} and "./"
  // gives an empty list. A ".." is refused even where it would stay inside, as in "a/../b".
  while (!path.empty()) {
    const auto slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    if (part == "..") return vezadivo::fail(fmt::format("archive entry \"{}\" climbs out with \"..\"", path));
    if (!part.empty() && part != ".") out.emplace_back(part);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// A count below the size gives a leading folder: {"a", "b", "c"} with 2 gives "a/b".
std::string join(const std::vector<std::string>& parts, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i != 0) out += '/';
    out += parts[i];
  }
  return out;
}

// A link target resolved from the link's folder without leaving the archive's root.
bool target_stays_inside(const std::vector<std::string>& link, std::string_view target) {
  if (target.empty() || target.starts_with('/')) return false;
  std::vector<std::string_view> stack;
  // The walk starts in the link's folder, so the link's own name is left out. For bin/tool, the
  // target "../lib/x" goes from [bin] to [] to [lib, x] and is accepted; "../../x" meets an empty
  // stack at the second ".." and is refused.
  for (std::size_t i = 0; i + 1 < link.size(); ++i) stack.emplace_back(link[i]);
  while (!target.empty()) {
    const auto slash = target.find('/');
    const std::string_view part = target.substr(0, slash);
    if (part == "..") {
      if (stack.empty()) return false;
      stack.pop_back();
    } else if (!part.empty() && part != ".") {
      stack.push_back(part);
    }
    if (slash == std::string_view::npos) break;
    target.remove_prefix(slash + 1);
  }
  return true;
}

// Folder entries are not listed, so a folder reaches the prefix only as the parent of some file.
struct Unpacked {
  std::vector<std::string> files;  // regular files and symbolic links, relative, in archive order
};

// Serves one archive: the counters and path sets build up over the entries, and unpack moves the
// result out at the end.
class Unpacker {
 public:
  Unpacker(fs::path root, const InstallLimits& limits) : root_(std::move(root)), limits_(limits) {}

  vezadivo::Result<Unpacked> unpack(std::span<const std::byte> archive) {
    std::unique_ptr<struct archive, decltype(&archive_read_free)> a(archive_read_new(), &archive_read_free);
    if (!a) return vezadivo::fail("cannot read the update archive: out of memory");
    archive_read_support_filter_gzip(a.get());
    archive_read_support_format_tar(a.get());
    // libarchive reads straight from this memory without copying it, so the span must stay valid
    // until the loop ends.
    if (archive_read_open_memory(a.get(), archive.data(), archive.size()) != ARCHIVE_OK) {
      return vezadivo::fail(fmt::format("cannot read the update archive: {}", error_of(a.get())));
    }
    for (;;) {
      archive_entry* entry = nullptr;
      const int rc = archive_read_next_header(a.get(), &entry);
      if (rc == ARCHIVE_EOF) break;
      // After ARCHIVE_WARN the entry is still usable; other codes end the unpacking.
      if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) {
        return vezadivo::fail(fmt::format("cannot read the update archive: {}", error_of(a.get())));
      }
      // Folders and links count too. With a limit of 3, the fourth entry is the one refused.
      if (++entries_ > limits_.max_entries) {
        return vezadivo::fail(fmt::format("the update archive has over {} entries", limits_.max_entries));
      }
      if (auto done = extract(a.get(), entry); !done) return vezadivo::fail(std::move(done.error()));
    }
    // regular_ holds files and hard links but not symbolic links, so a symbolic link named
    // bin/orvalstream does not satisfy this.
    if (!regular_.contains(std::string(kProgram))) return vezadivo::fail("the update archive holds no bin/orvalstream");
    return std::move(result_);
  }

 private:
  static std::string error_of(struct archive* a) {
    const char* text = archive_error_string(a);
    return text != nullptr ? text : "unknown error";
  }

  vezadivo::Result<void> extract(struct archive* a, archive_entry* entry) {
    const char* raw = archive_entry_pathname(entry);
    if (raw == nullptr) return vezadivo::fail("archive entry without a readable path");
    auto parts = archive_components(raw);
    if (!parts) return vezadivo::fail(std::move(parts.error()));
    const std::string rel = join(*parts, parts->size());
    const mode_t type = archive_entry_filetype(entry);
    // Archives made from "." often begin with a "./" entry, which is accepted and needs no work.
    if (parts->empty()) {
      if (type == AE_IFDIR) return {};
      return vezadivo::fail(fmt::format("archive entry \"{}\" names the root", raw));
    }
    // Nothing is written through a link or a file made by an earlier entry.
    for (std::size_t i = 1; i < parts->size(); ++i) {
      // For "a/b/c" this tests "a" and "a/b"; the full path is left to the call that creates the
      // entry, which fails if something is already there.
      const std::string prefix = join(*parts, i);
      if (links_.contains(prefix) || regular_.contains(prefix)) {
        return vezadivo::fail(fmt::format("archive entry \"{}\" lies under the link or file \"{}\"", raw, prefix));
      }
    }
    const fs::path path = root_ / rel;
    std::error_code ec;
    // An archive may list a file before its folder, or never list the folder, so parents are made
    // here.
    fs::create_directories(path.parent_path(), ec);
    if (ec) {
      return vezadivo::fail(fmt::format("cannot make the folder {}: {}", path.parent_path().string(), ec.message()));
    }

    // Tested before the file type, since a hard link entry can carry the type of a regular file.
    // Its target is a path from the archive's root, unlike a symbolic link's, which starts at the
    // link's folder.
    if (const char* hardlink = archive_entry_hardlink(entry)) {
      auto target = archive_components(hardlink);
      if (!target) return vezadivo::fail(std::move(target.error()));
      const std::string target_rel = join(*target, target->size());
      // Only a file already unpacked from this archive can be a target, so the link cannot reach
      // anything outside the staged tree.
      if (!regular_.contains(target_rel)) {
        return vezadivo::fail(
            fmt::format("archive entry \"{}\" is a hard link to \"{}\", not an earlier file", raw, hardlink));
      }
      if (::link((root_ / target_rel).c_str(), path.c_str()) != 0) {
        return vezadivo::fail(errno_error("cannot make the hard link", path, errno));
      }
      // Counted as regular, so a later hard link may name it in turn. No bytes are added to the
      // total because the data is shared.
      return add_file(rel, true);
    }
    switch (type) {
      case AE_IFDIR: {
        // The folder may exist already, as the parent of an earlier entry or from a repeated one.
        // That is accepted only for a real folder: lstat does not follow a link.
        if (::mkdir(path.c_str(), 0755) != 0) {
          struct stat st {};
          if (errno != EEXIST || ::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            return vezadivo::fail(errno_error("cannot make the folder", path, errno));
          }
        }
        return {};
      }
      case AE_IFLNK: {
        const char* target = archive_entry_symlink(entry);
        if (target == nullptr || !target_stays_inside(*parts, target)) {
          return vezadivo::fail(fmt::format("archive entry \"{}\" is a symbolic link pointing out: \"{}\"", raw,
                                            target != nullptr ? target : ""));
        }
        // The target is stored as written. Being relative, it means the same place within the tree
        // after the link is moved to the prefix.
        if (::symlink(target, path.c_str()) != 0) {
          return vezadivo::fail(errno_error("cannot make the link", path, errno));
        }
        links_.insert(rel);
        return add_file(rel, false);
      }
      case AE_IFREG:
        return write_file(a, entry, rel, path);
      default:
        return vezadivo::fail(fmt::format("archive entry \"{}\" is a device, fifo or socket", raw));
    }
  }

  // Called once the entry is on disk, so each listed path has something for Mover to rename.
  vezadivo::Result<void> add_file(const std::string& rel, bool regular) {
    if (regular) regular_.insert(rel);
    result_.files.push_back(rel);
    return {};
  }

  vezadivo::Result<void> add_size(std::uint64_t bytes) {
    // unpacked_ never exceeds the limit, so the subtraction cannot wrap, whereas a sum could. With
    // a limit of 100 and 70 used, 30 more bytes pass and 31 fail.
    if (bytes > limits_.max_unpacked_bytes - unpacked_) {
      return vezadivo::fail(fmt::format("the update archive unpacks to over {} bytes", limits_.max_unpacked_bytes));
    }
    unpacked_ += bytes;
    return {};
  }

  vezadivo::Result<void> write_file(struct archive* a, archive_entry* entry, const std::string& rel,
                                    const fs::path& path) {
    // The announced size is checked first so a huge entry is refused before its bytes are read.
    if (archive_entry_size_is_set(entry) != 0) {
      const la_int64_t size = archive_entry_size(entry);
      // A comparison only: the total grows in add_size as blocks arrive, which also covers entries
      // that announce no size.
      if (size < 0 || static_cast<std::uint64_t>(size) > limits_.max_unpacked_bytes - unpacked_) {
        return vezadivo::fail(fmt::format("the update archive unpacks to over {} bytes", limits_.max_unpacked_bytes));
      }
    }
    // Drops the setuid, setgid and sticky bits and keeps the file readable and writable by its
    // owner: 04755 becomes 0755, and 0444 becomes 0644.
    const mode_t mode = (archive_entry_perm(entry) & 0777) | 0600;
    // O_EXCL makes an existing path an error, so a repeated entry cannot overwrite an earlier file
    // or the data it shares with a hard link.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
      if (errno == EEXIST) return vezadivo::fail(fmt::format("archive entry \"{}\" appears twice", rel));
      return vezadivo::fail(errno_error("cannot create", path, errno));
    }
    vezadivo::Result<void> outcome;
    char buffer[64 * 1024];
    for (;;) {
      const la_ssize_t n = archive_read_data(a, buffer, sizeof buffer);
      if (n == 0) break;
      if (n < 0) {
        outcome = vezadivo::fail(fmt::format("cannot read the update archive at \"{}\": {}", rel, error_of(a)));
        break;
      }
      // Counted before it is written, so the bytes on disk stay within the limit.
      outcome = add_size(static_cast<std::uint64_t>(n));
      if (outcome) {
        const std::span bytes(reinterpret_cast<const std::uint8_t*>(buffer), static_cast<std::size_t>(n));
        outcome = vezadivo::context(vezadivo::core::write_all_fd(fd, bytes), fmt::format("cannot write {}", path.string()));
      }
      if (!outcome) break;
    }
    // The executable bits survive the umask, as the installed tree needs them.
    if (outcome && ::fchmod(fd, mode) != 0) {
      outcome = vezadivo::fail(errno_error("cannot set the mode of", path, errno));
    }
    // close can report a late write error, so it is checked, but it does not replace an earlier
    // one. A partly written file is left for the staging folder's removal.
    if (::close(fd) != 0 && outcome) outcome = vezadivo::fail(errno_error("cannot write", path, errno));
    if (!outcome) return outcome;
    return add_file(rel, true);
  }

  fs::path root_;
  InstallLimits limits_;
  std::size_t entries_ = 0;
  // Bytes of file data accepted so far; at most max_unpacked_bytes.
  std::uint64_t unpacked_ = 0;
  // Paths of symbolic links; no later entry may lie under one.
  std::set<std::string> links_;
  std::set<std::string> regular_;
  Unpacked result_;
};

// Follows links, so a link to a folder in the installed tree counts as a folder.
bool is_dir(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Counts a dangling link as present, so that move_one sets it aside and undo can bring it back.
bool exists_no_follow(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// Moves the staged files over the prefix; undoes every earlier step when one fails.
class Mover {
 public:
  // All three paths must be on one file system, because rename does not work across two.
  Mover(fs::path prefix, fs::path staged, fs::path kept)
      : prefix_(std::move(prefix)), staged_(std::move(staged)), kept_(std::move(kept)) {}

  // Refuses, before any change, a tree whose folders the user may not write or whose shape clashes.
  vezadivo::Result<void> check(const std::vector<std::string>& files) const {
    // A set, so a folder shared by many files is tested once.
    std::set<fs::path> writable_needed;
    for (const auto& rel : files) {
      const fs::path dest = prefix_ / rel;
      struct stat st {};
      if (::lstat(dest.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        return vezadivo::fail(fmt::format("{} is a folder in the installed tree", dest.string()));
      }
      // The deepest folder that exists must be writable: the file or its missing folders go there.
      fs::path dir = dest.parent_path();
      while (!exists_no_follow(dir) && dir != prefix_) dir = dir.parent_path();
      // With only /opt/app/share present, share/icons/a.png climbs from share/icons to share, the
      // folder that will receive the new one. A plain file in a folder's place is caught here.
      if (!is_dir(dir)) return vezadivo::fail(fmt::format("{} is not a folder in the installed tree", dir.string()));
      writable_needed.insert(dir);
    }
    for (const auto& dir : writable_needed) {
      // Renaming needs write permission on the folder, not on the file being replaced.
      if (::access(dir.c_str(), W_OK) != 0) return vezadivo::fail(errno_error("cannot write to", dir, errno));
    }
    return {};
  }

  vezadivo::Result<void> move(const std::vector<std::string>& files) {
    for (const auto& rel : files) {
      // The failing file has already been put back by move_one, so undo deals only with the
      // completed ones, and the first error is the one returned.
      if (auto step = move_one(rel); !step) {
        undo();
        return step;
      }
    }
    return {};
  }

 private:
  struct Done {
    fs::path dest;
    // Empty when nothing was at dest before; undo then deletes the new file instead of restoring
    // one.
    std::optional<fs::path> kept;
  };

  vezadivo::Result<void> make_dirs(const fs::path& dir) {
    if (is_dir(dir)) return {};
    if (dir == prefix_ || dir.empty()) return vezadivo::fail(fmt::format("{} is not a folder", dir.string()));
    // Parents are made first, so created_ lists each folder after its parent and undo can remove
    // them in reverse. The climb stops at the prefix, which is never created.
    if (auto parent = make_dirs(dir.parent_path()); !parent) return parent;
    if (::mkdir(dir.c_str(), 0755) != 0) return vezadivo::fail(errno_error("cannot make the folder", dir, errno));
    created_.push_back(dir);
    return {};
  }

  vezadivo::Result<void> move_one(const std::string& rel) {
    const fs::path dest = prefix_ / rel;
    if (auto dirs = make_dirs(dest.parent_path()); !dirs) return dirs;
    Done done{dest, std::nullopt};
    if (exists_no_follow(dest)) {
      // The relative path is repeated under the kept folder, so files of the same name from
      // different folders do not collide.
      const fs::path keep = kept_ / rel;
      std::error_code ec;
      fs::create_directories(keep.parent_path(), ec);
      if (ec) {
        return vezadivo::fail(fmt::format("cannot make the folder {}: {}", keep.parent_path().string(), ec.message()));
      }
      if (::rename(dest.c_str(), keep.c_str()) != 0) {
        return vezadivo::fail(errno_error("cannot move aside", dest, errno));
      }
      done.kept = keep;
    }
    if (::rename((staged_ / rel).c_str(), dest.c_str()) != 0) {
      // Saved because the rename below may change errno.
      const int err = errno;
      // This file is not in done_ yet, so undo would not restore it.
      if (done.kept) ::rename(done.kept->c_str(), dest.c_str());
      return vezadivo::fail(errno_error("cannot move into place", dest, err));
    }
    // Recorded only after both renames succeed; undo relies on each record being a finished step.
    done_.push_back(std::move(done));
    return {};
  }

  void undo() {
    for (auto it = done_.rbegin(); it != done_.rend(); ++it) {
      // Renaming the kept file back replaces the new one in a single step.
      if (it->kept) {
        ::rename(it->kept->c_str(), it->dest.c_str());
      } else {
        ::unlink(it->dest.c_str());
      }
    }
    // Runs after the files are gone, since rmdir removes only empty folders; one that has gained
    // other content stays.
    for (auto it = created_.rbegin(); it != created_.rend(); ++it) ::rmdir(it->c_str());
    done_.clear();
    created_.clear();
  }

  fs::path prefix_;
  fs::path staged_;
  fs::path kept_;
  std::vector<Done> done_;
  std::vector<fs::path> created_;
};

// The private folder beside the prefix; removed with everything in it when this goes.
class StagingFolder {
 public:
  static vezadivo::Result<StagingFolder> create(const fs::path& prefix) {
    // For /opt/app this gives /opt/.app-update-XXXXXX. mkdtemp replaces the X's within the string
    // and makes the folder accessible to its owner only.
    std::string templ = (prefix.parent_path() / ("." + prefix.filename().string() + "-update-XXXXXX")).string();
    if (::mkdtemp(templ.data()) == nullptr) {
      return vezadivo::fail(errno_error("cannot make a temporary folder beside", prefix, errno));
    }
    return StagingFolder(fs::path(templ));
  }
  // Leaves the source's path empty, so its destructor does not remove the folder that now belongs
  // to the new object.
  StagingFolder(StagingFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  StagingFolder(const StagingFolder&) = delete;
  StagingFolder& operator=(const StagingFolder&) = delete;
  StagingFolder& operator=(StagingFolder&&) = delete;
  ~StagingFolder() {
    if (path_.empty()) return;
    std::error_code ec;
    // The error_code form reports failure without throwing from the destructor. Symbolic links
    // inside are removed, not followed.
    fs::remove_all(path_, ec);
  }
  [[nodiscard]] const fs::path& path() const { return path_; }

 private:
  explicit StagingFolder(fs::path path) : path_(std::move(path)) {}
  fs::path path_;
};

}  // namespace

// Turns /opt/app/bin/orvalstream into /opt/app by path text alone, without resolving links.
// /bin/orvalstream is refused: its prefix would be the root, which has no name to build the
// staging folder's name from.
vezadivo::Result<fs::path> install_prefix_of(const fs::path& program_path) {
  const fs::path program = program_path.lexically_normal();
  const fs::path prefix = program.parent_path().parent_path();
  if (!program.is_absolute() || program.filename() != "orvalstream" || program.parent_path().filename() != "bin" ||
      prefix.filename().empty() || !is_dir(prefix)) {
    return vezadivo::fail(fmt::format("not an installed program: {}", program_path.string()));
  }
  return prefix;
}

vezadivo::Result<void> install_update_archive(std::span<const std::byte> archive, const fs::path& program_path,
                                              const InstallLimits& limits) {
  auto prefix = install_prefix_of(program_path);
  if (!prefix) return vezadivo::fail(std::move(prefix.error()));
  // Must outlive both phases: its destructor deletes the staged files and the kept originals.
  auto staging = StagingFolder::create(*prefix);
  if (!staging) return vezadivo::fail(std::move(staging.error()));
  const fs::path staged = staging->path() / "new";
  const fs::path kept = staging->path() / "old";
  if (::mkdir(staged.c_str(), 0700) != 0 || ::mkdir(kept.c_str(), 0700) != 0) {
    return vezadivo::fail(errno_error("cannot make a folder in", staging->path(), errno));
  }

  auto unpacked = Unpacker(staged, limits).unpack(archive);
  if (!unpacked) return vezadivo::fail(std::move(unpacked.error()));
  // The program goes last: until then a failure leaves the old one untouched even before the undo.
  auto& files = unpacked->files;
  // Stable, so the other files keep their archive order.
  std::stable_partition(files.begin(), files.end(), [](const std::string& rel) { return rel != kProgram; });

  Mover mover(*prefix, staged, kept);
  if (auto checked = mover.check(files); !checked) return checked;
  // Once this succeeds the kept files are deleted with the staging folder, so there is no going
  // back afterwards.
  return mover.move(files);
}

}  // namespace orvalstream::platform
