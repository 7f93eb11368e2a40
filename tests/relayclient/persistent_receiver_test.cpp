#include "internal/relayclient/persistent_receiver.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "tests/relayclient/loopback_server.hpp"

namespace {

using namespace relaytest;
using namespace std::chrono_literals;
using relayclient::Context;
using relayclient::Frame;
using relayclient::kBinaryMessage;
using relayclient::kTextMessage;
using relayclient::PersistentReceiver;

const std::string kReceiverID = std::string(32, 'a') + std::string(32, '0');

// A loopback port that refuses connections for as long as it lives: bound
// and never listening, so no other process can take it meanwhile.
class RefusedPort {
 public:
  RefusedPort() {
    socket_.open(tcp::v4());
    socket_.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  }
  std::string url() const {
    return "ws://127.0.0.1:" + std::to_string(socket_.local_endpoint().port()) + "/";
  }

 private:
  asio::io_context io_;
  tcp::socket socket_{io_};
};

// What the callbacks saw, and whether they ran on Run's own task.
struct Observed {
  std::mutex mu;
  std::vector<bool> statuses;
  std::vector<Frame> frames;
  std::thread::id runThread;
  bool callbackOffTheRunTask = false;

  void onTask() {
    if (std::this_thread::get_id() != runThread) callbackOffTheRunTask = true;
  }
  std::vector<bool> statusesSoFar() {
    std::lock_guard lock(mu);
    return statuses;
  }
  std::size_t framesSoFar() {
    std::lock_guard lock(mu);
    return frames.size();
  }
};

// Runs the receiver on a thread of its own until the context ends.
class RunningReceiver {
 public:
  RunningReceiver(PersistentReceiver& receiver, Context& context, Observed& observed)
      : context_(context) {
    std::promise<void> started;
    thread_ = std::thread([&receiver, &context, &observed, &started] {
      {
        std::lock_guard lock(observed.mu);
        observed.runThread = std::this_thread::get_id();
      }
      started.set_value();
      receiver.Run(context);
    });
    started.get_future().wait();
  }
  ~RunningReceiver() { stop(); }
  void stop() {
    context_.cancel();
    if (thread_.joinable()) thread_.join();
  }
  // Waits for Run to return on its own.
  void join() { thread_.join(); }

 private:
  Context& context_;
  std::thread thread_;
};

void observe(PersistentReceiver& receiver, Observed& observed) {
  receiver.OnConnected = [&observed](bool connected) {
    std::lock_guard lock(observed.mu);
    observed.onTask();
    observed.statuses.push_back(connected);
  };
  receiver.OnMessage = [&observed](Frame frame) {
    std::lock_guard lock(observed.mu);
    observed.onTask();
    observed.frames.push_back(std::move(frame));
  };
}

TEST(PersistentReceiver, EndedContextReturnsAtOnceWithoutCallbacks) {
  LoopbackServer server([](tcp::socket&) {});
  PersistentReceiver receiver;
  receiver.SetRelayURL(server.url());
  Observed observed;
  observe(receiver, observed);
  Context context;
  context.cancel();
  receiver.Run(context);
  EXPECT_TRUE(observed.statuses.empty());
  EXPECT_EQ(server.connections(), 0);
}

TEST(PersistentReceiver, RegistersFirstThenHandsOverFramesAndSendsThroughTheConnection) {
  std::string registration;
  std::vector<std::string> acks;
  boost::system::error_code endedWith;
  Signal acksRead, serverDone;
  LoopbackServer server([&](tcp::socket& socket) {
    ServerWebSocket ws(socket);
    ws.accept();
    beast::flat_buffer first;
    ws.read(first);
    registration = text(first);
    ws.binary(true);
    ws.write(asio::buffer(std::string_view("photo-1")));
    ws.text(true);
    ws.write(asio::buffer(std::string_view(R"({"type":"error","code":"whatever"})")));
    ws.binary(true);
    ws.write(asio::buffer(std::string_view("photo-2")));
    for (int i = 0; i < 2; ++i) {
      beast::flat_buffer ack;
      ws.read(ack);
      acks.push_back(text(ack));
    }
    acksRead.raise();
    beast::flat_buffer rest;
    ws.read(rest, endedWith);
    serverDone.raise();
  });

  PersistentReceiver receiver;
  receiver.SetRelayURL(server.url());
  receiver.ReceiverID = kReceiverID;
  Observed observed;
  observe(receiver, observed);
  auto recordFrame = receiver.OnMessage;
  receiver.OnMessage = [&](Frame frame) {
    // Acknowledging from inside the callback goes through the receiver.
    if (frame.Type == kBinaryMessage) {
      const std::string ack =
          wire::encodeRelayMessage({.Kind = wire::RelayMessageKind::kPhotoAck,
                                    .Nonce = std::string(base::asText(frame.Data)),
                                    .Status = "received"});
      EXPECT_TRUE(receiver.Send(kTextMessage, base::asBytes(ack)));
    }
    recordFrame(std::move(frame));
  };

  EXPECT_EQ(receiver.Send(kTextMessage, base::asBytes("early")).error().message,
            "relayclient: not connected");
  Context context;
  RunningReceiver running(receiver, context, observed);
  ASSERT_TRUE(acksRead.wait());
  running.stop();
  ASSERT_TRUE(serverDone.wait());

  EXPECT_EQ(registration, R"({"type":"register_receiver","receiverId":")" + kReceiverID + R"("})");
  ASSERT_EQ(observed.frames.size(), 3u);
  EXPECT_EQ(base::asText(observed.frames[0].Data), "photo-1");
  EXPECT_EQ(observed.frames[1].Type, kTextMessage);
  EXPECT_EQ(base::asText(observed.frames[2].Data), "photo-2");
  EXPECT_EQ(acks, (std::vector<std::string>{
                      R"({"type":"photo_ack","nonce":"photo-1","status":"received"})",
                      R"({"type":"photo_ack","nonce":"photo-2","status":"received"})"}));
  // Ending the context closed the connection (no close frame) and reported it once.
  EXPECT_TRUE(endedWith);
  EXPECT_NE(endedWith, websocket::error::closed);
  EXPECT_EQ(observed.statuses, (std::vector<bool>{true, false}));
  EXPECT_EQ(server.connections(), 1);
  EXPECT_FALSE(observed.callbackOffTheRunTask);
  EXPECT_EQ(receiver.Send(kTextMessage, base::asBytes("late")).error().message,
            "relayclient: not connected");
}

TEST(PersistentReceiver, UnreachableRelayReportsFalseAfterEveryAttempt) {
  const RefusedPort refused;
  PersistentReceiver receiver;
  receiver.SetRelayURL(refused.url());
  receiver.InitialBackoff = 1ms;
  receiver.MaxBackoff = 4ms;
  Context context;
  std::vector<bool> statuses;
  receiver.OnConnected = [&](bool connected) {
    statuses.push_back(connected);
    if (statuses.size() == 6) context.cancel();
  };
  receiver.Run(context);
  EXPECT_EQ(statuses, std::vector<bool>(6, false));
}

TEST(PersistentReceiver, RelayThatDropsEveryConnectionIsDialledAgain) {
  std::mutex mu;
  std::vector<std::string> registrations;
  LoopbackServer server([&](tcp::socket& socket) {
    ServerWebSocket ws(socket);
    ws.accept();
    beast::flat_buffer first;
    ws.read(first);
    std::lock_guard lock(mu);
    registrations.push_back(text(first));
  });

  PersistentReceiver receiver;
  receiver.SetRelayURL(server.url());
  receiver.ReceiverID = kReceiverID;
  receiver.InitialBackoff = 1ms;
  Context context;
  std::vector<bool> statuses;
  receiver.OnConnected = [&](bool connected) {
    statuses.push_back(connected);
    if (std::count(statuses.begin(), statuses.end(), true) == 3) context.cancel();
  };
  receiver.Run(context);

  EXPECT_EQ(statuses, (std::vector<bool>{true, false, true, false, true, false}));
  EXPECT_EQ(server.connections(), 3);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    return registrations.size() == 3;
  }));
  for (const auto& registration : registrations) {
    EXPECT_EQ(registration,
              R"({"type":"register_receiver","receiverId":")" + kReceiverID + R"("})");
  }
}

TEST(PersistentReceiver, RegistrationClosedAtOnceBacksOffLikeAFailedAttempt) {
  // A relay that gives the ID to another desktop: it takes the registration,
  // refuses it and closes the connection straight away.
  LoopbackServer server([&](tcp::socket& socket) {
    ServerWebSocket ws(socket);
    ws.accept();
    beast::flat_buffer first;
    ws.read(first);
    ws.text(true);
    ws.write(asio::buffer(std::string_view(R"({"type":"error","code":"receiver_taken"})")));
    ws.close(websocket::close_code::normal);
  });

  constexpr int kRegistrations = 6;
  constexpr auto kInitial = 40ms;
  PersistentReceiver receiver;
  receiver.SetRelayURL(server.url());
  receiver.ReceiverID = kReceiverID;
  receiver.InitialBackoff = kInitial;
  receiver.MaxBackoff = 10s;
  Context context;
  std::vector<bool> statuses;
  std::vector<std::chrono::steady_clock::time_point> registeredAt;
  receiver.OnConnected = [&](bool connected) {
    statuses.push_back(connected);
    if (!connected) return;
    registeredAt.push_back(std::chrono::steady_clock::now());
    if (registeredAt.size() == kRegistrations) context.cancel();
  };
  receiver.Run(context);

  std::vector<bool> expected;
  for (int i = 0; i < kRegistrations; ++i) expected.insert(expected.end(), {true, false});
  EXPECT_EQ(statuses, expected);
  EXPECT_EQ(server.connections(), kRegistrations);
  // The wait before the n-th redial is at least half of the initial delay
  // times 2 to the power n-1, so each gap is at least twice the smallest
  // possible one before it. Only lower bounds are checked: a loaded machine
  // makes gaps longer, never shorter. Starting over after each connection
  // would keep every wait between 20 ms and 40 ms.
  ASSERT_EQ(registeredAt.size(), std::size_t{kRegistrations});
  for (int n = 1; n < kRegistrations; ++n) {
    const auto gap = registeredAt[n] - registeredAt[n - 1];
    const auto leastWait = kInitial * (1 << (n - 1)) / 2;
    EXPECT_GE(gap, leastWait) << "gap before registration " << n + 1;
  }
}

TEST(PersistentReceiver, ContextEndingDuringAWaitEndsRunWithNoFurtherCallback) {
  const RefusedPort refused;
  PersistentReceiver receiver;
  receiver.SetRelayURL(refused.url());
  receiver.InitialBackoff = std::chrono::hours(1);
  Observed observed;
  observe(receiver, observed);
  Context context;
  RunningReceiver running(receiver, context, observed);
  ASSERT_TRUE(eventually([&] { return !observed.statusesSoFar().empty(); }));
  running.stop();
  EXPECT_EQ(observed.statuses, std::vector<bool>{false});
}

// A new address ends the connection to the old relay and is dialled at
// once, without waiting for the old connection to end by itself.
TEST(PersistentReceiver, ChangedRelayAddressIsDialledAtOnce) {
  Signal registeredAtA, closedAtA, registeredAtB;
  LoopbackServer serverA([&](tcp::socket& socket) {
    ServerWebSocket ws(socket);
    ws.accept();
    beast::flat_buffer first;
    ws.read(first);
    registeredAtA.raise();
    boost::system::error_code ec;
    while (!ec) ws.read(first, ec);
    closedAtA.raise();
  });
  LoopbackServer serverB([&](tcp::socket& socket) {
    ServerWebSocket ws(socket);
    ws.accept();
    beast::flat_buffer first;
    ws.read(first);
    registeredAtB.raise();
    boost::system::error_code ec;
    ws.read(first, ec);
  });

  PersistentReceiver receiver;
  receiver.SetRelayURL(serverA.url());
  receiver.ReceiverID = kReceiverID;
  // Far longer than the test may take: a new address must not wait for it.
  receiver.InitialBackoff = 10min;
  Observed observed;
  observe(receiver, observed);
  Context context;
  RunningReceiver running(receiver, context, observed);

  ASSERT_TRUE(registeredAtA.wait());
  ASSERT_TRUE(eventually([&] { return observed.statusesSoFar().size() == 1; }));
  receiver.SetRelayURL(serverA.url());  // the same address: nothing changes
  receiver.SetRelayURL(serverB.url());
  ASSERT_TRUE(closedAtA.wait());
  ASSERT_TRUE(registeredAtB.wait());
  ASSERT_TRUE(eventually([&] { return observed.statusesSoFar().size() == 3; }));
  running.stop();

  EXPECT_EQ(serverA.connections(), 1);
  EXPECT_EQ(serverB.connections(), 1);
  EXPECT_EQ(observed.statuses, (std::vector<bool>{true, false, true, false}));
}

TEST(PersistentReceiver, FramesAreTakenAndDroppedWithoutOnMessage) {
  Signal allWritten;
  LoopbackServer server([&](tcp::socket& socket) {
    ServerWebSocket ws(socket);
    ws.accept();
    beast::flat_buffer first;
    ws.read(first);
    // Far more than the queue and the network buffers hold: the writes only
    // finish if the receiver keeps taking frames.
    ws.binary(true);
    const std::string photo(1 << 20, 'p');
    for (int i = 0; i < 48; ++i) ws.write(asio::buffer(photo));
    allWritten.raise();
    ws.read(first);
  });

  PersistentReceiver receiver;
  receiver.SetRelayURL(server.url());
  Observed observed;
  receiver.OnConnected = [&](bool connected) {
    std::lock_guard lock(observed.mu);
    observed.statuses.push_back(connected);
  };
  Context context;
  RunningReceiver running(receiver, context, observed);
  ASSERT_TRUE(allWritten.wait());
  running.stop();
  EXPECT_EQ(observed.statuses, (std::vector<bool>{true, false}));
}

TEST(PersistentReceiver, RelayGoneSilentIsNoticedAndDialledAgain) {
  std::atomic<int> dialled = 0;
  Signal silentOneLeft;
  LoopbackServer server([&](tcp::socket& socket) {
    ServerWebSocket ws(socket);
    ws.accept();
    beast::flat_buffer registration;
    ws.read(registration);
    if (++dialled == 1) {
      // Dropped by a proxy: the connection stays open, nothing comes back,
      // not even a pong.
      char chunk[256];
      boost::system::error_code ec;
      while (!ec) socket.read_some(asio::buffer(chunk), ec);
      silentOneLeft.raise();
      return;
    }
    // Working again: reading answers pings.
    beast::flat_buffer rest;
    ws.read(rest);
  });

  PersistentReceiver receiver;
  receiver.SetRelayURL(server.url());
  receiver.ReceiverID = kReceiverID;
  receiver.InitialBackoff = 1ms;
  receiver.Options.pingAfterSilence = 100ms;
  receiver.Options.pongWait = 2s;
  Observed observed;
  observe(receiver, observed);
  Context context;
  RunningReceiver running(receiver, context, observed);

  // The receiver hung up on the silent relay and registered again.
  ASSERT_TRUE(silentOneLeft.wait());
  ASSERT_TRUE(eventually([&] { return observed.statusesSoFar().size() == 3; }));
  running.stop();
  EXPECT_EQ(observed.statuses, (std::vector<bool>{true, false, true, false}));
  EXPECT_EQ(server.connections(), 2);
}

}  // namespace
