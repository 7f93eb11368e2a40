/*
 * Checks how received frames wait between a connection's reader and the code that takes them,
 * first on a bare FrameQueue and then through Dial against a loopback WebSocket server. A full
 * queue pauses the reader and, through the socket's own buffers, the server; taking a frame with
 * Next sets both going again. Closing or dropping the connection ends the queue, yet frames
 * already in it can still be taken. Results that a server handler stores in a test's locals are
 * atomic or are read only after a Signal.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "internal/relayclient/conn.hpp"
#include "tests/relayclient/loopback_server.hpp"

namespace {

using namespace relaytest;
using namespace std::chrono_literals;
using relayclient::Context;
using relayclient::Dial;
using relayclient::Frame;
using relayclient::FrameQueue;
using relayclient::kBinaryMessage;
using relayclient::kTextMessage;

// Server and test build the text from the same index, so comparing frame i with numbered(i)
// catches a lost, repeated or reordered frame.
std::string numbered(int i) { return "frame " + std::to_string(i); }

// Sends `count` numbered text frames, then waits for the client to leave.
LoopbackServer::Handler sendNumberedFrames(int count, std::atomic<int>* written = nullptr) {
  // Captured by value because the handler runs after this function has returned. A counter passed
  // as `written` must outlive the server.
  return [count, written](tcp::socket& socket) {
    ServerWebSocket ws(socket);
    ws.accept();
    ws.text(true);
    for (int i = 0; i < count; ++i) {
      ws.write(asio::buffer(numbered(i)));
      if (written != nullptr) ++*written;
    }
    // Waiting in this read keeps the connection open, so when a queue ends it is the client's
    // doing and not the server hanging up.
    beast::flat_buffer buffer;
    ws.read(buffer);
  };
}

TEST(MessageQueue, FullQueueResumesTheReaderOnceThereIsRoom) {
  FrameQueue queue;
  std::atomic<int> resumed = 0;
  // With a capacity of 16, these 15 puts return true and the next one returns false. That false
  // means the frame was stored but filled the queue, so the reader has to stop until its callback
  // runs.
  for (std::size_t i = 0; i + 1 < FrameQueue::kCapacity; ++i) {
    EXPECT_TRUE(queue.put(Frame{2, {}}, [&] { ++resumed; }));
  }
  EXPECT_FALSE(queue.put(Frame{2, {}}, [&] { ++resumed; }));
  EXPECT_EQ(resumed, 0);
  ASSERT_TRUE(queue.Next());
  EXPECT_EQ(resumed, 1);
  // The callback was used up by the first Next; taking more frames must not start the reader a
  // second time.
  ASSERT_TRUE(queue.Next());
  EXPECT_EQ(resumed, 1);

  // Ending the queue drops a pending resumption and every later frame.
  EXPECT_TRUE(queue.put(Frame{2, {}}, [&] { ++resumed; }));
  EXPECT_FALSE(queue.put(Frame{2, {}}, [&] { ++resumed; }));
  queue.end();
  EXPECT_FALSE(queue.put(Frame{2, {}}, [&] { ++resumed; }));
  // Two frames were taken and two put back, so all 16 places are filled again. The put after end()
  // added nothing, and emptying the queue no longer runs the callback.
  for (std::size_t i = 0; i < FrameQueue::kCapacity; ++i) ASSERT_TRUE(queue.Next());
  EXPECT_FALSE(queue.Next());
  EXPECT_EQ(resumed, 1);
}

TEST(MessageQueue, FramesArriveWholeInOrderWithTheirType) {
  std::string fragmented(100'000, 'x');
  for (std::size_t i = 0; i < fragmented.size(); ++i)
    fragmented[i] = static_cast<char>('a' + i % 26);
  LoopbackServer server([&](tcp::socket& socket) {
    ServerWebSocket ws(socket);
    ws.accept();
    ws.text(true);
    ws.write(asio::buffer(std::string_view("hello")));
    ws.binary(true);
    const std::uint8_t bytes[] = {0, 1, 2, 255};
    ws.write(asio::buffer(bytes));
    ws.text(true);
    // An empty message must still arrive as a frame: Next gives a result that tests true, unlike
    // that of an ended queue.
    ws.write(asio::buffer(std::string_view("")));
    ws.auto_fragment(true);
    ws.write_buffer_bytes(1024);  // the message goes out in many frames
    ws.write(asio::buffer(fragmented));
    beast::flat_buffer buffer;
    ws.read(buffer);
  });

  Context context;
  auto conn = Dial(context, server.url());
  ASSERT_TRUE(conn) << conn.error().message;
  auto messages = (*conn)->Messages();
  // The binary entry states its length of 4 because its first byte is zero, where a plain C string
  // would already end.
  const struct {
    int type;
    std::string data;
  } expected[] = {
      {kTextMessage, "hello"},
      {kBinaryMessage, std::string("\x00\x01\x02\xff", 4)},
      {kTextMessage, ""},
      {kTextMessage, fragmented},
  };
  for (const auto& e : expected) {
    auto frame = messages->Next();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->Type, e.type);
    EXPECT_EQ(base::asText(frame->Data), e.data);
  }
}

TEST(MessageQueue, FullQueueStopsReadingFromTheNetwork) {
  const std::size_t bigSize = 32 << 20;  // more than the kernel buffers on both ends hold
  std::atomic<bool> bigWritten = false;
  LoopbackServer server([&](tcp::socket& socket) {
    ServerWebSocket ws(socket);
    ws.accept();
    ws.text(true);
    for (int i = 0; i < 16; ++i) ws.write(asio::buffer(numbered(i)));
    ws.binary(true);
    ws.write(asio::buffer(std::string(bigSize, 'p')));
    // Reached only when the blocking write has handed over the whole message, so it stays false
    // while the client is not reading.
    bigWritten = true;
    beast::flat_buffer buffer;
    ws.read(buffer);
  });

  Context context;
  auto conn = Dial(context, server.url());
  ASSERT_TRUE(conn) << conn.error().message;
  auto messages = (*conn)->Messages();
  ASSERT_TRUE(eventually([&] { return messages->Size() == FrameQueue::kCapacity; }));
  // Give a reader that ignored the full queue time to show itself.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(bigWritten);
  EXPECT_EQ(messages->Size(), FrameQueue::kCapacity);

  // Room for one more frame lets reading go on.
  auto first = messages->Next();
  ASSERT_TRUE(first);
  EXPECT_EQ(base::asText(first->Data), numbered(0));
  // Taking frame 0 left 15 in the queue, so the big message fits as the sixteenth. Its write has
  // to finish before any other frame is taken, which shows that one free place is enough.
  ASSERT_TRUE(eventually([&] { return bigWritten.load(); }));
  for (int i = 1; i < 16; ++i) {
    auto frame = messages->Next();
    ASSERT_TRUE(frame);
    EXPECT_EQ(base::asText(frame->Data), numbered(i));
  }
  auto big = messages->Next();
  ASSERT_TRUE(big);
  EXPECT_EQ(big->Data.size(), bigSize);
}

TEST(MessageQueue, CloseReleasesAReaderWaitingOnAFullQueue) {
  // More frames than the 16 the queue holds, so the reader is paused when Close is called.
  LoopbackServer server(sendNumberedFrames(40));
  Context context;
  auto conn = Dial(context, server.url());
  ASSERT_TRUE(conn) << conn.error().message;
  auto messages = (*conn)->Messages();
  ASSERT_TRUE(eventually([&] { return messages->Size() == FrameQueue::kCapacity; }));

  // The 16 queued frames survive Close. The other 24 never come out, although the Next calls below
  // make room for them.
  EXPECT_TRUE((*conn)->Close());
  for (int i = 0; i < 16; ++i) {
    auto frame = messages->Next();
    ASSERT_TRUE(frame) << i;
    EXPECT_EQ(base::asText(frame->Data), numbered(i));
  }
  EXPECT_FALSE(messages->Next());
}

TEST(MessageQueue, AfterCloseTheQueueEndsOnceItsFramesAreTaken) {
  LoopbackServer server(sendNumberedFrames(3));
  Context context;
  auto conn = Dial(context, server.url());
  ASSERT_TRUE(conn) << conn.error().message;
  auto messages = (*conn)->Messages();
  // Close may cut off frames still on their way, so all three have to be in the queue first.
  ASSERT_TRUE(eventually([&] { return messages->Size() == 3; }));

  EXPECT_TRUE((*conn)->Close());
  for (int i = 0; i < 3; ++i) {
    auto frame = messages->Next();
    ASSERT_TRUE(frame);
    EXPECT_EQ(base::asText(frame->Data), numbered(i));
  }
  EXPECT_FALSE(messages->Next());
  // The end is lasting: a further Next reports it again instead of waiting.
  EXPECT_FALSE(messages->Next());
}

TEST(MessageQueue, SecondCloseDoesNothingAndNoCloseFrameIsSent) {
  boost::system::error_code serverRead;
  Signal done;
  LoopbackServer server([&](tcp::socket& socket) {
    ServerWebSocket ws(socket);
    ws.accept();
    beast::flat_buffer buffer;
    ws.read(buffer, serverRead);
    done.raise();
  });

  Context context;
  auto conn = Dial(context, server.url());
  ASSERT_TRUE(conn) << conn.error().message;
  EXPECT_TRUE((*conn)->Close());
  EXPECT_TRUE((*conn)->Close());
  ASSERT_TRUE(done.wait());
  // The connection just ended: no close frame announced it.
  EXPECT_TRUE(serverRead);
  // Beast reports error::closed when the peer's close frame was received; a different error means
  // the stream simply broke off.
  EXPECT_NE(serverRead, websocket::error::closed);

  auto sent = (*conn)->Send(kTextMessage, base::asBytes("too late"));
  ASSERT_FALSE(sent);
  auto again = (*conn)->Send(kTextMessage, base::asBytes("still too late"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, sent.error().message);
  EXPECT_FALSE((*conn)->Messages()->Next());
}

TEST(MessageQueue, ReleasingTheLastHolderClosesTheConnection) {
  boost::system::error_code serverRead;
  Signal done;
  LoopbackServer server([&](tcp::socket& socket) {
    ServerWebSocket ws(socket);
    ws.accept();
    beast::flat_buffer buffer;
    ws.read(buffer, serverRead);
    done.raise();
  });

  Context context;
  std::shared_ptr<FrameQueue> messages;
  {
    // The queue handle copied out of this block keeps the queue alive but not the connection, so
    // leaving the block must hang up and end the queue.
    auto conn = Dial(context, server.url());
    ASSERT_TRUE(conn) << conn.error().message;
    messages = (*conn)->Messages();
  }
  ASSERT_TRUE(done.wait());
  EXPECT_TRUE(serverRead);
  EXPECT_FALSE(messages->Next());
}

}  // namespace
