#include <gtest/gtest.h>

#include <random>

#include "tests/relaycluster/cluster_node.hpp"
#include "tests/support/nats_server_process.hpp"

namespace clustertest {
namespace {

// What the receiving node saw, on its executor. With `consumeAtOnce` the
// consumer takes every piece as it comes; otherwise pieces wait in `held`.
struct Consumer {
  bool consumeAtOnce = true;
  std::string bytes;
  std::uint64_t received = 0;
  std::uint64_t consumed = 0;
  std::uint64_t mostUnconsumed = 0;
  bool ended = false;
  std::vector<std::string> abandoned;
  std::vector<ControlMessage> control;
  std::vector<StreamOpening> opened;
  std::optional<StreamKey> key;
  std::vector<std::string> gone;
};

ChannelHandlers handlersFor(Consumer& consumer, std::shared_ptr<NodeChannel>* channel) {
  ChannelHandlers handlers;
  handlers.onControl = [&consumer](ControlMessage message) { consumer.control.push_back(std::move(message)); };
  handlers.onStreamOpen = [&consumer](const StreamOpening& opening) {
    consumer.opened.push_back(opening);
    consumer.key = opening.key;
  };
  handlers.onPiece = [&consumer, channel](const StreamKey& key, std::string piece, bool last) {
    consumer.received += piece.size();
    consumer.mostUnconsumed = std::max(consumer.mostUnconsumed, consumer.received - consumer.consumed);
    consumer.bytes += piece;
    consumer.ended = last;
    if (consumer.consumeAtOnce) {
      consumer.consumed += piece.size();
      (*channel)->consumed(key, piece.size());
      // Passed on whole: the sending side ends only on this word.
      if (last) (*channel)->reportOutcome(key, true);
    }
  };
  handlers.onStreamAbandoned = [&consumer](const StreamKey&, const base::Error& error) {
    consumer.abandoned.push_back(error.message);
  };
  handlers.onNodeGone = [&consumer](const std::string& node) { consumer.gone.push_back(node); };
  return handlers;
}

std::string randomBytes(std::size_t size) {
  std::mt19937_64 generator(42);
  std::string out(size, '\0');
  for (auto& c : out) c = static_cast<char>(generator());
  return out;
}

class NodeChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    nats.start();
    a = std::make_unique<ClusterNode>("node-a", std::vector<std::string>{nats.url()}, ChannelOptions{},
                                      handlersFor(aConsumer, &aChannel));
    aChannel = a->channel;
    b = std::make_unique<ClusterNode>("node-b", std::vector<std::string>{nats.url()}, ChannelOptions{},
                                      handlersFor(consumer, &bChannel));
    bChannel = b->channel;
    ASSERT_TRUE(a->waitFor([&] { return a->link->healthy(); }));
    ASSERT_TRUE(b->waitFor([&] { return b->link->healthy(); }));
    // Connected is not yet subscribed: what A sends before the server knows
    // B's subscriptions would be lost.
    ASSERT_TRUE(a->flush());
    ASSERT_TRUE(b->flush());
  }
  void TearDown() override {
    aChannel.reset();
    bChannel.reset();
  }

  // Writes `data` from node A to node B in chunks, each after the last is
  // sent; returns the stream ID. `writes` counts completed writes.
  std::uint64_t sendFrame(const std::string& data, std::size_t chunk, std::shared_ptr<int> writes,
                          std::shared_ptr<std::optional<base::Status>> end) {
    return a->call([&, data, chunk, writes, end] {
      auto channel = a->channel;
      std::uint64_t id = channel->openStream("node-b", "receiver1", "nonce-1",
                                             [end](base::Status status, bool) { *end = status; });
      auto offset = std::make_shared<std::size_t>(0);
      // The step that writes the next chunk is owned by the write under way
      // (through its done callback) and knows itself only weakly: once the
      // stream ends, nothing holds it, nor the channel it holds.
      auto next = std::make_shared<std::function<void()>>();
      *next = [channel, id, data, chunk, writes, offset, self = std::weak_ptr(next)] {
        if (*offset >= data.size()) return channel->finish(id);
        std::string piece = data.substr(*offset, chunk);
        *offset += piece.size();
        channel->write(id, std::move(piece), [writes, next = self.lock()](base::Status status) {
          if (!status) return;
          ++*writes;
          (*next)();
        });
      };
      (*next)();
      return id;
    });
  }

  testsupport::NatsServerProcess nats;
  Consumer consumer;
  Consumer aConsumer;  // what node A hears
  std::shared_ptr<NodeChannel> aChannel;
  std::shared_ptr<NodeChannel> bChannel;
  std::unique_ptr<ClusterNode> a;
  std::unique_ptr<ClusterNode> b;
};

TEST_F(NodeChannelTest, ControlMessagesReachTheOtherNode) {
  ASSERT_TRUE(a->call([&] { return a->channel->send("node-b", "photo_ack", "nonce-7", "{\"status\":\"received\"}"); }));
  ASSERT_TRUE(b->waitFor([&] { return !consumer.control.empty(); }));
  ControlMessage message = b->call([&] { return consumer.control.front(); });
  EXPECT_EQ(message.fromNode, "node-a");
  EXPECT_EQ(message.kind, "photo_ack");
  EXPECT_EQ(message.route, "nonce-7");
  EXPECT_EQ(message.data, "{\"status\":\"received\"}");
}

TEST_F(NodeChannelTest, A24MiBFrameCrossesByteForByteWithinTheWindow) {
  const std::string frame = randomBytes(24 * 1024 * 1024);
  auto writes = std::make_shared<int>(0);
  auto end = std::make_shared<std::optional<base::Status>>();
  sendFrame(frame, 300 * 1024, writes, end);

  ASSERT_TRUE(b->waitFor([&] { return consumer.ended; }, std::chrono::seconds(120)));
  ASSERT_TRUE(a->waitFor([&] { return end->has_value(); }));
  EXPECT_TRUE(**end);
  std::size_t window = b->call([&] { return b->channel->windowBytes(); });
  b->call([&] {
    EXPECT_EQ(consumer.bytes.size(), frame.size());
    EXPECT_TRUE(consumer.bytes == frame);
    EXPECT_LE(consumer.mostUnconsumed, window);
    EXPECT_EQ(consumer.opened.size(), 1u);
    EXPECT_EQ(consumer.opened.front().route, "receiver1");
    EXPECT_EQ(consumer.opened.front().opening, "nonce-1");
    EXPECT_TRUE(consumer.abandoned.empty());
    return 0;
  });
  EXPECT_EQ(a->call([&] { return a->channel->bytesHeld(); }), 0u);
  EXPECT_EQ(b->call([&] { return b->channel->bytesHeld(); }), 0u);
}

TEST_F(NodeChannelTest, ASlowConsumerHoldsTheProducerAtTheWindow) {
  b->call([&] { return consumer.consumeAtOnce = false; });
  std::size_t window = b->call([&] { return b->channel->windowBytes(); });
  std::size_t chunk = b->call([&] { return b->channel->pieceSize(); });
  const std::string frame = randomBytes(3 * window);
  auto writes = std::make_shared<int>(0);
  auto end = std::make_shared<std::optional<base::Status>>();
  sendFrame(frame, chunk, writes, end);

  // The consumer takes nothing: the producer stops at one window.
  ASSERT_TRUE(b->waitFor([&] { return consumer.received == window; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(b->call([&] { return consumer.received; }), window);
  EXPECT_EQ(a->call([&] { return static_cast<std::size_t>(*writes) * chunk; }), window);
  EXPECT_EQ(b->call([&] { return b->channel->bytesHeld(); }), window);
  // One chunk is queued on the sending node, waiting for credit.
  EXPECT_EQ(a->call([&] { return a->channel->bytesHeld(); }), chunk);

  // The consumer catches up: the rest follows.
  b->call([&] {
    consumer.consumeAtOnce = true;
    bChannel->consumed(*consumer.key, consumer.received - consumer.consumed);
    consumer.consumed = consumer.received;
    return 0;
  });
  ASSERT_TRUE(b->waitFor([&] { return consumer.ended; }));
  EXPECT_TRUE(b->call([&] { return consumer.bytes == frame; }));
}

TEST_F(NodeChannelTest, TheSenderHearsWhenTheReceivingNodeIsGone) {
  b->call([&] { return consumer.consumeAtOnce = false; });
  std::size_t window = b->call([&] { return b->channel->windowBytes(); });
  auto writes = std::make_shared<int>(0);
  auto end = std::make_shared<std::optional<base::Status>>();
  sendFrame(randomBytes(3 * window), 64 * 1024, writes, end);
  ASSERT_TRUE(b->waitFor([&] { return consumer.received == window; }));

  b->crash();
  // The next thing node A sends there gets NATS's no-responders answer.
  a->call([&] {
    (void)a->channel->send("node-b", "text", "receiver1", "hello");
    return 0;
  });
  ASSERT_TRUE(a->waitFor([&] { return end->has_value(); }));
  EXPECT_FALSE(**end);
  EXPECT_EQ(a->call([&] { return a->channel->bytesHeld(); }), 0u);
}

TEST_F(NodeChannelTest, AGoneNodeIsReportedOncePerDeparture) {
  auto sendToB = [&] {
    return a->call([&] {
      (void)a->channel->send("node-b", "text", "receiver1", "hello");
      return 0;
    });
  };
  b->crash();
  sendToB();
  ASSERT_TRUE(a->waitFor([&] { return aConsumer.gone.size() == 1; }));
  // More messages to the gone node: a stream opened after them ends only
  // once their no-responders answers have all come back.
  sendToB();
  sendToB();
  auto end = std::make_shared<std::optional<base::Status>>();
  a->call([&] {
    return a->channel->openStream("node-b", "receiver1", "nonce-2", [end](base::Status status, bool) { *end = status; });
  });
  ASSERT_TRUE(a->waitFor([&] { return end->has_value(); }));
  EXPECT_FALSE(**end);
  EXPECT_EQ(a->call([&] { return aConsumer.gone; }), std::vector<std::string>{"node-b"});

  // The node comes back and is heard from; its next departure is news.
  bChannel.reset();
  b = std::make_unique<ClusterNode>("node-b", std::vector<std::string>{nats.url()}, ChannelOptions{},
                                    handlersFor(consumer, &bChannel));
  bChannel = b->channel;
  ASSERT_TRUE(b->waitFor([&] { return b->link->healthy(); }));
  ASSERT_TRUE(b->call([&] { return b->channel->send("node-a", "text", "receiver2", "back"); }));
  ASSERT_TRUE(a->waitFor([&] { return !aConsumer.control.empty(); }));
  b->crash();
  sendToB();
  ASSERT_TRUE(a->waitFor([&] { return aConsumer.gone.size() == 2; }));
  EXPECT_EQ(a->call([&] { return aConsumer.gone; }), (std::vector<std::string>{"node-b", "node-b"}));
}

}  // namespace
}  // namespace clustertest
