// "session.json" as text: the strict reader and the writer of the session database.
//
// Reader: the session records over core's strict JSON reader, not nlohmann's SAX interface. The
// reading rules want a duplicate key refused per object and named, unknown keys skipped with their
// values under a depth limit, a whole-file refusal that says where, UTF-8 checked byte for byte, and
// no exceptions; one pass over the bytes does all that in less code than a SAX state machine would.
// Writer: ours too. nlohmann's dump escapes exactly as "session.json" wants, but it throws on
// invalid UTF-8 where a flush must fail with "path contains invalid UTF-8 characters".
// Kept apart from the store so that its fuzz target builds without the engine.
#include "vezadivo/session_persistence/json.hpp"

#include <fmt/format.h>

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "vezadivo_core/hash_id.hpp"
#include "vezadivo_core/quoted.hpp"
#include "vezadivo_core/strict_json.hpp"

namespace vezadivo {

// Converts between the text of the session database and a map from torrent id to record, and
// defines when two records are equal. Reading goes down by nesting: top value, torrents object,
// record, field. Each level returns a bool, and the first failure travels up unchanged until the
// outermost read turns it into the error result. Writing is one loop that appends to a single
// string and gives up on the first text that is not UTF-8. The bytes of a torrent take part in
// equality but are neither written nor read here, so a record that carries them does not survive a
// round trip unchanged.
bool operator==(const SerializedTorrent& a, const SerializedTorrent& b) {
  // Compares contents, and makes an absent value equal to an empty one.
  const auto bytes = [](const SerializedTorrent& t) -> std::string_view {
    return t.torrent_bytes ? std::string_view(*t.torrent_bytes) : std::string_view();
  };
  return a.info_hash == b.info_hash && a.trackers == b.trackers && a.output_folder == b.output_folder &&
         a.only_files == b.only_files && a.is_paused == b.is_paused && bytes(a) == bytes(b);
}

// Counts and ids are read as 64-bit numbers and kept as machine words.
static_assert(sizeof(std::size_t) == sizeof(std::uint64_t));

// Named apart: a unity build puts the other sources' helpers in the same file.
namespace session_json {
namespace {

// ---- reader ----

enum class RecordField : std::uint8_t { InfoHash, Trackers, OutputFolder, OnlyFiles, IsPaused };
constexpr std::size_t kRecordFields = 5;
// The order must match RecordField, because field_named casts an index in this table to the enum
// and the error messages index it with the enum. It is also the order of values in a record
// written as an array.
constexpr std::string_view kFieldNames[kRecordFields] = {"info_hash", "trackers", "output_folder", "only_files",
                                                         "is_paused"};

// An empty result means an unknown key, whose value the caller skips.
std::optional<RecordField> field_named(std::string_view key) {
  for (std::size_t i = 0; i < kRecordFields; ++i) {
    if (kFieldNames[i] == key) return static_cast<RecordField>(i);
  }
  return std::nullopt;
}

// The session records over the strict reader; the first failure stops it and says where.
class SessionJsonReader : private core::StrictJsonReader {
 public:
  explicit SessionJsonReader(std::string_view in) : StrictJsonReader(in, kSessionJsonMaxDepth), in_(in) {}

  Result<SerializedSessionDatabase> read() {
    // Checked before the first byte is parsed, so an oversized input costs no parsing at all.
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
    // Runs only after the top value was read in full, so an earlier error is the one reported.
    if (ok) ok = finish();
    if (!ok) return fail(take_error());
    return db;
  }

 private:
  // Unknown keys enter the set too, so repeating one is refused even though its value is skipped.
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

  // Accepts the torrents object as the only element of an array: [{"0":{...}}] reads like
  // {"torrents":{"0":{...}}}. A second element fails as soon as it is reached, and an empty array
  // is caught by the count afterwards.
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
    // No set of seen keys here, unlike the other objects: a repeated id is accepted. Each key
    // fills a fresh record, so nothing of an earlier one with the same id shines through, and a
    // record enters the map only once it was read completely.
    return read_object([&](const std::string& key) {
      const auto id = core::parse_json_decimal(key);
      if (!id) return failed(fmt::format("invalid torrent id {}", core::quoted(key)));
      SerializedTorrent record;
      if (!read_record(record)) return false;
      // A later record of the same id replaces the earlier one.
      db.insert_or_assign(static_cast<std::size_t>(*id), std::move(record));
      return true;
    });
  }

  // A record is either an object with named fields or an array with the values in RecordField
  // order, such as ["<40 hex digits>",[],"/data",null,false]. The array form needs all five
  // values, so null has to be written out for only_files; with three values the error says
  // "invalid length 3".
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
    // OnlyFiles is left out on purpose: an object without it is accepted and the member keeps its
    // default.
    for (const auto required :
         {RecordField::InfoHash, RecordField::Trackers, RecordField::OutputFolder, RecordField::IsPaused}) {
      const auto i = static_cast<std::size_t>(required);
      if (!seen[i]) return failed(fmt::format("missing field \"{}\"", kFieldNames[i]));
    }
    return true;
  }

  // Looks at the first byte before reading, so that a wrong type is reported with the field's
  // name. For a tracker, that is the name of the whole list.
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
        // Length and digits are checked first, so only 40 hexadecimal digits, the text of 20
        // bytes, reach the conversion. Either kind of failure ends in the same message below.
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
        // null and [] stay distinct: null clears the optional, while [] stores an empty list. The
        // writer keeps the same distinction.
        if (!peek(c)) return false;
        if (c == 'n') {
          record.only_files.reset();
          return read_literal("null");
        }
        if (c != '[') return failed("invalid type: expected null or an array for \"only_files\"");
        std::vector<std::size_t> files;
        const bool ok = read_array([&](std::size_t) {
          std::uint64_t index = 0;
          if (!read_unsigned(index)) return false;
          files.push_back(static_cast<std::size_t>(index));
          return true;
        });
        if (!ok) return false;
        record.only_files = std::move(files);
        return true;
      }
      case RecordField::IsPaused:
        if (!peek(c)) return false;
        // The first byte picks the literal and the value is set before the rest is checked. Text
        // such as "tru" still fails in read_literal, and the record is then dropped with the whole
        // result.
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
    // Every case above returns, so only a value outside the enum gets here.
    return failed("bug: unknown field");
  }

  std::string_view in_;
};

}  // namespace
}  // namespace session_json

Result<SerializedSessionDatabase> parse_session_database(std::string_view bytes) {
  return session_json::SessionJsonReader(bytes).read();
}

// Emits the object form only, with the fields in RecordField order. An error discards the text
// built so far, so one bad path or tracker fails the whole database and the caller never receives
// partial output.
Result<std::string> serialize_session_database(const SerializedSessionDatabase& torrents) {
  using core::append_json_string;
  std::string out = R"({"torrents":{)";
  bool first = true;
  for (const auto& [id, record] : torrents) {
    const std::string& folder = record.output_folder.native();
    if (!core::is_valid_utf8(folder)) return fail("path contains invalid UTF-8 characters");
    if (!first) out += ',';
    first = false;
    // The id is quoted because JSON keys are strings, and read_torrents parses it back as a
    // decimal. Doubled braces are fmt's escape for a single one. The hash is hexadecimal and needs
    // no escaping, unlike the URLs and the folder.
    out += fmt::format(R"("{}":{{"info_hash":"{}","trackers":[)", id, core::hash_id_hex(record.info_hash));
    bool first_tracker = true;
    for (const auto& url : record.trackers) {
      if (!core::is_valid_utf8(url)) return fail("tracker URL contains invalid UTF-8 characters");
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
    // Both variants also close the record's brace.
    out += record.is_paused ? R"(,"is_paused":true})" : R"(,"is_paused":false})";
  }
  out += "}}";
  return out;
}

// The same test the writer applies to folders and tracker URLs, so text accepted here will not
// make serialize_session_database fail.
bool is_storable_text(std::string_view text) { return core::is_valid_utf8(text); }

}  // namespace vezadivo
