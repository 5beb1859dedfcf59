// The JSON session persistence store: "session.json" with one record per torrent, and the
// "<hex>.torrent" metainfo and "<hex>.bitv" have-bitfield files beside it.
//
// Reader: a small strict recursive-descent parser of our own, not nlohmann's SAX interface. The
// reading rules want a duplicate key refused per object and named, unknown keys skipped with their
// values under a depth limit, a whole-file refusal that says where, UTF-8 checked byte for byte, and
// no exceptions; one pass over the bytes does all that in less code than a SAX state machine would.
// Writer: ours too. nlohmann's dump escapes exactly as "session.json" wants, but it throws on
// invalid UTF-8 where a flush must fail with "path contains invalid UTF-8 characters".
//
// Every file written here goes through a temporary name, fsync, rename and folder fsync, so a crash
// never leaves an empty or torn "session.json", "<hex>.torrent" or "<hex>.bitv".
#include "vezadivo/session_persistence/json.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include <cerrno>
#include <deque>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <typeinfo>

#include "vezadivo/storage.hpp"
#include "vezadivo/storage/filesystem/fs.hpp"
#include "vezadivo/torrent_state/mod.hpp"
#include "vezadivo_core/durable_file.hpp"
#include "vezadivo_core/hash_id.hpp"
#include "vezadivo_core/log.hpp"
#include "vezadivo_core/quoted.hpp"
#include "vezadivo_core/runtime.hpp"
#include "vezadivo_core/sync/rw_lock.hpp"

namespace vezadivo {

namespace asio = boost::asio;

bool operator==(const SerializedTorrent& a, const SerializedTorrent& b) {
  const auto bytes = [](const SerializedTorrent& t) -> std::string_view {
    return t.torrent_bytes ? std::string_view(*t.torrent_bytes) : std::string_view();
  };
  return a.info_hash == b.info_hash && a.trackers == b.trackers && a.output_folder == b.output_folder &&
         a.only_files == b.only_files && a.is_paused == b.is_paused && bytes(a) == bytes(b);
}

// Named apart: a unity build puts the other sources' helpers in the same file.
namespace session_json {
namespace {

// A stored metainfo file is ours, but read back from disk: bound it like any outside input.
constexpr std::size_t kTorrentFileMaxBytes = std::size_t{256} << 20;

unsigned char byte_at(std::string_view s, std::size_t i) { return static_cast<unsigned char>(s[i]); }

// The length of the well-formed UTF-8 sequence at s[i], or 0 for an overlong form, a surrogate, a
// code point past U+10FFFF, a stray continuation byte or a sequence cut short.
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
  const unsigned b0 = byte_at(s, i);
  if (b0 < 0x80) return 1;
  std::size_t len = 0;
  unsigned lo = 0x80;
  unsigned hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 == 0xE0) {
    len = 3;
    lo = 0xA0;
  } else if ((b0 >= 0xE1 && b0 <= 0xEC) || b0 == 0xEE || b0 == 0xEF) {
    len = 3;
  } else if (b0 == 0xED) {
    len = 3;
    hi = 0x9F;
  } else if (b0 == 0xF0) {
    len = 4;
    lo = 0x90;
  } else if (b0 >= 0xF1 && b0 <= 0xF3) {
    len = 4;
  } else if (b0 == 0xF4) {
    len = 4;
    hi = 0x8F;
  } else {
    return 0;
  }
  if (s.size() - i < len) return 0;
  const unsigned b1 = byte_at(s, i + 1);
  if (b1 < lo || b1 > hi) return 0;
  for (std::size_t k = 2; k < len; ++k) {
    if ((byte_at(s, i + k) & 0xC0) != 0x80) return 0;
  }
  return len;
}

bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = utf8_sequence(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// ---- writer ----

// JSON's escapes: quote and backslash, the five short control escapes, \u00xx (lower-case) for the
// other controls; every other byte as it is (the text is valid UTF-8 by now).
void append_json_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (const char c : s) {
    switch (c) {
      case '"': out += R"(\")"; break;
      case '\\': out += R"(\\)"; break;
      case '\b': out += R"(\b)"; break;
      case '\t': out += R"(\t)"; break;
      case '\n': out += R"(\n)"; break;
      case '\f': out += R"(\f)"; break;
      case '\r': out += R"(\r)"; break;
      default: {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20) {
          out += R"(\u00)";
          out += kHex[b >> 4];
          out += kHex[b & 15];
        } else {
          out += c;
        }
      }
    }
  }
  out += '"';
}

// ---- reader ----

enum class RecordField : std::uint8_t { InfoHash, Trackers, OutputFolder, OnlyFiles, IsPaused };
constexpr std::size_t kRecordFields = 5;
constexpr std::string_view kFieldNames[kRecordFields] = {"info_hash", "trackers", "output_folder", "only_files",
                                                         "is_paused"};

std::optional<RecordField> field_named(std::string_view key) {
  for (std::size_t i = 0; i < kRecordFields; ++i) {
    if (kFieldNames[i] == key) return static_cast<RecordField>(i);
  }
  return std::nullopt;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Unsigned decimal digits without a sign or a leading zero, that fit the machine word.
std::optional<std::size_t> parse_decimal(std::string_view digits) {
  if (digits.empty() || (digits.size() > 1 && digits[0] == '0')) return std::nullopt;
  std::size_t value = 0;
  for (const char c : digits) {
    if (!is_digit(c)) return std::nullopt;
    const auto d = static_cast<std::size_t>(c - '0');
    if (value > (std::numeric_limits<std::size_t>::max() - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

// One pass over the bytes; the first failure stops it and says where (line and column, from 1).
// Member functions return false once error_ is set.
class SessionJsonReader {
 public:
  explicit SessionJsonReader(std::string_view in) : in_(in) {}

  Result<SerializedSessionDatabase> read() {
    if (in_.size() > kSessionJsonMaxBytes) return fail(fmt::format("file is larger than {} bytes", kSessionJsonMaxBytes));
    SerializedSessionDatabase db;
    char c = 0;
    bool ok = peek(c);
    if (ok) {
      if (c == '{') {
        ok = read_top_object(db);
      } else if (c == '[') {
        ok = read_top_array(db);
      } else {
        ok = failed("invalid type: expected an object holding \"torrents\"");
      }
    }
    if (ok) {
      skip_ws();
      if (pos_ != in_.size()) ok = failed("trailing characters");
    }
    if (!ok) return fail(std::move(*error_));
    return db;
  }

 private:
  bool failed(std::string_view what) {
    if (!error_) {
      std::size_t line = 1;
      std::size_t line_start = 0;
      for (std::size_t i = 0; i < pos_ && i < in_.size(); ++i) {
        if (in_[i] == '\n') {
          ++line;
          line_start = i + 1;
        }
      }
      error_.emplace(fmt::format("{} at line {} column {}", what, line, pos_ - line_start + 1));
    }
    return false;
  }

  void skip_ws() {
    while (pos_ < in_.size() && (in_[pos_] == ' ' || in_[pos_] == '\t' || in_[pos_] == '\n' || in_[pos_] == '\r')) {
      ++pos_;
    }
  }

  // The next character after whitespace, left in place.
  bool peek(char& c) {
    skip_ws();
    if (pos_ >= in_.size()) return failed("EOF while parsing a value");
    c = in_[pos_];
    return true;
  }

  bool enter() {
    if (depth_ >= kSessionJsonMaxDepth) return failed("recursion limit exceeded");
    ++depth_;
    return true;
  }

  // Calls on_member(key) with the position at the member's value; it must consume the value.
  template <class OnMember>
  bool read_object(OnMember&& on_member) {
    if (!enter()) return false;
    ++pos_;  // '{'
    char c = 0;
    if (!peek(c)) return false;
    if (c == '}') {
      ++pos_;
      --depth_;
      return true;
    }
    for (;;) {
      if (!peek(c)) return false;
      if (c != '"') return failed("key must be a string");
      std::string key;
      if (!read_string(key)) return false;
      if (!peek(c)) return false;
      if (c != ':') return failed("expected ':'");
      ++pos_;
      if (!on_member(key)) return false;
      if (!peek(c)) return false;
      ++pos_;
      if (c == ',') continue;
      if (c == '}') break;
      --pos_;
      return failed("expected ',' or '}'");
    }
    --depth_;
    return true;
  }

  // Calls on_element(index) with the position at each element; it must consume the element.
  template <class OnElement>
  bool read_array(OnElement&& on_element) {
    if (!enter()) return false;
    ++pos_;  // '['
    char c = 0;
    if (!peek(c)) return false;
    if (c == ']') {
      ++pos_;
      --depth_;
      return true;
    }
    for (std::size_t index = 0;; ++index) {
      if (!on_element(index)) return false;
      if (!peek(c)) return false;
      ++pos_;
      if (c == ',') continue;
      if (c == ']') break;
      --pos_;
      return failed("expected ',' or ']'");
    }
    --depth_;
    return true;
  }

  bool read_hex4(std::uint32_t& out) {
    if (in_.size() - pos_ < 4) {
      pos_ = in_.size();
      return failed("EOF while parsing a string");
    }
    out = 0;
    for (int i = 0; i < 4; ++i) {
      const int v = core::hex_digit_value(in_[pos_]);
      if (v < 0) return failed("invalid escape");
      out = out * 16 + static_cast<std::uint32_t>(v);
      ++pos_;
    }
    return true;
  }

  bool read_escape(std::string& out) {
    if (pos_ >= in_.size()) return failed("EOF while parsing a string");
    const char e = in_[pos_++];
    switch (e) {
      case '"': out += '"'; return true;
      case '\\': out += '\\'; return true;
      case '/': out += '/'; return true;
      case 'b': out += '\b'; return true;
      case 'f': out += '\f'; return true;
      case 'n': out += '\n'; return true;
      case 'r': out += '\r'; return true;
      case 't': out += '\t'; return true;
      case 'u': break;
      default: --pos_; return failed("invalid escape");
    }
    std::uint32_t cp = 0;
    if (!read_hex4(cp)) return false;
    if (cp >= 0xDC00 && cp <= 0xDFFF) return failed("lone trailing surrogate in string");
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (in_.substr(pos_, 2) != "\\u") return failed("lone leading surrogate in string");
      pos_ += 2;
      std::uint32_t low = 0;
      if (!read_hex4(low)) return false;
      if (low < 0xDC00 || low > 0xDFFF) return failed("lone leading surrogate in string");
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    append_utf8(out, cp);
    return true;
  }

  // At '"'. Raw bytes must be well-formed UTF-8 and no control characters.
  bool read_string(std::string& out) {
    ++pos_;
    for (;;) {
      if (pos_ >= in_.size()) return failed("EOF while parsing a string");
      const unsigned char b = byte_at(in_, pos_);
      if (b == '"') {
        ++pos_;
        return true;
      }
      if (b == '\\') {
        ++pos_;
        if (!read_escape(out)) return false;
      } else if (b < 0x20) {
        return failed("control character (\\u0000-\\u001F) found while parsing a string");
      } else {
        const std::size_t n = utf8_sequence(in_, pos_);
        if (n == 0) return failed("invalid UTF-8 in string");
        out.append(in_.substr(pos_, n));
        pos_ += n;
      }
    }
  }

  bool read_literal(std::string_view word) {
    if (in_.substr(pos_, word.size()) != word) return failed("expected value");
    pos_ += word.size();
    return true;
  }

  // A JSON number; `integer_digits` is its digits when it is a plain non-negative integer.
  bool read_number(std::optional<std::string_view>& integer_digits) {
    const std::size_t start = pos_;
    const bool negative = in_[pos_] == '-';
    if (negative) ++pos_;
    if (pos_ >= in_.size() || !is_digit(in_[pos_])) return failed("invalid number");
    if (in_[pos_] == '0') {
      ++pos_;
    } else {
      while (pos_ < in_.size() && is_digit(in_[pos_])) ++pos_;
    }
    const std::size_t int_end = pos_;
    bool integral = true;
    const auto digits = [&] {
      const std::size_t before = pos_;
      while (pos_ < in_.size() && is_digit(in_[pos_])) ++pos_;
      return pos_ > before;
    };
    if (pos_ < in_.size() && in_[pos_] == '.') {
      integral = false;
      ++pos_;
      if (!digits()) return failed("invalid number");
    }
    if (pos_ < in_.size() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
      integral = false;
      ++pos_;
      if (pos_ < in_.size() && (in_[pos_] == '+' || in_[pos_] == '-')) ++pos_;
      if (!digits()) return failed("invalid number");
    }
    if (!negative && integral) integer_digits = in_.substr(start, int_end - start);
    return true;
  }

  bool read_unsigned(std::size_t& out) {
    char c = 0;
    if (!peek(c)) return false;
    if (c != '-' && !is_digit(c)) return failed("invalid type: expected an unsigned integer");
    std::optional<std::string_view> digits;
    if (!read_number(digits)) return false;
    if (!digits) return failed("invalid value: expected an unsigned integer");
    const auto value = parse_decimal(*digits);
    if (!value) return failed("number out of range");
    out = *value;
    return true;
  }

  // Any value, checked as strictly as the ones we keep.
  bool skip_value() {
    char c = 0;
    if (!peek(c)) return false;
    switch (c) {
      case '{': return read_object([this](const std::string&) { return skip_value(); });
      case '[': return read_array([this](std::size_t) { return skip_value(); });
      case '"': {
        std::string ignored;
        return read_string(ignored);
      }
      case 't': return read_literal("true");
      case 'f': return read_literal("false");
      case 'n': return read_literal("null");
      default: {
        if (c != '-' && !is_digit(c)) return failed("expected value");
        std::optional<std::string_view> ignored;
        return read_number(ignored);
      }
    }
  }

  bool read_top_object(SerializedSessionDatabase& db) {
    bool seen = false;
    std::set<std::string> keys;
    const bool ok = read_object([&](const std::string& key) {
      if (!keys.insert(key).second) return failed(fmt::format("duplicate field {}", core::quoted(key)));
      if (key != "torrents") return skip_value();
      seen = true;
      return read_torrents(db);
    });
    if (!ok) return false;
    if (!seen) return failed("missing field \"torrents\"");
    return true;
  }

  bool read_top_array(SerializedSessionDatabase& db) {
    std::size_t count = 0;
    const bool ok = read_array([&](std::size_t index) {
      if (index > 0) return failed("invalid length: expected an array holding just the torrents object");
      ++count;
      return read_torrents(db);
    });
    if (!ok) return false;
    if (count == 0) return failed("invalid length 0: expected an array holding just the torrents object");
    return true;
  }

  bool read_torrents(SerializedSessionDatabase& db) {
    char c = 0;
    if (!peek(c)) return false;
    if (c != '{') return failed("invalid type: expected the torrents object");
    return read_object([&](const std::string& key) {
      const auto id = parse_decimal(key);
      if (!id) return failed(fmt::format("invalid torrent id {}", core::quoted(key)));
      SerializedTorrent record;
      if (!read_record(record)) return false;
      // A later record of the same id replaces the earlier one.
      db.insert_or_assign(*id, std::move(record));
      return true;
    });
  }

  bool read_record(SerializedTorrent& record) {
    char c = 0;
    if (!peek(c)) return false;
    if (c == '[') {
      std::size_t count = 0;
      const bool ok = read_array([&](std::size_t index) {
        if (index >= kRecordFields) return failed("invalid length: expected a record of 5 values");
        ++count;
        return read_field(static_cast<RecordField>(index), record);
      });
      if (!ok) return false;
      if (count < kRecordFields) return failed(fmt::format("invalid length {}: expected a record of 5 values", count));
      return true;
    }
    if (c != '{') return failed("invalid type: expected a record object or array");
    bool seen[kRecordFields] = {};
    std::set<std::string> keys;
    const bool ok = read_object([&](const std::string& key) {
      if (!keys.insert(key).second) return failed(fmt::format("duplicate field {}", core::quoted(key)));
      const auto field = field_named(key);
      if (!field) return skip_value();
      seen[static_cast<std::size_t>(*field)] = true;
      return read_field(*field, record);
    });
    if (!ok) return false;
    for (const auto required :
         {RecordField::InfoHash, RecordField::Trackers, RecordField::OutputFolder, RecordField::IsPaused}) {
      const auto i = static_cast<std::size_t>(required);
      if (!seen[i]) return failed(fmt::format("missing field \"{}\"", kFieldNames[i]));
    }
    return true;
  }

  bool read_string_field(RecordField field, std::string& out) {
    char c = 0;
    if (!peek(c)) return false;
    if (c != '"') {
      return failed(fmt::format("invalid type: expected a string for \"{}\"", kFieldNames[static_cast<std::size_t>(field)]));
    }
    return read_string(out);
  }

  bool read_field(RecordField field, SerializedTorrent& record) {
    char c = 0;
    switch (field) {
      case RecordField::InfoHash: {
        std::string text;
        if (!read_string_field(field, text)) return false;
        const bool hex = text.size() == 40 && std::all_of(text.begin(), text.end(), [](char d) { return core::hex_digit_value(d) >= 0; });
        auto hash = hex ? core::hash_id20_from_str(text) : Result<core::HashId20>(fail("not hex"));
        if (!hash) return failed(fmt::format("invalid info_hash {}: expected 40 hexadecimal digits", core::quoted(text)));
        record.info_hash = *hash;
        return true;
      }
      case RecordField::Trackers:
        if (!peek(c)) return false;
        if (c != '[') return failed("invalid type: expected an array of strings for \"trackers\"");
        record.trackers.clear();
        return read_array([&](std::size_t) {
          std::string url;
          if (!read_string_field(field, url)) return false;
          record.trackers.insert(std::move(url));
          return true;
        });
      case RecordField::OutputFolder: {
        std::string text;
        if (!read_string_field(field, text)) return false;
        record.output_folder = std::filesystem::path(std::move(text));
        return true;
      }
      case RecordField::OnlyFiles: {
        if (!peek(c)) return false;
        if (c == 'n') {
          record.only_files.reset();
          return read_literal("null");
        }
        if (c != '[') return failed("invalid type: expected null or an array for \"only_files\"");
        std::vector<std::size_t> files;
        const bool ok = read_array([&](std::size_t) {
          std::size_t index = 0;
          if (!read_unsigned(index)) return false;
          files.push_back(index);
          return true;
        });
        if (!ok) return false;
        record.only_files = std::move(files);
        return true;
      }
      case RecordField::IsPaused:
        if (!peek(c)) return false;
        if (c == 't') {
          record.is_paused = true;
          return read_literal("true");
        }
        if (c == 'f') {
          record.is_paused = false;
          return read_literal("false");
        }
        return failed("invalid type: expected a boolean for \"is_paused\"");
    }
    return failed("bug: unknown field");
  }

  std::string_view in_;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
  std::optional<Error> error_;
};

// ---- the store ----

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

template <class... Fields>
void store_event(core::Level level, std::string_view message, Fields&&... fields) {
  if (core::log_enabled(level)) {
    core::detail::emit_event(core::Span(), level, kJsonPersistenceTarget, message, {std::forward<Fields>(fields)...});
  }
}

}  // namespace
}  // namespace session_json

struct JsonSessionPersistenceStore::Impl {
  Impl(std::filesystem::path folder_in, asio::thread_pool::executor_type blocking_in, SerializedSessionDatabase db_in)
      : folder(std::move(folder_in)),
        db_path(folder / "session.json"),
        blocking(std::move(blocking_in)),
        db(std::move(db_in)) {}

  [[nodiscard]] std::filesystem::path file_for(const core::HashId20& hash, std::string_view extension) const {
    return folder / (core::hash_id_hex(hash) + std::string(extension));
  }

  const std::filesystem::path folder;
  const std::filesystem::path db_path;
  const asio::thread_pool::executor_type blocking;
  core::RwLock lock;
  // Read under `lock` (read or write side); changed only under its write side and `ids_mutex`
  // together, so stream_stored can list the ids without waiting for the lock.
  SerializedSessionDatabase db;
  std::mutex ids_mutex;
};

namespace session_json {
namespace {

using Impl = JsonSessionPersistenceStore::Impl;
using core::field;
using core::Level;

// The record of a torrent as it is now, with the metainfo bytes beside it.
struct BuiltRecord {
  SerializedTorrent record;
  std::shared_ptr<const std::string> torrent_bytes;
};

Result<BuiltRecord> build_record(const TorrentController& torrent) {
  const auto& common = *torrent.common();
  if (!common.storage_factory || !common.storage_factory->is_factory_type(typeid(FilesystemStorageFactory))) {
    return fail("storages other than FilesystemStorageFactory are not supported");
  }
  BuiltRecord built;
  SerializedTorrent& record = built.record;
  record.info_hash = common.info_hash;
  for (const auto& url : common.trackers) {
    // "session.json" holds text; a URL that is not would fail every flush from now on.
    if (!is_valid_utf8(url)) {
      store_event(Level::Warn, "skipping tracker that is not valid UTF-8", field("tracker", core::quoted(url)));
      continue;
    }
    record.trackers.insert(url);
  }
  record.output_folder = common.options.storage.output_folder;
  {
    std::shared_lock lock(torrent.state_mutex());
    record.only_files = torrent.locked_state().only_files;
  }
  {
    std::shared_lock lock(torrent.state_mutex());
    record.is_paused = torrent.locked_state().paused;
  }
  if (auto metadata = torrent.metadata()) built.torrent_bytes = metadata->torrent_bytes;
  return built;
}

// Serialize, write, sync, rename, sync the folder; with the store's write lock held by the caller.
Result<void> flush_locked(const Impl& impl) {
  const auto tmp = core::durable_temp_path(impl.db_path);
  auto replace = core::DurableReplace::open(impl.db_path);
  if (!replace) return fail(std::move(replace.error().cause).context("error opening " + quoted_path(tmp)));
  store_event(Level::Trace, "opened temp file", field("tmp_filename", quoted_path(tmp)));
  auto text = serialize_session_database(impl.db);
  if (!text) return fail(std::move(text.error()).context("error serializing"));
  store_event(Level::Trace, "serialized DB as JSON", field("tmp_filename", quoted_path(tmp)));
  if (auto written = replace->write(as_bytes(*text)); !written) {
    return fail(std::move(written.error().cause).context("error writing " + quoted_path(tmp)));
  }
  store_event(Level::Trace, "wrote to temp file", field("tmp_filename", quoted_path(tmp)));
  if (auto committed = std::move(*replace).commit(); !committed) {
    if (committed.error().step == core::DurableStep::Write) {
      return fail(std::move(committed.error().cause).context("error writing " + quoted_path(tmp)));
    }
    return fail(std::move(committed.error().cause).context("error renaming persistence file"));
  }
  store_event(Level::Trace, "wrote persistence", field("filename", quoted_path(impl.db_path)));
  return {};
}

asio::awaitable<Result<void>> persistence_flush(std::shared_ptr<Impl> impl) {
  // Held for the whole flush: flushes run one at a time and no change lands in the middle of one.
  auto guard = co_await impl->lock.write();
  auto job = [state = impl.get()] { return flush_locked(*state); };
  co_return co_await core::run_blocking(impl->blocking, std::move(job));
}

asio::awaitable<Result<void>> persistence_store_torrent(std::shared_ptr<Impl> impl, std::size_t id,
                                                        std::shared_ptr<TorrentController> torrent,
                                                        bool write_metainfo) {
  if (!torrent) co_return fail(Error::bug("no torrent to store"));
  auto built = build_record(*torrent);
  if (!built) co_return fail(std::move(built.error()));
  if (write_metainfo && built->torrent_bytes && !built->torrent_bytes->empty()) {
    auto path = impl->file_for(built->record.info_hash, ".torrent");
    auto job = [path, bytes = built->torrent_bytes] { return core::replace_file_durably(path, as_bytes(*bytes)); };
    auto written = co_await core::run_blocking(impl->blocking, std::move(job));
    if (!written) {
      // The record is what restores the torrent; its metainfo file is not worth failing the add for.
      const bool opening = written.error().step == core::DurableStep::OpenTemp;
      store_event(Level::Warn, opening ? "error opening torrent bytes file" : "error writing torrent bytes",
                field("error", written.error().cause.chain_text()), field("file", quoted_path(path)));
    }
  }
  {
    auto guard = co_await impl->lock.write();
    std::lock_guard ids(impl->ids_mutex);
    impl->db.insert_or_assign(id, std::move(built->record));
  }
  co_return co_await persistence_flush(std::move(impl));
}

asio::awaitable<Result<std::size_t>> next_id_of(std::shared_ptr<Impl> impl) {
  auto guard = co_await impl->lock.read();
  if (impl->db.empty()) co_return std::size_t{0};
  const std::size_t last = impl->db.rbegin()->first;
  if (last == std::numeric_limits<std::size_t>::max()) co_return fail("no torrent id left after the largest stored one");
  co_return last + 1;
}

asio::awaitable<Result<void>> delete_stored(std::shared_ptr<Impl> impl, std::size_t id) {
  store_event(Level::Debug, "attempting to delete", field("id", id));
  std::optional<core::HashId20> removed;
  {
    auto guard = co_await impl->lock.write();
    std::lock_guard ids(impl->ids_mutex);
    if (auto it = impl->db.find(id); it != impl->db.end()) {
      removed = it->second.info_hash;
      impl->db.erase(it);
    }
  }
  if (!removed) co_return fail(fmt::format("error deleting: didn't find torrent id={}", id));
  store_event(Level::Debug, "deleted from in-memory db, flushing", field("id", id));
  if (auto flushed = co_await persistence_flush(impl); !flushed) co_return flushed;
  auto job = [files = std::vector{impl->file_for(*removed, ".torrent"), impl->file_for(*removed, ".bitv")}] {
    for (const auto& file : files) {
      if (::unlink(file.c_str()) != 0) {
        store_event(Level::Warn, "error removing", field("error", core::os_error(errno).chain_text()),
                  field("filename", quoted_path(file)));
      } else {
        store_event(Level::Debug, "removed", field("filename", quoted_path(file)));
      }
    }
  };
  co_await core::run_blocking(impl->blocking, std::move(job));
  co_return Result<void>{};
}

// The metainfo bytes of a stored torrent; empty, with a warning, when the file cannot be read.
std::shared_ptr<const std::string> read_torrent_bytes(const std::filesystem::path& path) {
  auto file = core::open_fd(path, O_RDONLY);
  if (!file) {
    store_event(Level::Warn, "error opening torrent bytes file", field("error", file.error().chain_text()),
              field("filename", quoted_path(path)));
    return std::make_shared<const std::string>();
  }
  auto bytes = core::read_to_end_fd(file->get(), kTorrentFileMaxBytes);
  if (bytes && bytes->size() > kTorrentFileMaxBytes) {
    bytes = fail(fmt::format("file is larger than {} bytes", kTorrentFileMaxBytes));
  }
  if (!bytes) {
    store_event(Level::Warn, "error reading torrent bytes file", field("error", bytes.error().chain_text()),
              field("filename", quoted_path(path)));
    return std::make_shared<const std::string>();
  }
  return std::make_shared<const std::string>(std::move(*bytes));
}

asio::awaitable<Result<SerializedTorrent>> get_stored(std::shared_ptr<Impl> impl, std::size_t id) {
  std::optional<SerializedTorrent> record;
  {
    auto guard = co_await impl->lock.read();
    if (auto it = impl->db.find(id); it != impl->db.end()) record = it->second;
  }
  if (!record) co_return fail("no torrent found");
  auto job = [path = impl->file_for(record->info_hash, ".torrent")] { return read_torrent_bytes(path); };
  record->torrent_bytes = co_await core::run_blocking(impl->blocking, std::move(job));
  co_return std::move(*record);
}

class JsonStoredTorrentStream final : public StoredTorrentStream {
 public:
  JsonStoredTorrentStream(std::shared_ptr<Impl> impl, std::deque<std::size_t> ids)
      : impl_(std::move(impl)), ids_(std::move(ids)) {}

  asio::awaitable<std::optional<Result<std::pair<std::size_t, SerializedTorrent>>>> next() override {
    using Item = Result<std::pair<std::size_t, SerializedTorrent>>;
    if (ids_.empty()) co_return std::nullopt;
    const std::size_t id = ids_.front();
    ids_.pop_front();
    auto record = co_await get_stored(impl_, id);
    if (!record) co_return Item(std::unexpected(std::move(record.error())));
    co_return Item(std::pair{id, std::move(*record)});
  }

  [[nodiscard]] std::size_t remaining() const override { return ids_.size(); }

 private:
  std::shared_ptr<Impl> impl_;
  std::deque<std::size_t> ids_;
};

asio::awaitable<Result<core::HashId20>> resolve_key(std::shared_ptr<Impl> impl, TorrentKey key) {
  if (const auto* hash = std::get_if<core::HashId20>(&key.value)) co_return *hash;
  const std::size_t id = std::get<std::size_t>(key.value);
  auto guard = co_await impl->lock.read();
  auto it = impl->db.find(id);
  if (it == impl->db.end()) co_return fail("not found");
  co_return it->second.info_hash;
}

bool means_missing(int errnum) { return errnum == ENOENT || errnum == ENOTDIR; }

asio::awaitable<Result<std::unique_ptr<HaveBitmap>>> load_bitv(std::shared_ptr<Impl> impl, TorrentKey key) {
  auto hash = co_await resolve_key(impl, std::move(key));
  if (!hash) co_return fail(std::move(hash.error()));
  auto job = [path = impl->file_for(*hash, ".bitv")]() -> Result<std::unique_ptr<HaveBitmap>> {
    auto file = core::open_fd_errno(path, O_RDWR);
    if (!file) {
      if (means_missing(file.error())) return std::unique_ptr<HaveBitmap>();
      return fail(core::os_error(file.error()).context("error opening " + quoted_path(path)));
    }
    auto mapped = MmapBitV::from_file(std::move(*file));
    if (!mapped) return fail(std::move(mapped.error()));
    return std::unique_ptr<HaveBitmap>(std::move(*mapped));
  };
  co_return co_await core::run_blocking(impl->blocking, std::move(job));
}

asio::awaitable<Result<void>> clear_bitv(std::shared_ptr<Impl> impl, TorrentKey key) {
  auto hash = co_await resolve_key(impl, std::move(key));
  if (!hash) co_return fail(std::move(hash.error()));
  auto job = [path = impl->file_for(*hash, ".bitv")]() -> Result<void> {
    if (::unlink(path.c_str()) != 0) return fail(core::os_error(errno).context("error removing " + quoted_path(path)));
    return {};
  };
  co_return co_await core::run_blocking(impl->blocking, std::move(job));
}

asio::awaitable<Result<std::unique_ptr<HaveBitmap>>> store_bitv(std::shared_ptr<Impl> impl, TorrentKey key,
                                                                 BitVec bits) {
  auto hash = co_await resolve_key(impl, std::move(key));
  if (!hash) co_return fail(std::move(hash.error()));
  auto job = [path = impl->file_for(*hash, ".bitv"), bits = std::move(bits)]() -> Result<std::unique_ptr<HaveBitmap>> {
    const auto tmp = core::durable_temp_path(path);
    if (auto replaced = core::replace_file_durably(path, bits.bytes()); !replaced) {
      auto& [step, cause] = replaced.error();
      switch (step) {
        case core::DurableStep::OpenTemp:
          return fail(std::move(cause).context("error opening " + quoted_path(tmp)));
        case core::DurableStep::Write:
          return fail(std::move(cause).context("error writing bitslice to " + quoted_path(path)));
        case core::DurableStep::Rename:
        case core::DurableStep::SyncFolder:
          break;
      }
      return fail(std::move(cause).context(fmt::format("error renaming {} to {}", quoted_path(tmp), quoted_path(path))));
    }
    auto file = core::open_fd(path, O_RDWR);
    if (!file) return fail(std::move(file.error()).context("error opening " + quoted_path(path)));
    store_event(Level::Trace, "stored initial check bitfield", field("filename", quoted_path(path)));
    auto mapped = MmapBitV::from_file(std::move(*file));
    if (!mapped) {
      return fail(std::move(mapped.error()).context("error constructing MmapBitV from file " + quoted_path(path)));
    }
    return std::unique_ptr<HaveBitmap>(std::move(*mapped));
  };
  co_return co_await core::run_blocking(impl->blocking, std::move(job));
}

// Creates the folder and reads the database; runs on the blocking pool.
Result<SerializedSessionDatabase> open_database(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) {
    return fail(core::os_error(ec.value())
                    .context(fmt::format("couldn't create directory {} for session storage", quoted_path(folder))));
  }
  const auto db_path = folder / "session.json";
  auto file = core::open_fd_errno(db_path, O_RDONLY);
  if (!file) {
    if (file.error() == ENOENT) return SerializedSessionDatabase{};
    return fail(core::os_error(file.error()).context("error opening session file " + quoted_path(db_path)));
  }
  // Reading stops just past the reader's limit, which then refuses the file.
  auto text = core::read_to_end_fd(file->get(), kSessionJsonMaxBytes);
  if (!text) return fail(std::move(text.error()));
  return context(parse_session_database(*text), "error deserializing session database");
}

}  // namespace
}  // namespace session_json

Result<SerializedSessionDatabase> parse_session_database(std::string_view bytes) {
  return session_json::SessionJsonReader(bytes).read();
}

Result<std::string> serialize_session_database(const SerializedSessionDatabase& torrents) {
  using session_json::append_json_string;
  std::string out = R"({"torrents":{)";
  bool first = true;
  for (const auto& [id, record] : torrents) {
    const std::string& folder = record.output_folder.native();
    if (!session_json::is_valid_utf8(folder)) return fail("path contains invalid UTF-8 characters");
    if (!first) out += ',';
    first = false;
    out += fmt::format(R"("{}":{{"info_hash":"{}","trackers":[)", id, core::hash_id_hex(record.info_hash));
    bool first_tracker = true;
    for (const auto& url : record.trackers) {
      if (!session_json::is_valid_utf8(url)) return fail("tracker URL contains invalid UTF-8 characters");
      if (!first_tracker) out += ',';
      first_tracker = false;
      append_json_string(out, url);
    }
    out += R"(],"output_folder":)";
    append_json_string(out, folder);
    out += R"(,"only_files":)";
    if (record.only_files) {
      out += '[';
      for (std::size_t i = 0; i < record.only_files->size(); ++i) {
        if (i > 0) out += ',';
        out += fmt::format("{}", (*record.only_files)[i]);
      }
      out += ']';
    } else {
      out += "null";
    }
    out += record.is_paused ? R"(,"is_paused":true})" : R"(,"is_paused":false})";
  }
  out += "}}";
  return out;
}

Result<void> check_storable_output_folder(const std::filesystem::path& folder) {
  if (session_json::is_valid_utf8(folder.native())) return {};
  return fail(Error("path contains invalid UTF-8 characters")
                  .context(fmt::format("output folder {} cannot be stored", quoted_path(folder))));
}

JsonSessionPersistenceStore::JsonSessionPersistenceStore(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

JsonSessionPersistenceStore::~JsonSessionPersistenceStore() = default;

const std::filesystem::path& JsonSessionPersistenceStore::folder() const { return impl_->folder; }

std::string JsonSessionPersistenceStore::debug_text() const { return "JSON database: " + quoted_path(impl_->folder); }

asio::awaitable<Result<std::size_t>> JsonSessionPersistenceStore::next_id() { return session_json::next_id_of(impl_); }

asio::awaitable<Result<void>> JsonSessionPersistenceStore::store(std::size_t id,
                                                                 std::shared_ptr<TorrentController> torrent) {
  return session_json::persistence_store_torrent(impl_, id, std::move(torrent), true);
}

asio::awaitable<Result<void>> JsonSessionPersistenceStore::delete_torrent(std::size_t id) {
  return session_json::delete_stored(impl_, id);
}

asio::awaitable<Result<SerializedTorrent>> JsonSessionPersistenceStore::get(std::size_t id) {
  return session_json::get_stored(impl_, id);
}

asio::awaitable<Result<void>> JsonSessionPersistenceStore::update_metadata(std::size_t id,
                                                                           std::shared_ptr<TorrentController> torrent) {
  return session_json::persistence_store_torrent(impl_, id, std::move(torrent), false);
}

std::unique_ptr<StoredTorrentStream> JsonSessionPersistenceStore::stream_stored() {
  std::deque<std::size_t> ids;
  {
    std::lock_guard lock(impl_->ids_mutex);
    for (const auto& [id, record] : impl_->db) ids.push_back(id);
  }
  return std::make_unique<session_json::JsonStoredTorrentStream>(impl_, std::move(ids));
}

asio::awaitable<Result<std::unique_ptr<HaveBitmap>>> JsonSessionPersistenceStore::load_have_bitfield(TorrentKey key) {
  return session_json::load_bitv(impl_, std::move(key));
}

asio::awaitable<Result<void>> JsonSessionPersistenceStore::clear_have_bitfield(TorrentKey key) {
  return session_json::clear_bitv(impl_, std::move(key));
}

asio::awaitable<Result<std::unique_ptr<HaveBitmap>>> JsonSessionPersistenceStore::store_initial_check(TorrentKey key,
                                                                                                     BitVec bits) {
  return session_json::store_bitv(impl_, std::move(key), std::move(bits));
}

asio::awaitable<Result<std::shared_ptr<JsonSessionPersistenceStore>>> make_json_session_persistence_store(
    std::filesystem::path folder, asio::thread_pool::executor_type blocking) {
  auto job = [&folder] { return session_json::open_database(folder); };
  auto db = co_await core::run_blocking(blocking, std::move(job));
  if (!db) co_return fail(std::move(db.error()));
  auto impl = std::make_shared<JsonSessionPersistenceStore::Impl>(std::move(folder), blocking, std::move(*db));
  co_return std::make_shared<JsonSessionPersistenceStore>(std::move(impl));
}

}  // namespace vezadivo
