/*
 * Connects the client to a scripted WebSocket server in the same process and checks what it does
 * with pings, close frames and messages around the size limit. The server's handler stores what it
 * saw and then raises a Signal; the test waits for that Signal before it looks at the results, so
 * this order must be kept. Data messages reach the client's queue, control frames do not, and the
 * end of the connection shows as an empty Next.
 */
#include <gtest/gtest.h>

#include <boost/asio/write.hpp>

#include "internal/relayclient/conn.hpp"
#include "tests/relayclient/loopback_server.hpp"

namespace {

using namespace relaytest;
using relayclient::Context;
using relayclient::Dial;
using relayclient::DialOptions;
using relayclient::kBinaryMessage;
using relayclient::kTextMessage;

// Reads (and so answers control frames) until the client's side is gone;
// gives how the reading ended.
boost::system::error_code readUntilClosed(ServerWebSocket& ws) {
  for (;;) {
    beast::flat_buffer buffer;
    boost::system::error_code ec;
    ws.read(buffer, ec);
    if (ec) return ec;
  }
}

TEST(ControlFrames, PingIsAnsweredWithItsPayloadAndNeverQueued) {
  std::vector<std::string> pongs;
  std::string afterPong;
  Signal clientReplied;
  LoopbackServer server([&](tcp::socket& socket) {
    ServerWebSocket ws(socket);
    ws.accept();
    ws.control_callback([&](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::pong) pongs.emplace_back(payload);
    });
    ws.ping("are you there?");
    ws.text(true);
    ws.write(asio::buffer(std::string_view("after the ping")));
    beast::flat_buffer buffer;
    ws.read(buffer);  // the pong is read on the way to the client's message
    afterPong = text(buffer);
    // Raised before readUntilClosed, which returns only once the client is gone; the client lives
    // until the test has had this signal, so the other order would block both.
    clientReplied.raise();
    readUntilClosed(ws);
  });

  Context context;
  auto conn = Dial(context, server.url());
  ASSERT_TRUE(conn) << conn.error().message;
  auto messages = (*conn)->Messages();
  auto first = messages->Next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Type, kTextMessage);
  EXPECT_EQ(base::asText(first->Data), "after the ping");
  ASSERT_TRUE((*conn)->Send(kTextMessage, base::asBytes("reply")));
  ASSERT_TRUE(clientReplied.wait());
  EXPECT_EQ(afterPong, "reply");
  EXPECT_EQ(pongs, std::vector<std::string>{"are you there?"});
  // Both the ping and the text have been handled by now, so a queued ping would show here.
  EXPECT_EQ(messages->Size(), 0u);
}

TEST(ControlFrames, CloseIsAnsweredWithTheSameCodeAndEndsTheQueue) {
  websocket::close_reason answer;
  Signal closed;
  LoopbackServer server([&](tcp::socket& socket) {
    ServerWebSocket ws(socket);
    ws.accept();
    ws.binary(true);
    ws.write(asio::buffer(std::string_view("last words")));
    // Sends the close frame and waits for the client's, so `reason` then holds the client's answer
    // and not this side's own text.
    ws.close(websocket::close_reason(static_cast<websocket::close_code>(4001), "going away"));
    answer = ws.reason();
    closed.raise();
  });

  Context context;
  auto conn = Dial(context, server.url());
  ASSERT_TRUE(conn) << conn.error().message;
  auto messages = (*conn)->Messages();
  auto last = messages->Next();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->Type, kBinaryMessage);
  EXPECT_EQ(base::asText(last->Data), "last words");
  EXPECT_FALSE(messages->Next());  // the close frame never reaches the queue

  ASSERT_TRUE(closed.wait());
  EXPECT_EQ(answer.code, 4001);
  EXPECT_EQ(answer.reason, "");
}

TEST(ControlFrames, CloseFromARelayThatNeverHangsUpStillEndsTheQueue) {
  std::vector<std::uint8_t> reply;
  Signal clientLeft;
  LoopbackServer server([&](tcp::socket& socket) {
    ServerWebSocket ws(socket);
    ws.accept();
    // A close frame with code 4001, written by hand so that this side neither
    // waits for the answer nor hangs up.
    const std::uint8_t closeFrame[] = {0x88, 0x02, 0x0f, 0xa1};
    asio::write(socket, asio::buffer(closeFrame));
    std::uint8_t chunk[256];
    boost::system::error_code ec;
    // The server never closes, so the loop ends only when the client hangs up; the signal after it
    // proves that the client did.
    for (;;) {
      const std::size_t n = socket.read_some(asio::buffer(chunk), ec);
      if (ec) break;
      reply.insert(reply.end(), chunk, chunk + n);
    }
    clientLeft.raise();
  });

  Context context;
  auto conn = Dial(context, server.url());
  ASSERT_TRUE(conn) << conn.error().message;
  EXPECT_FALSE((*conn)->Messages()->Next());

  // The answer: a masked close frame carrying the same code and no reason.
  ASSERT_TRUE(clientLeft.wait());
  // Two header bytes, a four-byte mask and the two-byte code. 0x82 is the mask bit 0x80 plus the
  // payload length 2, and XOR with the mask bytes brings back 0x0f and 0xa1.
  ASSERT_EQ(reply.size(), 8u);
  EXPECT_EQ(reply[0], 0x88);
  EXPECT_EQ(reply[1], 0x82);
  EXPECT_EQ(reply[6] ^ reply[2], 0x0f);
  EXPECT_EQ(reply[7] ^ reply[3], 0xa1);
}

TEST(ControlFrames, MessageAboveTheLimitEndsTheConnection) {
  boost::system::error_code serverRead;
  websocket::close_reason answer;
  Signal done;
  LoopbackServer server([&](tcp::socket& socket) {
    ServerWebSocket ws(socket);
    ws.accept();
    ws.binary(true);
    ws.write(asio::buffer(std::string(1024, 'a')));
    // One byte over the limit, right after a message of exactly 1024 bytes that must still pass.
    ws.write(asio::buffer(std::string(1025, 'b')));
    // Keeps reading until the client's close frame arrives, which is what fills in the reason read
    // next.
    serverRead = readUntilClosed(ws);
    answer = ws.reason();
    done.raise();
  });

  Context context;
  DialOptions options;
  options.readMessageMax = 1024;
  auto conn = Dial(context, server.url(), options);
  ASSERT_TRUE(conn) << conn.error().message;
  auto messages = (*conn)->Messages();
  auto atLimit = messages->Next();
  ASSERT_TRUE(atLimit);
  EXPECT_EQ(atLimit->Data.size(), 1024u);
  EXPECT_FALSE(messages->Next());

  ASSERT_TRUE(done.wait());
  EXPECT_EQ(answer.code, websocket::close_code::too_big) << serverRead.message();
}

TEST(ControlFrames, DefaultLimitTakesMessagesFarLargerThanTheLibraryDefault) {
  const std::size_t size = 20 << 20;  // the WebSocket library alone stops at 16 MiB
  LoopbackServer server([size](tcp::socket& socket) {
    ServerWebSocket ws(socket);
    ws.accept();
    std::string photo(size, '\0');
    // The cast keeps the product modulo 256, so 37 * 7 = 259 gives 3. The check below computes the
    // same pattern again.
    for (std::size_t i = 0; i < size; ++i) photo[i] = static_cast<char>(i * 7);
    ws.binary(true);
    ws.write(asio::buffer(photo));
    readUntilClosed(ws);
  });

  Context context;
  auto conn = Dial(context, server.url());
  ASSERT_TRUE(conn) << conn.error().message;
  auto photo = (*conn)->Messages()->Next();
  ASSERT_TRUE(photo);
  ASSERT_EQ(photo->Data.size(), size);
  // One flag for the whole message instead of an expectation for each of its 20,971,520 bytes.
  bool intact = true;
  for (std::size_t i = 0; i < size; ++i)
    intact &= photo->Data[i] == static_cast<std::uint8_t>(i * 7);
  EXPECT_TRUE(intact);
}

}  // namespace
