// Bencode from arbitrary input: no crash as a node, as a record with skipping or in torrent mode,
// and a node written back reads as the same node.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vezadivo_bencode/reader.hpp"
#include "vezadivo_bencode/writer.hpp"
#include "vezadivo_sha1/sha1.hpp"

namespace {

using namespace vezadivo::bencode;

// Target record for the nested dictionaries. Each field is optional because its key may be absent,
// and name is a view, so it owns no bytes of its own.
struct Inner {
  std::optional<std::string_view> name;
  std::optional<std::vector<std::int64_t>> numbers;
};

struct Outer {
  std::optional<std::string_view> announce;
  std::optional<std::uint32_t> port;
  std::optional<bool> flag;
  std::optional<Inner> inner;
  std::optional<std::vector<Inner>> inners;
};

constexpr RecordField<Inner> kInnerFields[] = {
    {"name", kOptional, [](BencodeReader& r, Inner& i) { return store(i.name, r.read_text()); }},
    {"numbers", kOptional,
     [](BencodeReader& r, Inner& i) {
       return store(i.numbers, r.read_list_of([](BencodeReader& e) { return e.read_integer(); }));
     }},
};

// A named function, so the same reader serves both the single inner value and each element of
// inners.
BResult<Inner> read_inner(BencodeReader& r) { return r.read_record<Inner>(kInnerFields); }

// Every key is optional, so an input with one key can still reach its reader: d4:porti80ee goes to
// the port entry with 80.
constexpr RecordField<Outer> kOuterFields[] = {
    {"announce", kOptional, [](BencodeReader& r, Outer& o) { return store(o.announce, r.read_text()); }},
    {"port", kOptional, [](BencodeReader& r, Outer& o) { return store(o.port, r.read_unsigned<std::uint32_t>()); }},
    {"flag", kOptional, [](BencodeReader& r, Outer& o) { return store(o.flag, r.read_bool()); }},
    {"inner", kOptional, [](BencodeReader& r, Outer& o) { return store(o.inner, read_inner(r)); }},
    {"inners", kOptional, [](BencodeReader& r, Outer& o) { return store(o.inners, r.read_list_of(read_inner)); }},
};

// A capture is a span of the input whose SHA-1 is the digest.
void check_capture(const BencodeReader& reader, std::string_view input) {
  // Digest and span must be present together or absent together; the dereference of the digest
  // further down relies on this.
  if (reader.digest().has_value() != reader.info_bytes().has_value()) std::abort();
  if (!reader.info_bytes()) return;
  const std::string_view info = *reader.info_bytes();
  // The bounds are checked before hashing, so a span outside the input aborts here and its bytes
  // are not read.
  if (info.data() < input.data() || info.data() + info.size() > input.data() + input.size()) std::abort();
  if (*reader.digest() != vezadivo::sha1::sha1_of(info)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  // Each way of reading gets a fresh reader, so none starts where another stopped. Parse results
  // are dropped because rejecting input is fine, but the capture rules must hold even after a
  // failed read.
  for (bool torrent_mode : {false, true}) {
    BencodeReader record_reader(input, torrent_mode);
    (void)record_reader.read_record<Outer>(kOuterFields);
    check_capture(record_reader, input);
    BencodeReader skip_reader(input, torrent_mode);
    (void)skip_reader.skip_value();
    check_capture(skip_reader, input);
    BencodeReader node_reader(input, torrent_mode);
    (void)node_reader.read_node();
    check_capture(node_reader, input);
  }

  auto node = bencode_node_from_bytes(input);
  if (!node) return 0;
  std::string encoded;
  BencodeWriter(encoded).write_node(*node);
  auto back = bencode_node_from_bytes(encoded);
  // Nodes are compared, not bytes: encoded is never matched against the input, which may spell the
  // same node differently.
  if (!back || !(*back == *node)) std::abort();
  // Written output is canonical: writing it again changes nothing.
  std::string again;
  BencodeWriter(again).write_node(*back);
  if (again != encoded) std::abort();
  return 0;
}
