/*
 * Drives the peer message read buffer over a real loopback socket pair: a test writes raw
 * peer-protocol bytes into the server end, then runs a read coroutine on the client end and checks
 * the messages, the error texts and the buffer positions. Loopback keeps one buffer across calls,
 * so bytes left over from one read carry into the next. Nothing reads while a test sends, so what
 * it sends must fit the sockets' kernel buffers.
 */
#include "vezadivo/read_buf.hpp"

#include <gtest/gtest.h>

#include <boost/asio/write.hpp>

#include <string>
#include <vector>

#include "net_test_support.hpp"

namespace vezadivo {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using peer_protocol::PeerMessage;
using testing::connected_pair;
using testing::run_bounded;
using testing::bytes;

// Members are built in declaration order: the context, the sockets on it, then the reader on the
// client socket. The context is therefore also destroyed after everything that uses it.
struct Loopback {
  asio::io_context io;
  tcp::socket server{io};
  std::shared_ptr<tcp::socket> client = connected_pair(io, server);
  PeerReader reader{client};
  MessageReadBuffer buffer;

  Result<PeerMessage> next(core::Duration timeout = std::chrono::seconds(2)) {
    // An io_context that ran out of work or was stopped in the last call would return from run at
    // once; restart makes it usable again.
    io.restart();
    auto got = run_bounded(io, read_next_message(buffer, reader, timeout));
    if (!got) return fail("test: did not finish");
    return std::move(*got);
  }
  void send(const std::string& b) { asio::write(server, asio::buffer(b)); }

  // One read_messages call; the messages as their debug texts.
  Result<std::vector<std::string>> batch() {
    io.restart();
    auto got = run_bounded(io, read_messages(buffer, reader, deadline, deadline, messages, read_room));
    if (!got) return fail("test: did not finish");
    if (!*got) return fail(std::move(got->error()));
    std::vector<std::string> texts;
    for (const auto& m : messages) texts.push_back(peer_protocol::to_debug_string(m));
    return texts;
  }
  IoDeadline deadline{std::chrono::seconds(2)};
  std::vector<PeerMessage> messages;
  std::size_t read_room = 0;
};

TEST(MessageReadBuffer, starts_empty_with_room_for_two_piece_messages) {
  MessageReadBuffer buffer;
  // 32794 is 2 * (13 + 16384): a 4-byte length, a 1-byte id, 4 bytes each of index and begin, and
  // one 16 KiB block, twice.
  EXPECT_EQ(buffer.length(), 32794u);
  EXPECT_EQ(buffer.filled(), 0u);
  EXPECT_EQ(buffer.start(), 0u);
}

TEST(MessageReadBuffer, hands_out_two_and_a_half_messages_from_one_read_and_reads_only_for_the_half) {
  Loopback t;
  const std::string have = bytes({0, 0, 0, 5, 4, 0, 0, 0, 7});
  const std::string unchoke = bytes({0, 0, 0, 1, 1});
  t.send(have + unchoke + bytes({0, 0, 0}));

  auto first = t.next();
  ASSERT_TRUE(first) << first.error().chain_text();
  EXPECT_EQ(*first, PeerMessage{peer_protocol::Have{7}});
  const std::size_t filled_after_read = t.buffer.filled();
  // 9 bytes of Have, 5 of Unchoke and 3 of the cut-off prefix. The next call must parse from these
  // alone, so filled stays 17 while start moves to 9 + 5 = 14.
  ASSERT_EQ(filled_after_read, 17u);

  auto second = t.next();
  ASSERT_TRUE(second) << second.error().chain_text();
  EXPECT_EQ(*second, PeerMessage{peer_protocol::Unchoke{}});
  EXPECT_EQ(t.buffer.filled(), filled_after_read);
  EXPECT_EQ(t.buffer.start(), 14u);

  t.send(bytes({1, 2}));
  auto third = t.next();
  ASSERT_TRUE(third) << third.error().chain_text();
  EXPECT_EQ(*third, PeerMessage{peer_protocol::Interested{}});
  // The half message moved to the front before the read.
  EXPECT_EQ(t.buffer.start(), 5u);
  // The 3 bytes kept plus the 2 just read; the 14 already consumed are gone.
  EXPECT_EQ(t.buffer.filled(), 5u);
}

TEST(MessageReadBuffer, grows_for_a_message_longer_than_its_storage_and_keeps_the_size) {
  Loopback t;
  std::string bitfield = bytes({0, 0, 0x9c, 0x41, 5});  // prefix 40001
  bitfield.append(40000, '\xaa');
  t.send(bitfield + bytes({0, 0, 0, 1, 2}));

  auto big = t.next();
  ASSERT_TRUE(big) << big.error().chain_text();
  const auto* field = std::get_if<peer_protocol::Bitfield>(&big->value);
  ASSERT_NE(field, nullptr);
  EXPECT_EQ(field->bytes.view(), std::string(40000, '\xaa'));
  // The message takes 4 + 40001 = 40005 bytes, more than 32794, so the storage goes to twice its
  // first length.
  EXPECT_EQ(t.buffer.length(), 65588u);

  auto next = t.next();
  ASSERT_TRUE(next) << next.error().chain_text();
  EXPECT_EQ(*next, PeerMessage{peer_protocol::Interested{}});
  EXPECT_EQ(t.buffer.length(), 65588u);
}

TEST(MessageReadBuffer, reports_how_much_was_held_when_the_peer_closes) {
  struct Case {
    std::string sent;
    std::string error;
  };
  const Case cases[] = {
      {bytes({0, 0, 0}), "disconnected while reading, read so far: 3"},
      {"", "disconnected while reading, read so far: 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    Loopback t;
    t.send(c.sent);
    // Closing after the send lets the client take the sent bytes before it sees the end of the
    // stream, so the error can count them.
    t.server.close();
    auto got = t.next();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().chain_text(), c.error);
  }
}

TEST(MessageReadBuffer, passes_on_a_broken_message_unchanged) {
  Loopback t;
  t.send(bytes({0, 0, 0, 1, 99}));
  auto got = t.next();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().chain_text(), "unsupported message id 99");
}

TEST(MessageReadBuffer, hands_out_every_message_of_a_read_together_and_a_broken_one_behind_them_next) {
  Loopback t;
  t.send(bytes({0, 0, 0, 5, 4, 0, 0, 0, 7}) + bytes({0, 0, 0, 1, 1}) + bytes({0, 0, 0, 1, 99}));
  auto first = t.batch();
  ASSERT_TRUE(first) << first.error().chain_text();
  // The broken third message does not spoil the two before it. Its error comes from the next call,
  // for which nothing more is sent.
  EXPECT_EQ(*first, (std::vector<std::string>{"Have(7)", "Unchoke"}));
  auto second = t.batch();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().chain_text(), "unsupported message id 99");
}

TEST(MessageReadBuffer, offers_reads_twice_the_room_after_one_took_all_it_was_offered) {
  Loopback t;
  std::string haves;
  for (int i = 0; i < 4000; ++i) haves += bytes({0, 0, 0, 5, 4, 0, 0, 0, 1});
  t.send(haves);
  auto first = t.batch();
  ASSERT_TRUE(first) << first.error().chain_text();
  // 32794 / 9 = 3643 messages, or 32787 bytes; the 7 bytes left begin the next one. The second
  // batch adds the other 3206 of the 36000 bytes and yields 357 messages.
  EXPECT_EQ(first->size(), kInitialReadBufferLength / 9) << "the whole first read, up to the split message";
  EXPECT_EQ(t.read_room, 2 * kInitialReadBufferLength);
  auto rest = t.batch();
  ASSERT_TRUE(rest) << rest.error().chain_text();
  EXPECT_EQ(first->size() + rest->size(), 4000u);
  EXPECT_EQ(t.read_room, 2 * kInitialReadBufferLength) << "a read that took less leaves the room as it was";
}

TEST(MessageReadBuffer, times_out_a_silent_peer_with_the_read_context) {
  Loopback t;
  auto got = t.next(std::chrono::milliseconds(50));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().chain_text(), "error reading from peer: timeout at 50ms");
}

}  // namespace
}  // namespace vezadivo
