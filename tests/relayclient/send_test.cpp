/*
 * Checks the sending side of a connection against a loopback server that records what it reads or
 * deliberately reads nothing. Send waits for its write and reports the outcome, and a write that
 * times out spoils sending for good while receiving goes on. Sends from several threads each stay
 * whole. Where messages are recorded, the handler fills a local vector and raises a Signal after
 * the last one, and the test looks at the vector only after waiting for that Signal.
 */
#include <gtest/gtest.h>

#include <map>

#include "internal/relayclient/conn.hpp"
#include "tests/relayclient/loopback_server.hpp"

namespace {

using namespace relaytest;
using namespace std::chrono_literals;
using relayclient::Context;
using relayclient::Dial;
using relayclient::DialOptions;
using relayclient::kBinaryMessage;
using relayclient::kTextMessage;

TEST(Send, StalledRelayMakesTheSendFailAndEveryLaterSendWhileFramesStillArrive) {
  Signal sendFailed;
  LoopbackServer server([&](tcp::socket& socket) {
    ServerWebSocket ws(socket);
    ws.accept();
    // Never reads, so the client's writes back up once the buffers are full.
    sendFailed.wait();
    // Written only after the client's send has failed, so its arrival proves that reading outlives
    // the write timeout.
    ws.text(true);
    ws.write(asio::buffer(std::string_view("still arriving")));
    std::vector<char> drain(1 << 16);
    boost::system::error_code ec;
    while (!ec) socket.read_some(asio::buffer(drain), ec);
  });

  Context context;
  DialOptions options;
  options.writeTimeout = 300ms;
  auto conn = Dial(context, server.url(), options);
  ASSERT_TRUE(conn) << conn.error().message;

  const base::Bytes chunk(1 << 20, 0x5a);
  base::Status sent;
  // The first chunks may vanish into socket buffers and succeed. The loop ends at the first send
  // stuck for longer than 300 ms, with 512 MiB as the upper limit.
  for (int i = 0; i < 512 && sent; ++i) sent = (*conn)->Send(kBinaryMessage, chunk);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message, "write: i/o timeout");

  // Even a tiny message is refused, with the first error repeated: the timed-out write may have
  // stopped inside a frame, and nothing sensible can follow it on the stream.
  auto later = (*conn)->Send(kTextMessage, base::asBytes("small"));
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().message, sent.error().message);

  sendFailed.raise();
  auto frame = (*conn)->Messages()->Next();
  ASSERT_TRUE(frame);
  EXPECT_EQ(base::asText(frame->Data), "still arriving");
}

TEST(Send, ConcurrentSendsNeverInterleave) {
  constexpr int kSenders = 4;
  constexpr int kEach = 50;
  std::vector<std::string> received;
  Signal allRead;
  LoopbackServer server([&](tcp::socket& socket) {
    ServerWebSocket ws(socket);
    ws.accept();
    while (received.size() < kSenders * kEach) {
      beast::flat_buffer buffer;
      ws.read(buffer);
      received.push_back(text(buffer));
    }
    allRead.raise();
    beast::flat_buffer buffer;
    ws.read(buffer);
  });

  Context context;
  auto conn = Dial(context, server.url());
  ASSERT_TRUE(conn) << conn.error().message;
  // Sender s sends messages of its own letter, each i*997 bytes long.
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    // `s` is copied because the loop changes it while the threads run.
    senders.emplace_back([&, s] {
      for (int i = 1; i <= kEach; ++i) {
        EXPECT_TRUE((*conn)->Send(kBinaryMessage, base::asBytes(std::string(i * 997, 'a' + s))));
      }
    });
  }
  for (auto& sender : senders) sender.join();
  // Joining the senders shows only that their Sends returned; the server may still be reading the
  // last of the 200 messages.
  ASSERT_TRUE(allRead.wait());

  std::map<char, int> count;
  for (const std::string& message : received) {
    ASSERT_FALSE(message.empty());
    const char letter = message[0];
    // Counted before the comparison since lengths start at one step: the third message of 'b' must
    // be exactly 2991 times 'b'. This catches mixed, lost and reordered messages of one sender,
    // while the order between senders is left open.
    ++count[letter];
    EXPECT_EQ(message, std::string(count[letter] * 997, letter));
  }
  for (int s = 0; s < kSenders; ++s) EXPECT_EQ(count[static_cast<char>('a' + s)], kEach);
}

TEST(Send, SendJsonWritesOneCompactTextMessage) {
  std::vector<std::pair<bool, std::string>> received;
  Signal allRead;
  LoopbackServer server([&](tcp::socket& socket) {
    ServerWebSocket ws(socket);
    ws.accept();
    for (int i = 0; i < 2; ++i) {
      beast::flat_buffer buffer;
      ws.read(buffer);
      // got_text() describes the message just read, so it is recorded before the next read
      // replaces it.
      received.emplace_back(ws.got_text(), text(buffer));
    }
    allRead.raise();
    beast::flat_buffer buffer;
    ws.read(buffer);
  });

  Context context;
  auto conn = Dial(context, server.url());
  ASSERT_TRUE(conn) << conn.error().message;
  // Fields not named here keep their defaults and must be absent from the JSON, as the exact
  // strings below require.
  ASSERT_TRUE((*conn)->SendJSON({.Kind = wire::RelayMessageKind::kRegisterPairing,
                                 .Room = "0123456789abcdef0123456789abcdef"}));
  ASSERT_TRUE((*conn)->SendJSON(
      {.Kind = wire::RelayMessageKind::kPhotoAck, .Nonce = "bm9uY2U=", .Status = "received"}));
  ASSERT_TRUE(allRead.wait());

  const std::vector<std::pair<bool, std::string>> expected = {
      {true, R"({"type":"register_pairing","room":"0123456789abcdef0123456789abcdef"})"},
      {true, R"({"type":"photo_ack","nonce":"bm9uY2U=","status":"received"})"},
  };
  EXPECT_EQ(received, expected);
}

TEST(Send, OnlyTextAndBinaryMessagesAreSent) {
  LoopbackServer server([](tcp::socket& socket) {
    ServerWebSocket ws(socket);
    ws.accept();
    beast::flat_buffer buffer;
    ws.read(buffer);
  });
  Context context;
  auto conn = Dial(context, server.url());
  ASSERT_TRUE(conn) << conn.error().message;
  // In the WebSocket protocol these are the opcodes for continuation, close, ping and pong, which
  // are not messages of their own.
  for (int type : {0, 8, 9, 10}) {
    auto sent = (*conn)->Send(type, base::asBytes("x"));
    ASSERT_FALSE(sent) << type;
    EXPECT_EQ(sent.error().message, "websocket: bad write message type");
  }
  // A refused type leaves the connection usable, unlike a write that timed out.
  EXPECT_TRUE((*conn)->Send(kTextMessage, base::asBytes("fine")));
}

}  // namespace
