// Inbound KRPC messages: answers to the four queries, and responses or errors handed to the query
// that waits for them. Runs inside the response reader, one message at a time, and never waits.
#include <fmt/format.h>

#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "vezadivo_core/display_text.hpp"
#include "vezadivo_core/log.hpp"
#include "vezadivo_dht/dht.hpp"

namespace vezadivo::dht {

namespace {

// How many nodes a find_node or get_peers reply carries at most.
constexpr std::size_t kInReplyNodes = 8;

std::string in_reply_text(const QueryReply& reply) {
  return std::visit([](const auto& value) { return debug_text(value); }, reply);
}

// Records a query from a known node. The node is looked up by the id the query states, but only
// the address stored for it may refresh it: a spoofed packet must not keep a dead node alive.
// A query never adds its sender.
void in_mark_sender(DhtState& node, const core::HashId20& id, const SocketAddr& from) {
  std::unique_lock lock(node.routing_table_lock);
  RoutingTableNode* known = routing_table_find_node(node.routing_table, id, false);
  if (known != nullptr && known->addr == from) routing_node_mark_query(*known, core::EngineClock::now());
}

// Hands a response or a KRPC error to the query waiting under (transaction id, exact sender).
Result<void> in_deliver(DhtState& node, const Message& message, const SocketAddr& from, QueryReply reply,
                        const core::Span& span) {
  const std::string_view tid = message.transaction_id.view();
  if (tid.size() != 2) return fail("bad transaction id");
  const unsigned high = static_cast<std::uint8_t>(tid[0]);
  const unsigned low = static_cast<std::uint8_t>(tid[1]);
  const auto transaction_id = static_cast<std::uint16_t>((high << 8U) | low);
  auto waiter = take_outstanding_request(node, OutstandingKey{transaction_id, from});
  if (!waiter) return fail(fmt::format("outstanding request not found. Message: {}", debug_text(message)));
  auto sent = std::move(*waiter).send(QueryOutcome(std::move(reply)));
  if (!sent) {
    // The requester gave up between the lookup and the delivery; nothing is lost but the answer.
    VEZADIVO_EVENT(span, core::Level::Debug, kDhtTarget,
                   fmt::format("recieved response, but the receiver task is closed: Ok({})",
                               in_reply_text(*sent.error())));
  }
  return {};
}

// Sends the reply for a query: its transaction id byte for byte, the own id, no version, no ip.
Result<void> in_reply(DhtState& node, const Message& query, const SocketAddr& from, Response response) {
  response.id = node.id;
  Message reply{MessageKind(std::move(response)), query.transaction_id, std::nullopt, std::nullopt};
  if (!node.outgoing.send(OutgoingDatagram{std::move(reply), from, std::nullopt})) return fail("channel closed");
  return {};
}

ByteString in_token_bytes(const Token& token) {
  return ByteString(std::string_view(reinterpret_cast<const char*>(token.data()), token.size()));
}

struct InMessageHandler {
  DhtState& node;
  const Message& query;
  const SocketAddr& from;
  const core::Span& span;

  Result<void> operator()(const PingRequest& ping) const {
    in_mark_sender(node, ping.id, from);
    return in_reply(node, query, from, Response{});
  }

  Result<void> operator()(const FindNodeRequest& find) const {
    Response response;
    response.nodes = closest_nodes_compact(node, find.target);
    in_mark_sender(node, find.id, from);
    return in_reply(node, query, from, std::move(response));
  }

  Result<void> operator()(const GetPeersRequest& get) const {
    Response response;
    // The read lock of the closest nodes is gone before the marking takes the write lock.
    response.nodes = closest_nodes_compact(node, get.info_hash);
    response.values = peer_store_peers_for(*node.peer_store, get.info_hash);
    in_mark_sender(node, get.id, from);
    response.token = in_token_bytes(peer_store_make_token(*node.peer_store, get.id, from));
    return in_reply(node, query, from, std::move(response));
  }

  Result<void> operator()(const AnnouncePeer& announce) const {
    in_mark_sender(node, announce.id, from);
    const bool added = peer_store_add_announced(*node.peer_store, announce, from, span);
    VEZADIVO_EVENT(span, core::Level::Trace, kDhtTarget,
                   fmt::format("{}: added_peer={}, announce={}", core::endpoint_text(from), added,
                               debug_text(MessageKind(announce))));
    // A refused announce gets the same plain reply: the node never sends KRPC errors.
    return in_reply(node, query, from, Response{});
  }

  Result<void> operator()(const Response& response) const {
    return in_deliver(node, query, from, QueryReply(response), span);
  }

  Result<void> operator()(const ErrorDescription& error) const {
    return in_deliver(node, query, from, QueryReply(error), span);
  }
};

bool in_is_query(const MessageKind& kind) {
  return !std::holds_alternative<Response>(kind) && !std::holds_alternative<ErrorDescription>(kind);
}

}  // namespace

std::vector<CompactNodeInfo> closest_nodes_compact(const DhtState& node, const core::HashId20& target) {
  std::vector<CompactNodeInfo> out;
  out.reserve(kInReplyNodes);
  std::shared_lock lock(node.routing_table_lock);
  for (const RoutingTableNode* candidate : routing_table_sorted_nodes(node.routing_table, target)) {
    // Replies carry IPv4 nodes only; IPv6 ones do not take a place.
    if (!candidate->addr.address().is_v4()) continue;
    out.push_back(CompactNodeInfo{candidate->id, candidate->addr});
    if (out.size() == kInReplyNodes) break;
  }
  return out;
}

Result<void> dht_handle_inbound(DhtState& node, const Message& message, const SocketAddr& from,
                                const core::Span& span) {
  if (in_is_query(message.kind)) {
    VEZADIVO_EVENT(span, core::Level::Trace, kDhtTarget,
                   fmt::format("received query from {}: {}", core::endpoint_text(from), debug_text(message)));
  }
  return std::visit(InMessageHandler{node, message, from, span}, message.kind);
}

}  // namespace vezadivo::dht
