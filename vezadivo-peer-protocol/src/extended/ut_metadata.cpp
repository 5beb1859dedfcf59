// Reading, writing and printing metadata exchange messages.
#include "vezadivo_peer_protocol/extended/ut_metadata.hpp"

#include <optional>

#include <fmt/format.h>

#include "debug_text.hpp"
#include "vezadivo_bencode/reader.hpp"
#include "vezadivo_bencode/writer.hpp"

namespace vezadivo::peer_protocol::extended {
namespace {

using bencode::BencodeReader;
using bencode::kOptional;
using bencode::kRequired;
using bencode::RecordField;

// Reads, writes and prints the messages by which peers exchange torrent metadata. A message is a
// small bencoded dictionary, followed in the data case by the raw bytes of the block. Reading
// therefore has two steps: the dictionary is parsed into a plain header, then msg_type decides
// which message it becomes and whether bytes may follow. Writing goes the same way, with the
// dictionary closed before the block is appended.
struct Header {
  std::uint32_t msg_type = 0;
  std::uint32_t piece = 0;
  std::optional<std::uint32_t> total_size;
};

// total_size is optional in the table because only data messages need it, and the table cannot
// depend on msg_type. The switch in ut_metadata_deserialize enforces it for type 1.
constexpr RecordField<Header> kHeaderFields[] = {
    {"msg_type", kRequired,
     [](BencodeReader& r, Header& h) { return store(h.msg_type, r.read_unsigned<std::uint32_t>()); }},
    {"piece", kRequired, [](BencodeReader& r, Header& h) { return store(h.piece, r.read_unsigned<std::uint32_t>()); }},
    {"total_size", kOptional,
     [](BencodeReader& r, Header& h) { return store(h.total_size, r.read_unsigned<std::uint32_t>()); }},
};

}  // namespace

Result<UtMetadata> ut_metadata_deserialize(std::string_view bytes) {
  BencodeReader reader(bytes);
  auto header = reader.read_record<Header>(kHeaderFields);
  if (!header) return std::unexpected(header.error().to_error());
  // The reader now stands just past the dictionary. For
  // d8:msg_typei1e5:piecei0e10:total_sizei5eeHELLO the rest is HELLO.
  const std::string_view rest = reader.remaining();
  switch (header->msg_type) {
    case 0:
      // A request has no block, so leftover bytes mean a malformed message. A total_size given
      // with a request or a reject is dropped without an error.
      if (!rest.empty()) return fail("trailing bytes when decoding UtMetadata");
      return UtMetadata{UtMetadata::Request{header->piece}};
    case 1:
      if (!header->total_size) return fail("expected key total_size to be present in UtMetadata \"data\" message");
      // Everything after the dictionary becomes the block, even when that is nothing.
      return UtMetadata{UtMetadata::Data{header->piece, *header->total_size, ByteString(rest)}};
    case 2:
      if (!rest.empty()) return fail("trailing bytes when decoding UtMetadata");
      return UtMetadata{UtMetadata::Reject{header->piece}};
    default:
      return fail(fmt::format("unrecognized ut_metadata message type {}", header->msg_type));
  }
}

void ut_metadata_serialize(const UtMetadata& message, std::string& out) {
  // Only integers go into the dictionary, and writing into memory cannot fail.
  bencode::BencodeWriter writer(out);
  auto dict = writer.dict_begin();
  // Stays empty for requests and rejects, so the append at the end adds nothing for them.
  std::string_view data;
  if (const auto* request = std::get_if<UtMetadata::Request>(&message.value)) {
    (void)dict.struct_field("msg_type", 0);
    (void)dict.struct_field("piece", request->piece);
  } else if (const auto* d = std::get_if<UtMetadata::Data>(&message.value)) {
    (void)dict.struct_field("msg_type", 1);
    (void)dict.struct_field("piece", d->piece);
    (void)dict.struct_field("total_size", d->total_size);
    data = d->data.view();
  } else {
    (void)dict.struct_field("msg_type", 2);
    (void)dict.struct_field("piece", std::get<UtMetadata::Reject>(message.value).piece);
  }
  (void)dict.end();
  // The block is not a bencode value, so it goes in directly and only after the dictionary has
  // been closed. The reader relies on that order to find where the block starts.
  out += data;
}

std::string to_debug_string(const UtMetadata& message) {
  if (const auto* request = std::get_if<UtMetadata::Request>(&message.value)) {
    return fmt::format("Request({})", request->piece);
  }
  if (const auto* d = std::get_if<UtMetadata::Data>(&message.value)) {
    return fmt::format("Data {{ piece: {}, total_size: {}, data: {} }}", d->piece, d->total_size,
                       detail::debug_bytes(d->data.view()));
  }
  return fmt::format("Reject({})", std::get<UtMetadata::Reject>(message.value).piece);
}

}  // namespace vezadivo::peer_protocol::extended
