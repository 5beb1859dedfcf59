// BencodeWriter: the one bencode encoder of the engine.
#include "vezadivo_bencode/writer.hpp"


namespace vezadivo::bencode {

namespace {

void write_length(std::string& output, std::size_t length) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, length).ptr;
  output.append(digits, end);
  output += ':';
}

}  // namespace

void BencodeWriter::write_bytes(std::string_view bytes) {
  if (!raw_mode_) write_length(output_, bytes.size());
  output_ += bytes;
}

void BencodeWriter::write_node(const BencodeNode& node) {
  struct Visitor {
    BencodeWriter& writer;
    void operator()(const BencodeNode::Bytes& b) const { writer.write_bytes(b.view()); }
    void operator()(BencodeNode::Integer v) const { writer.write_int(v); }
    void operator()(const BencodeNode::List& list) const {
      writer.output_ += 'l';
      for (const auto& element : list) writer.write_node(element);
      writer.output_ += 'e';
    }
    // The node's map is already in unsigned byte order of its keys, which is the order a sorted
    // entry map would give, so entries go straight out without a buffer each.
    void operator()(const BencodeNode::Dict& dict) const {
      writer.output_ += 'd';
      for (const auto& [key, value] : dict) {
        write_length(writer.output_, key.view().size());
        writer.output_ += key.view();
        writer.write_node(value);
      }
      writer.output_ += 'e';
    }
  };
  std::visit(Visitor{*this}, node.value);
}

SResult DictWriter::end() {
  if (pending_key_) return std::unexpected(SerError{"bug: map key without a value"});
  for (const auto& [key, encoded] : entries_) {
    write_length(output_, key.size());
    output_ += key;
    output_ += encoded;
  }
  output_ += 'e';
  entries_.clear();
  return {};
}

}  // namespace vezadivo::bencode
