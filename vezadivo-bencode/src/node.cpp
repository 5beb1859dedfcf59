// BencodeNode helpers.
#include "vezadivo_bencode/node.hpp"

namespace vezadivo::bencode {

// Copies a node tree in depth: each byte string and dictionary key is first copied into a new
// std::string, integers pass by value, and lists and dictionaries recurse through to_owned as deep
// as the tree nests.
BencodeNode BencodeNode::to_owned() const {
  struct Visitor {
    BencodeNode operator()(const Bytes& b) const { return owned_bytes(std::string(b.view())); }
    BencodeNode operator()(Integer v) const { return integer(v); }
    BencodeNode operator()(const List& l) const {
      List out;
      out.reserve(l.size());
      for (const auto& element : l) out.push_back(element.to_owned());
      return list(std::move(out));
    }
    BencodeNode operator()(const Dict& d) const {
      Dict out;
      for (const auto& [key, v] : d) out.emplace(Bytes::owned(std::string(key.view())), v.to_owned());
      return dict(std::move(out));
    }
  };
  return std::visit(Visitor{}, value);
}

}  // namespace vezadivo::bencode
