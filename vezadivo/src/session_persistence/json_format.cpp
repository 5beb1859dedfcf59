// "session.json" as text: the strict reader and the writer of the session database.
//
// Reader: a small strict recursive-descent parser of our own, not nlohmann's SAX interface. The
// reading rules want a duplicate key refused per object and named, unknown keys skipped with their
// values under a depth limit, a whole-file refusal that says where, UTF-8 checked byte for byte, and
// no exceptions; one pass over the bytes does all that in less code than a SAX state machine would.
// Writer: ours too. nlohmann's dump escapes exactly as "session.json" wants, but it throws on
// invalid UTF-8 where a flush must fail with "path contains invalid UTF-8 characters".
// Kept apart from the store so that its fuzz target builds without the engine.
#include "vezadivo/session_persistence/json.hpp"

#include <fmt/format.h>

#include <limits>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "vezadivo_core/hash_id.hpp"
#include "vezadivo_core/quoted.hpp"

namespace vezadivo {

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

bool is_storable_text(std::string_view text) { return session_json::is_valid_utf8(text); }

}  // namespace vezadivo
