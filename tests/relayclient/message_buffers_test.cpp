// The buffers messages travel in: each received message in a buffer of its
// own that the frame carries, reused for the next message once the frame is
// dropped; a sent buffer taken by the write rather than copied.
#include <gtest/gtest.h>

#include "internal/relayclient/conn.hpp"
#include "tests/relayclient/loopback_server.hpp"

namespace {

using namespace relaytest;
using relayclient::Context;
using relayclient::Dial;
using relayclient::kBinaryMessage;
using relayclient::kTextMessage;

std::string patterned(std::size_t size, char seed) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(seed + i * 31);
  return bytes;
}

// The first bytes of a message land in the connection's own small area and
// the rest in a buffer from the pool; sizes on both sides of that edge, and
// a message in many WebSocket frames, must arrive whole.
TEST(MessageBuffers, MessagesOfEverySizeArriveWhole) {
  const std::size_t sizes[] = {0, 1, 4095, 4096, 4097, 70'000, 3 << 20};
  LoopbackServer server([&](tcp::socket& socket) {
    ServerWebSocket ws(socket);
    ws.accept();
    ws.binary(true);
    for (std::size_t size : sizes) ws.write(asio::buffer(patterned(size, 'a')));
    ws.auto_fragment(true);
    ws.write_buffer_bytes(4096);
    ws.write(asio::buffer(patterned(50'000, 'f')));
    beast::flat_buffer buffer;
    ws.read(buffer);
  });
  Context context;
  auto conn = Dial(context, server.url());
  ASSERT_TRUE(conn) << conn.error().message;
  for (std::size_t size : sizes) {
    auto frame = (*conn)->Messages()->Next();
    ASSERT_TRUE(frame) << size;
    EXPECT_EQ(frame->Type, kBinaryMessage);
    EXPECT_TRUE(base::asText(frame->Data) == patterned(size, 'a')) << size;
  }
  auto fragmented = (*conn)->Messages()->Next();
  ASSERT_TRUE(fragmented);
  EXPECT_TRUE(base::asText(fragmented->Data) == patterned(50'000, 'f'));
}

// One message at a time, as a phone sends photos: each lands in the pages of
// the one before it, and so costs no fresh memory.
TEST(MessageBuffers, AMessageLandsInTheBufferOfTheLastOneDropped) {
  constexpr int kRounds = 3;
  LoopbackServer server([&](tcp::socket& socket) {
    ServerWebSocket ws(socket);
    ws.accept();
    ws.binary(true);
    for (int round = 0; round < kRounds; ++round) {
      beast::flat_buffer request;
      ws.read(request);
      ws.write(asio::buffer(patterned(1 << 20, static_cast<char>('a' + round))));
    }
    beast::flat_buffer buffer;
    ws.read(buffer);
  });
  Context context;
  auto conn = Dial(context, server.url());
  ASSERT_TRUE(conn) << conn.error().message;
  std::vector<const std::uint8_t*> landedAt;
  for (int round = 0; round < kRounds; ++round) {
    ASSERT_TRUE((*conn)->Send(kTextMessage, base::asBytes("next")));
    auto frame = (*conn)->Messages()->Next();
    ASSERT_TRUE(frame);
    EXPECT_TRUE(base::asText(frame->Data) == patterned(1 << 20, static_cast<char>('a' + round)));
    landedAt.push_back(frame->Data.data());
  }
  EXPECT_EQ(landedAt[1], landedAt[0]);
  EXPECT_EQ(landedAt[2], landedAt[0]);
}

// The write takes the buffer, and it is back in its pool by the time Send
// returns, ready for the sender's next message.
TEST(MessageBuffers, ASentBufferIsTakenAndBackInItsPoolWhenSendReturns) {
  std::vector<std::string> received;
  Signal allRead;
  LoopbackServer server([&](tcp::socket& socket) {
    ServerWebSocket ws(socket);
    ws.accept();
    for (int i = 0; i < 2; ++i) {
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
  auto pool = base::BufferPool::make({.kept = 1});
  const std::uint8_t* first = nullptr;
  for (std::size_t size : {std::size_t{5} << 20, std::size_t{3}}) {
    base::PooledBuffer message = pool->take();
    ASSERT_TRUE(message.resize(size));
    if (first == nullptr) first = message.data();
    const std::string bytes = patterned(size, 's');
    std::memcpy(message.data(), bytes.data(), size);
    ASSERT_TRUE((*conn)->Send(kBinaryMessage, std::move(message)));
    EXPECT_GT(pool->keptBytes(), 0u) << size;
  }
  ASSERT_TRUE(allRead.wait());
  ASSERT_EQ(received.size(), 2u);
  EXPECT_TRUE(received[0] == patterned(5 << 20, 's'));
  EXPECT_EQ(received[1], patterned(3, 's'));
  EXPECT_EQ(pool->take().data(), first);
}

}  // namespace
