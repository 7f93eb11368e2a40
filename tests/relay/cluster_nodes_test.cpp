// Relay processes as nodes of one cluster through a real nats-server: a
// desktop on one node and its phones on another.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/relay/relay_process.hpp"
#include "tests/relay/test_client.hpp"
#include "tests/support/nats_server_process.hpp"

namespace relaytest {
namespace {

namespace websocket = boost::beast::websocket;

// The ID goes in without JSON escaping. That lets a test pass escapes such as \r\n through to the
// relay's parser, but an ID with a quote would break the message.
std::string registration(std::string_view type, std::string_view id) {
  return std::string(R"({"type":")") + std::string(type) + R"(","receiverId":")" +
         std::string(id) + R"("})";
}

// The message field carries the nonce of the refused photo or question, which tells the sender
// which one was not delivered.
std::string receiverOffline(std::string_view nonce) {
  return std::string(R"({"type":"error","code":"receiver_offline","message":")") +
         std::string(nonce) + R"("})";
}

// These answers are compared as whole strings, so a change of key order or spacing in the relay's
// JSON fails the tests too.
const std::string kReceiverTaken = R"({"type":"error","code":"receiver_taken"})";
const std::string kPeerJoined = R"({"type":"peer_joined"})";
const std::string kPeerLeft = R"({"type":"peer_left"})";
const std::string kRoomTaken = R"({"type":"error","code":"room_taken"})";
const std::string kRoomNotFound = R"({"type":"error","code":"room_not_found"})";
const std::string kRoomFull = R"({"type":"error","code":"room_full"})";

std::string pairing(std::string_view type, std::string_view room) {
  return std::string(R"({"type":")") + std::string(type) + R"(","room":")" + std::string(room) +
         R"("})";
}

// The status line of GET /healthz, polled until it starts with `status`.
bool waitForHealth(std::uint16_t port, const std::string& status) {
  // 600 tries 50 ms apart give the node at least 30 s. An answer with another status, such as 503
  // while 200 is awaited, just leads to the next try.
  for (int i = 0; i < 600; ++i) {
    const std::string answer = httpGet(port, "/healthz");
    if (answer.starts_with("HTTP/1.1 " + status)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Two relay processes that share one NATS server. SetUp returns once both report 200, so a test
// can use routes between the nodes from its first line. A test may stop NATS or empty a_; TearDown
// copes with both and demands exit status 0 from each node that is left.
class RelayCluster : public ::testing::Test {
 protected:
  void SetUp() override {
    // NATS comes first, because the nodes are given its URL when they start.
    nats_.start();
    a_.emplace(nodeArgs("node-a"));
    b_.emplace(nodeArgs("node-b"));
    ASSERT_TRUE(waitForHealth(a_->port(), "200"));
    ASSERT_TRUE(waitForHealth(b_->port(), "200"));
  }
  void TearDown() override {
    if (a_) {
      EXPECT_EQ(a_->stop(), 0) << "node A did not exit cleanly";
    }
    if (b_) {
      EXPECT_EQ(b_->stop(), 0) << "node B did not exit cleanly";
    }
  }

  // The same NATS URL makes the two processes one cluster; the node ID tells them apart.
  std::vector<std::string> nodeArgs(const std::string& id) const {
    return {"--nats", nats_.url(), "--node-id", id, "--metrics"};
  }

  // sync() waits for the pong to a ping sent after the text, so the relay has dealt with the
  // registration when this returns. It can throw when the relay ends the connection, so tests that
  // expect that build their TestClient themselves.
  static std::unique_ptr<TestClient> connectAs(const RelayProcess& node, const std::string& text) {
    auto client = std::make_unique<TestClient>(node.url());
    client->sendText(text);
    client->sync();
    return client;
  }
  std::unique_ptr<TestClient> receiverOn(const RelayProcess& node, const std::string& id) {
    return connectAs(node, registration("register_receiver", id));
  }
  std::unique_ptr<TestClient> senderOn(const RelayProcess& node, const std::string& id) {
    return connectAs(node, registration("register_sender", id));
  }
  std::unique_ptr<TestClient> desktopOn(const RelayProcess& node, const std::string& room) {
    return connectAs(node, pairing("register_pairing", room));
  }
  std::unique_ptr<TestClient> phoneOn(const RelayProcess& node, const std::string& room) {
    return connectAs(node, pairing("join_pairing", room));
  }

  // Members are destroyed in reverse order, so the nodes go before the server they talk to. The
  // nodes are optional because they can start only once NATS runs, and because a test may kill one
  // and empty it.
  testsupport::NatsServerProcess nats_;
  std::optional<RelayProcess> a_;
  std::optional<RelayProcess> b_;
};

TEST_F(RelayCluster, PhotosCrossNodesByteForByteAndAcksComeBack) {
  auto desktop = receiverOn(*a_, "desk-1");
  auto phone = senderOn(*b_, "desk-1");
  struct Case {
    std::string nonce;
    std::size_t size;
  };
  const Case cases[] = {{"hundred-kib-0001", 100 * 1024}, {"twenty-four-mib1", 24 << 20}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.nonce);
    const std::string frame = photoFrameWithNonce(c.nonce, c.size);
    // The phone's write goes at the pace the desktop reads.
    auto sending = std::async(std::launch::async, [&] { phone->sendBinary(frame); });
    // The desktop must read while the other thread writes: a 24 MiB frame need not fit into the
    // buffers on the way, and a write on this thread could then wait for a reader that never
    // starts.
    const auto received = desktop->next();
    // Also rethrows here what the sending thread threw.
    sending.get();
    ASSERT_TRUE(received);
    EXPECT_TRUE(received->binary);
    EXPECT_EQ(received->data.size(), frame.size());
    // Compared inside EXPECT_TRUE so that a failure does not print megabytes; the size check above
    // gives the useful number.
    EXPECT_TRUE(received->data == frame);
    desktop->sendText(photoAck(c.nonce));
    EXPECT_EQ(phone->nextText(), photoAck(c.nonce));
  }
  // Both photos entered node A from node B, hence at least 2. It is a lower bound, as other
  // traffic may be counted as well.
  EXPECT_GE(metricValue(a_->port(), "glimmerdock_relay_cluster_remote_frames_total{direction=\"in\"}"),
            2);
}

TEST_F(RelayCluster, AcksFindTheirSenderOnEitherNode) {
  auto desktop = receiverOn(*a_, "desk-2");
  auto far = senderOn(*b_, "desk-2");
  auto near = senderOn(*a_, "desk-2");
  far->sendBinary(photoFrameWithNonce("FFFFFFFFFFFFFFFF", 5000));
  // Waiting for each photo makes sure that the relay has passed it on before its acknowledgement
  // is sent.
  ASSERT_TRUE(desktop->next());
  near->sendBinary(photoFrameWithNonce("NNNNNNNNNNNNNNNN", 5000));
  ASSERT_TRUE(desktop->next());

  // Each hears its own acknowledgement first: nothing of the other's came.
  desktop->sendText(photoAck("NNNNNNNNNNNNNNNN"));
  desktop->sendText(photoAck("FFFFFFFFFFFFFFFF"));
  // NNNN was acknowledged first, so if acknowledgements went to every sender, far would read that
  // one here instead of its own.
  EXPECT_EQ(far->nextText(), photoAck("FFFFFFFFFFFFFFFF"));
  EXPECT_EQ(near->nextText(), photoAck("NNNNNNNNNNNNNNNN"));

  // A photo_status question crosses like a frame, and its answer comes back.
  far->sendText(R"({"type":"photo_status","nonce":"QQQQQQQQQQQQQQQQ"})");
  EXPECT_EQ(desktop->nextText(), R"({"type":"photo_status","nonce":"QQQQQQQQQQQQQQQQ"})");
  desktop->sendText(photoAck("QQQQQQQQQQQQQQQQ"));
  EXPECT_EQ(far->nextText(), photoAck("QQQQQQQQQQQQQQQQ"));
}

TEST_F(RelayCluster, AnAckForAForgottenNonceReachesSendersOnEveryNode) {
  auto desktop = receiverOn(*a_, "desk-5");
  auto far = senderOn(*b_, "desk-5");
  auto near = senderOn(*a_, "desk-5");
  // Both senders have a photo waiting for its answer when the strange acknowledgement comes. It
  // must reach them because its nonce matches neither photo, not because the nodes have nothing to
  // remember.
  far->sendBinary(photoFrameWithNonce("FARFARFARFARFAR1", 2000));
  ASSERT_TRUE(desktop->next());
  near->sendBinary(photoFrameWithNonce("NEARNEARNEARNEA1", 2000));
  ASSERT_TRUE(desktop->next());

  // A nonce no node remembers: every sender of the receiver hears it.
  desktop->sendText(photoAck("UNKNOWNUNKNOWN01"));
  EXPECT_EQ(far->nextText(), photoAck("UNKNOWNUNKNOWN01"));
  EXPECT_EQ(near->nextText(), photoAck("UNKNOWNUNKNOWN01"));
}

// Receiver IDs are the clients' own text: dots, wildcards and spaces name
// one receiver like any other across nodes. An ID with a line break (written
// here as JSON escapes), which would add a header of its own to what
// crosses between nodes and a line to the log, is refused.
TEST_F(RelayCluster, ReceiverIdsOfAnyTextStayTheirOwn) {
  // In NATS subjects a dot separates tokens, * and > are wildcards and a space is not allowed, so
  // these IDs would go astray if they were put into a subject as they are.
  const std::string ids[] = {"dots.in.the.id", "wild*card>", "spaces and / slashes"};
  int round = 0;
  for (const std::string& id : ids) {
    SCOPED_TRACE(id);
    auto desktop = receiverOn(*a_, id);
    // A prefix of the ID is another receiver, held by nobody.
    auto stranger = senderOn(*b_, id.substr(0, 4));
    auto phone = senderOn(*b_, id);
    // Fifteen characters and the round's digit make a nonce of 16, different each time, so that an
    // answer from one round cannot pass for that of another.
    const std::string nonce = "ANYTEXTANYTEXT0" + std::to_string(++round);
    const std::string frame = photoFrameWithNonce(nonce, 1000);
    phone->sendBinary(frame);
    const auto received = desktop->next();
    ASSERT_TRUE(received);
    EXPECT_TRUE(received->data == frame);
    desktop->sendText(photoAck(nonce));
    EXPECT_EQ(phone->nextText(), photoAck(nonce));
    // The stranger's ID is the first four characters, such as "dots" for "dots.in.the.id" or
    // "wild" for "wild*card>". Being told offline shows that an ID is matched whole and not by its
    // first token.
    stranger->sendBinary(photoFrameWithNonce("STRANGERSTRANGER", 10));
    EXPECT_EQ(stranger->nextText(), receiverOffline("STRANGERSTRANGER"));
  }
  auto injector = std::make_unique<TestClient>(a_->url());
  // The raw string keeps the backslashes, so the message is valid JSON and the line break appears
  // only once the relay has decoded it. The check therefore has to look at the decoded ID.
  injector->sendText(registration("register_receiver", R"(line\r\nGd-From: node-x)"));
  const auto end = injector->waitForEnd();
  EXPECT_EQ(end.code, websocket::close_code::policy_error);
  EXPECT_EQ(end.reason, "receiverId or room with a control character");
}

TEST_F(RelayCluster, ReceiverOfflineWhenNoNodeHoldsTheId) {
  auto phone = senderOn(*b_, "nobody-here");
  // The phone could register although nobody holds the ID; the refusal comes per photo and leaves
  // the connection open, as the question sent next over it shows.
  phone->sendBinary(photoFrameWithNonce("OOOOOOOOOOOOOOOO", 200'000));
  EXPECT_EQ(phone->nextText(), receiverOffline("OOOOOOOOOOOOOOOO"));
  phone->sendText(R"({"type":"photo_status","nonce":"SSSSSSSSSSSSSSSS"})");
  EXPECT_EQ(phone->nextText(), receiverOffline("SSSSSSSSSSSSSSSS"));

  // A desktop that went is no holder any more.
  auto desktop = receiverOn(*a_, "gone-soon");
  desktop->close();
  auto late = senderOn(*b_, "gone-soon");
  bool offline = false;
  // Node B may hear of the close on node A a little later, so the phone asks up to 100 times. One
  // answer is read for each frame, so the answer being compared belongs to the frame just sent.
  for (int i = 0; i < 100 && !offline; ++i) {
    late->sendBinary(photoFrameWithNonce("LLLLLLLLLLLLLLLL", 1000));
    offline = late->nextText() == receiverOffline("LLLLLLLLLLLLLLLL");
  }
  EXPECT_TRUE(offline);
}

TEST_F(RelayCluster, LiveHolderKeepsItsIdAndADeadNodesIdIsTakenAtOnce) {
  // The holder answers pings while it waits for a message in a thread of
  // its own; its wait ends with node A.
  auto holder = receiverOn(*a_, "desk-3");
  auto holderWait = std::async(std::launch::async, [&] { return holder->next(); });
  auto newcomer = std::make_unique<TestClient>(b_->url());
  newcomer->sendText(registration("register_receiver", "desk-3"));
  // The refusal comes from node B although the holder is on node A, so B must have asked the
  // cluster. The answer is sent before the connection is closed.
  EXPECT_EQ(newcomer->nextText(), kReceiverTaken);
  EXPECT_EQ(newcomer->waitForEnd().code, websocket::close_code::policy_error);

  // Node A dies with the holder; the next desktop on B takes the ID at its
  // first attempt and gets photos.
  a_->signal(SIGKILL);
  // The status is not checked, as a process ended by SIGKILL has no clean exit to report.
  a_->stop();
  // With a_ empty, TearDown skips the node that was killed.
  a_.reset();
  // An empty result means that the holder's connection ended without a message. get() also waits
  // for the thread, so nothing uses holder after this.
  EXPECT_FALSE(holderWait.get());
  // There is no retry loop here: if the cluster still kept the ID for the dead node, this single
  // attempt would fail the test.
  auto successor = receiverOn(*b_, "desk-3");
  auto phone = senderOn(*b_, "desk-3");
  const std::string frame = photoFrameWithNonce("KKKKKKKKKKKKKKKK", 1000);
  phone->sendBinary(frame);
  const auto received = successor->next();
  ASSERT_TRUE(received);
  EXPECT_EQ(received->data, frame);
}

TEST_F(RelayCluster, OfTwoNewcomersOnTwoNodesExactlyOneWins) {
  // The outcome of a race differs from run to run, so it is run three times, each with an ID of
  // its own.
  for (int round = 0; round < 3; ++round) {
    const std::string id = "desk-race-" + std::to_string(round);
    auto onA = std::make_unique<TestClient>(a_->url());
    auto onB = std::make_unique<TestClient>(b_->url());
    // The loser's connection may end before its pong comes.
    auto registerAndSync = [&id](TestClient& client) {
      client.sendText(registration("register_receiver", id));
      try {
        client.sync();
      } catch (const std::exception&) {
      }
    };
    // One registration runs in a second thread so that the two overlap and neither node can count
    // on having been asked first.
    auto first = std::async(std::launch::async, [&] { registerAndSync(*onA); });
    registerAndSync(*onB);
    // After this both registrations have been answered or their connections have ended, so the
    // gauges below show the outcome and not a state half-way.
    first.get();
    const long long heldOnA = metricValue(a_->port(), "glimmerdock_relay_receivers");
    const long long heldOnB = metricValue(b_->port(), "glimmerdock_relay_receivers");
    // A sum of 0 would mean that both were refused, a sum of 2 that both nodes believe they hold
    // the ID.
    ASSERT_EQ(heldOnA + heldOnB, 1) << "round " << round;
    TestClient& loser = heldOnA == 1 ? *onB : *onA;
    EXPECT_EQ(loser.nextText(), kReceiverTaken);
    EXPECT_EQ(loser.waitForEnd().code, websocket::close_code::policy_error);
    // The winner holds it: a phone on the loser's node reaches it.
    TestClient& winner = heldOnA == 1 ? *onA : *onB;
    // With the phone on the loser's node, the frame has to cross, so that node must know the
    // winner and not its own refused client.
    auto phone = senderOn(heldOnA == 1 ? *b_ : *a_, id);
    phone->sendBinary(photoFrameWithNonce("WWWWWWWWWWWWWWWW", 100));
    ASSERT_TRUE(winner.next());
    // The gauges count every receiver on a node, so a winner left open would make the next round's
    // sum 2.
    winner.close();
  }
}

TEST_F(RelayCluster, ANodeWithoutNatsServesLocalRoutesAndRefusesTheRest) {
  auto desktop = receiverOn(*a_, "desk-4");
  auto phone = senderOn(*a_, "desk-4");

  nats_.stop();
  // The node takes a moment to notice that NATS is gone. Without this wait the checks below might
  // still run against a connected node.
  ASSERT_TRUE(waitForHealth(a_->port(), "503"));
  EXPECT_EQ(bodyOf(httpGet(a_->port(), "/healthz")), "nats unreachable\n");
  EXPECT_EQ(metricValue(a_->port(), "glimmerdock_relay_nats_connected"), 0);

  // Both ends here: photos and acknowledgements go on.
  const std::string frame = photoFrameWithNonce("LOCALLOCALLOCAL1", 50'000);
  phone->sendBinary(frame);
  const auto received = desktop->next();
  ASSERT_TRUE(received);
  EXPECT_EQ(received->data, frame);
  desktop->sendText(photoAck("LOCALLOCALLOCAL1"));
  EXPECT_EQ(phone->nextText(), photoAck("LOCALLOCALLOCAL1"));

  // What needs the cluster is refused with a reason.
  auto newcomer = std::make_unique<TestClient>(a_->url());
  // Whether another node holds this ID cannot be told without NATS, so the node refuses the
  // desktop with a "try again later" close rather than risk two holders.
  newcomer->sendText(registration("register_receiver", "desk-new"));
  const auto refused = newcomer->waitForEnd();
  EXPECT_EQ(refused.code, websocket::close_code::try_again_later);
  EXPECT_NE(std::string(refused.reason.data(), refused.reason.size()).find("relay cluster unavailable"), std::string::npos);
  auto stranger = std::make_unique<TestClient>(b_->url());
  // The stranger is connected by now, but registers only after node B has noticed the loss, so the
  // refusal concerns the registration and not the connection.
  ASSERT_TRUE(waitForHealth(b_->port(), "503"));
  stranger->sendText(registration("register_sender", "desk-4"));
  const auto strangerEnd = stranger->waitForEnd();
  EXPECT_EQ(strangerEnd.code, websocket::close_code::try_again_later);
  // Node A does hold desk-4, but B cannot ask it, so the reason speaks of this node and does not
  // claim that the receiver is offline.
  EXPECT_NE(std::string(strangerEnd.reason.data(), strangerEnd.reason.size()).find("not on this relay node"), std::string::npos);

  // NATS back: healthy again, and photos cross again.
  nats_.start();
  ASSERT_TRUE(waitForHealth(a_->port(), "200"));
  ASSERT_TRUE(waitForHealth(b_->port(), "200"));
  // Shows that node A ran on through the outage and connected again by itself.
  EXPECT_GE(metricValue(a_->port(), "glimmerdock_relay_nats_reconnects_total"), 1);
  // The desktop has not registered again since the outage. That B reaches it shows that its ID is
  // known across the cluster once both nodes are healthy.
  auto farPhone = senderOn(*b_, "desk-4");
  const std::string crossing = photoFrameWithNonce("AGAINAGAINAGAIN1", 70'000);
  farPhone->sendBinary(crossing);
  const auto again = desktop->next();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->data, crossing);
}

TEST_F(RelayCluster, APairingRoomSpansTwoNodes) {
  const std::string room = "0123456789abcdef0123456789abcdef";
  auto desktop = desktopOn(*a_, room);
  auto phone = phoneOn(*b_, room);
  // Read here so that the next text the desktop gets is the phone's first message.
  EXPECT_EQ(desktop->nextText(), kPeerJoined);

  // Everything either side says reaches the other unchanged and in order,
  // JSON or not, up to the longest pairing message.
  const std::vector<std::string> fromPhone = {
      R"({"type":"pairing_hello","publicKey":"cGs=","phoneName":"Ada's Pixel \u00e9"})",
      R"({ "TYPE" : "pairing_finish" , "extra": [1,2] })", "not json at all", "\n\t\"",
      "Ada’s phone — ünïcödé", std::string(60 * 1024, 'p')};
  const std::vector<std::string> fromDesktop = {
      R"({"type":"pairing_key","publicKey":"ZGs=","computerName":"Desk"})", "plain words",
      std::string(60 * 1024, 'd'), R"({"type":"pairing_ack","sealing":"glimmerdock-photo-v2"})"};
  // Everything is sent before anything is read, so the two directions overlap, and the reads below
  // then check that each kept its own order.
  for (const auto& message : fromPhone) phone->sendText(message);
  for (const auto& message : fromDesktop) desktop->sendText(message);
  for (const auto& message : fromPhone) EXPECT_EQ(desktop->nextText(), message);
  for (const auto& message : fromDesktop) EXPECT_EQ(phone->nextText(), message);

  // The phone leaves: the desktop hears it, and the room takes another phone.
  phone->close();
  EXPECT_EQ(desktop->nextText(), kPeerLeft);
  auto second = phoneOn(*b_, room);
  // The same desktop connection hears a second join: a room lives as long as its desktop and can
  // have several phones one after another.
  EXPECT_EQ(desktop->nextText(), kPeerJoined);
  second->sendText("second phone");
  EXPECT_EQ(desktop->nextText(), "second phone");

  // The desktop leaves: the phone's connection is closed, as on one node,
  // and the room is free again on any node.
  desktop->drop();
  const auto end = second->waitForEnd();
  EXPECT_EQ(end.code, websocket::close_code::normal);
  EXPECT_EQ(std::string(end.reason.data(), end.reason.size()), "pairing room closed");
  std::unique_ptr<TestClient> again;
  // Node B may still see the room as taken for a moment. connectAs does not tell whether the room
  // was granted, so B's gauge decides: 1 means that this attempt holds it. A refused one is
  // dropped at the end of its pass and tried again after 50 ms.
  for (int i = 0; i < 100 && !again; ++i) {
    auto attempt = desktopOn(*b_, room);
    if (metricValue(b_->port(), "glimmerdock_relay_pairing_rooms") == 1) {
      again = std::move(attempt);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ASSERT_TRUE(again);
  // The roles are swapped, with the desktop on B and the phone on A, so both directions of a
  // crossing room are covered.
  auto phoneOnA = phoneOn(*a_, room);
  EXPECT_EQ(again->nextText(), kPeerJoined);
  again->sendText("the other way round");
  EXPECT_EQ(phoneOnA->nextText(), "the other way round");
}

TEST_F(RelayCluster, PairingRoomsAreRefusedAcrossNodesAsOnOne) {
  const std::string room = "fedcba9876543210fedcba9876543210";
  auto desktop = desktopOn(*a_, room);
  struct Case {
    bool onA;
    std::string message;
    std::string answer;
  };
  // Each refusal is tried from the far node and, for a taken room, from the desktop's own, since
  // the two may take different paths to the same answer. A join without a room gets the same
  // answer as one for an unknown room.
  const Case beforeAPhone[] = {
      {false, pairing("register_pairing", room), kRoomTaken},
      {true, pairing("register_pairing", room), kRoomTaken},
      {false, pairing("join_pairing", "00000000000000000000000000000000"), kRoomNotFound},
      {false, R"({"type":"join_pairing"})", kRoomNotFound},
  };
  const Case withAPhone[] = {
      {false, pairing("join_pairing", room), kRoomFull},
      {true, pairing("join_pairing", room), kRoomFull},
  };
  const auto check = [this](const Case& c) {
    // Each case has a connection of its own, closed when check returns, so no refusal can affect
    // the next.
    auto other = std::make_unique<TestClient>((c.onA ? *a_ : *b_).url());
    other->sendText(c.message);
    EXPECT_EQ(other->nextText(), c.answer) << c.message << (c.onA ? " on A" : " on B");
  };
  for (const Case& c : beforeAPhone) check(c);
  // The phone joins between the two groups because a room is full only once it has one.
  auto phone = phoneOn(*b_, room);
  EXPECT_EQ(desktop->nextText(), kPeerJoined);
  for (const Case& c : withAPhone) check(c);

  // The refusals changed nothing in the room.
  phone->sendText("still here");
  // Had a refused join been announced to the desktop, a peer_joined or peer_left would be read
  // here first.
  EXPECT_EQ(desktop->nextText(), "still here");
  desktop->sendText("me too");
  EXPECT_EQ(phone->nextText(), "me too");
}

TEST_F(RelayCluster, ARoomOnOneNodeOutlivesNatsAndFarJoinsAreRefused) {
  const std::string room = "aaaaaaaaaaaaaaaabbbbbbbbbbbbbbbb";
  auto desktop = desktopOn(*a_, room);
  auto phone = phoneOn(*a_, room);
  EXPECT_EQ(desktop->nextText(), kPeerJoined);

  nats_.stop();
  ASSERT_TRUE(waitForHealth(a_->port(), "503"));
  ASSERT_TRUE(waitForHealth(b_->port(), "503"));
  // Both ends are on node A, so these texts pass without NATS.
  phone->sendText("pairing_hello");
  EXPECT_EQ(desktop->nextText(), "pairing_hello");
  desktop->sendText("pairing_key");
  EXPECT_EQ(phone->nextText(), "pairing_key");

  // The room exists on node A, but B cannot look it up. It answers "try again later" and not
  // room_not_found, which would be untrue.
  auto farPhone = std::make_unique<TestClient>(b_->url());
  farPhone->sendText(pairing("join_pairing", room));
  const auto refused = farPhone->waitForEnd();
  EXPECT_EQ(refused.code, websocket::close_code::try_again_later);
  EXPECT_NE(std::string(refused.reason.data(), refused.reason.size()).find("relay cluster unavailable"),
            std::string::npos);

  // The near phone has to leave, or the far one would later be refused with room_full. Its
  // peer_left is read at once so that it does not stand in front of the peer_joined expected
  // below.
  phone->close();
  EXPECT_EQ(desktop->nextText(), kPeerLeft);

  // NATS back: the room is written again and a phone on B reaches it.
  nats_.start();
  ASSERT_TRUE(waitForHealth(a_->port(), "200"));
  ASSERT_TRUE(waitForHealth(b_->port(), "200"));
  std::unique_ptr<TestClient> joined;
  // Healthy nodes may still need a moment until the room is known across the cluster. A join that
  // was refused leaves B's count of pairing phones at 0, so the loop drops it and tries again, up
  // to 100 times 50 ms apart.
  for (int i = 0; i < 100 && !joined; ++i) {
    auto attempt = phoneOn(*b_, room);
    if (metricValue(b_->port(), R"(glimmerdock_relay_connections{role="pairing_phone"})") == 1) {
      joined = std::move(attempt);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ASSERT_TRUE(joined);
  // One peer_joined followed directly by the text shows that none of the dropped attempts had
  // entered the room.
  EXPECT_EQ(desktop->nextText(), kPeerJoined);
  joined->sendText("across again");
  EXPECT_EQ(desktop->nextText(), "across again");
}

}  // namespace
}  // namespace relaytest
