/*
 * Drives a relay over real WebSocket connections, with a desktop that registers a room and a phone
 * that joins it. A test starts both sides, then reads the notices and texts the relay sends them.
 * Because nextText is compared in strict order, a notice left unread would be taken for the next
 * message, so the desktop's kPeerJoined is read before the traffic that follows. Between them the
 * tests cover relaying, refusals, and either side leaving.
 */
#include <gtest/gtest.h>

#include "tests/relay/relay_fixture.hpp"

namespace relaytest {
namespace {

namespace websocket = boost::beast::websocket;

const std::string kRoom = "0123456789abcdef0123456789abcdef";

class RelayPairingRoom : public RelayFixture {};

TEST_F(RelayPairingRoom, RelaysTextBothWaysUnchangedAndReportsThePhoneLeaving) {
  auto desktop = pairingDesktop(kRoom);
  auto phone = pairingPhone(kRoom);
  EXPECT_EQ(desktop->nextText(), kPeerJoined);

  // Whatever the peers say to each other passes through as it is, even text
  // that is no JSON at all.
  const std::string fromPhone[] = {R"({"type":"pairing_confirm","phoneName":"Ada's Pixel"})",
                                   R"({ "TYPE" : "pairing_confirm" , "extra": [1,2] })",
                                   "not json at all"};
  // Each text is read back before the next goes out. The second has odd spacing and an upper-case
  // key, so a relay that parsed and rewrote JSON would fail the comparison.
  for (const auto& text : fromPhone) {
    phone->sendText(text);
    EXPECT_EQ(desktop->nextText(), text);
  }
  desktop->sendText(R"({"type":"pairing_ack"})");
  EXPECT_EQ(phone->nextText(), R"({"type":"pairing_ack"})");

  phone->close();
  EXPECT_EQ(desktop->nextText(), kPeerLeft);
}

TEST_F(RelayPairingRoom, RefusesRoomsThatAreMissingFullOrTaken) {
  auto desktop = pairingDesktop(kRoom);
  auto phone = pairingPhone(kRoom);
  EXPECT_EQ(desktop->nextText(), kPeerJoined);

  struct Case {
    std::string message;
    std::string answer;
  };
  const Case cases[] = {
      {R"({"type":"join_pairing","room":"ffffffffffffffffffffffffffffffff"})",
       R"({"type":"error","code":"room_not_found"})"},
      {R"({"type":"join_pairing"})", R"({"type":"error","code":"room_not_found"})"},
      {R"({"type":"join_pairing","room":")" + kRoom + R"("})",
       R"({"type":"error","code":"room_full"})"},
      {R"({"type":"register_pairing","room":")" + kRoom + R"("})",
       R"({"type":"error","code":"room_taken"})"},
  };
  // Every case uses a new connection, so an earlier refusal cannot influence the next answer. The
  // phone already holds the room's one free place, which is why a further join gets room_full.
  for (const auto& c : cases) {
    auto other = connect();
    other->sendText(c.message);
    EXPECT_EQ(other->nextText(), c.answer) << c.message;
  }

  // The refusals changed nothing in the room.
  phone->sendText("still here");
  // This is the desktop's first text since kPeerJoined, so a notice about one of the refused
  // connections would turn up here instead.
  EXPECT_EQ(desktop->nextText(), "still here");
}

TEST_F(RelayPairingRoom, TakesAnotherPhoneAfterThePhoneLeft) {
  auto desktop = pairingDesktop(kRoom);
  auto first = pairingPhone(kRoom);
  EXPECT_EQ(desktop->nextText(), kPeerJoined);
  // The phone drops here instead of closing, yet the desktop must hear the same kPeerLeft as after
  // a clean close.
  first->drop();
  EXPECT_EQ(desktop->nextText(), kPeerLeft);

  auto second = pairingPhone(kRoom);
  EXPECT_EQ(desktop->nextText(), kPeerJoined);
  second->sendText("hello");
  EXPECT_EQ(desktop->nextText(), "hello");
}

TEST_F(RelayPairingRoom, DesktopLeavingClosesThePhoneAndFreesTheRoom) {
  // Both passes register the same kRoom, so the second also depends on the first having freed it.
  // Waiting for the phone's end keeps the passes apart.
  for (const bool abrupt : {false, true}) {
    SCOPED_TRACE(abrupt ? "desktop drops its connection" : "desktop closes cleanly");
    auto desktop = pairingDesktop(kRoom);
    auto phone = pairingPhone(kRoom);
    EXPECT_EQ(desktop->nextText(), kPeerJoined);

    if (abrupt) {
      desktop->drop();
    } else {
      desktop->close();
    }
    const auto reason = phone->waitForEnd();
    EXPECT_EQ(reason.code, websocket::close_code::normal);
    EXPECT_EQ(reason.reason, "pairing room closed");
  }
  // The room is free again: a new desktop holds it without room_taken.
  auto desktop = pairingDesktop(kRoom);
  auto phone = pairingPhone(kRoom);
  EXPECT_EQ(desktop->nextText(), kPeerJoined);
}

TEST_F(RelayPairingRoom, DesktopTextBeforeAPhoneJoinsGoesNowhere) {
  auto desktop = pairingDesktop(kRoom);
  desktop->sendText("anyone?");
  // The sync must stay between the text and the join: a text still on its way when the phone
  // arrives could be relayed to it.
  desktop->sync();
  auto phone = pairingPhone(kRoom);
  EXPECT_EQ(desktop->nextText(), kPeerJoined);
  desktop->sendText("now you");
  // Had the relay kept "anyone?" for the phone, it would arrive here first.
  EXPECT_EQ(phone->nextText(), "now you");
}

}  // namespace
}  // namespace relaytest
