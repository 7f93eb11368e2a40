/*
 * Checks relay messages in both directions: struct to exact JSON text, text to struct, and type
 * texts to kinds and back. The directions follow different rules. Writing goes by kind: it picks
 * the members that kind carries and leaves out empty ones, apart from a few that are required.
 * Reading takes known members whatever the kind, and one of the wrong type fails the whole read,
 * though a phone name is then only left empty. The last test ties both together with messages that
 * survive a round trip.
 */
#include "internal/wire/relay_messages.hpp"

#include <gtest/gtest.h>

namespace {

using wire::encodeRelayError;
using wire::encodeRelayMessage;
using wire::readRelayMessage;
using wire::RelayErrorCode;
using wire::RelayMessage;
using Kind = wire::RelayMessageKind;

TEST(RelayMessages, EachKindWritesItsOwnMembersInOrderAndLeavesEmptyOnesOut) {
  // The texts are compared byte for byte, so the order of members counts too. A photo_status drops
  // its Status even when set, while a photo_ack carries it. The initialisers must follow the order
  // in which RelayMessage declares its members, or they do not compile.
  const struct {
    RelayMessage message;
    std::string json;
  } cases[] = {
      {{.Kind = Kind::kRegisterReceiver, .ReceiverID = "ab12"},
       R"({"type":"register_receiver","receiverId":"ab12"})"},
      {{.Kind = Kind::kRegisterSender, .ReceiverID = "ab12"},
       R"({"type":"register_sender","receiverId":"ab12"})"},
      {{.Kind = Kind::kRegisterPairing, .Room = "r00m"},
       R"({"type":"register_pairing","room":"r00m"})"},
      {{.Kind = Kind::kJoinPairing, .Room = "r00m"}, R"({"type":"join_pairing","room":"r00m"})"},
      {{.Kind = Kind::kPairingConfirm, .PhoneName = "Ana"},
       R"({"type":"pairing_confirm","phoneName":"Ana"})"},
      {{.Kind = Kind::kPairingAck}, R"({"type":"pairing_ack"})"},
      {{.Kind = Kind::kPairingConfirm, .PhoneName = "Ana", .Sealing = "glimmerdock-photo-v2"},
       R"({"type":"pairing_confirm","phoneName":"Ana","sealing":"glimmerdock-photo-v2"})"},
      {{.Kind = Kind::kPairingAck, .Sealing = "glimmerdock-photo-v2"},
       R"({"type":"pairing_ack","sealing":"glimmerdock-photo-v2"})"},
      {{.Kind = Kind::kPhotoHeld, .Nonce = "bm9uY2U="}, R"({"type":"photo_held","nonce":"bm9uY2U="})"},
      {{.Kind = Kind::kPhotoStatus, .Nonce = "bm9uY2U=", .Status = "received"},
       R"({"type":"photo_status","nonce":"bm9uY2U="})"},
      {{.Kind = Kind::kPeerJoined}, R"({"type":"peer_joined"})"},
      {{.Kind = Kind::kPeerLeft}, R"({"type":"peer_left"})"},
      {{.Kind = Kind::kRegisterReceiver}, R"({"type":"register_receiver"})"},
      {{.Kind = Kind::kError, .Code = "room_full"}, R"({"type":"error","code":"room_full"})"},
      {{.Kind = Kind::kError, .Code = "c", .Message = "text"},
       R"({"type":"error","code":"c","message":"text"})"},
      // Members a kind does not carry are never written.
      {{.Kind = Kind::kPairingAck, .Room = "r", .ReceiverID = "id", .Code = "c", .Nonce = "n"},
       R"({"type":"pairing_ack"})"},
      {{.Kind = Kind::kUnknown, .Room = "r"}, "{}"},
      // HTML-sensitive characters, line separators and broken UTF-8.
      {{.Kind = Kind::kPairingConfirm, .PhoneName = "a<b>&c\xe2\x80\xa8\xe2\x80\xa9 \xff \"q\"\n"},
       R"({"type":"pairing_confirm","phoneName":"a\u003cb\u003e\u0026c\u2028\u2029 \ufffd \"q\"\n"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(encodeRelayMessage(c.message), c.json);
}

TEST(RelayMessages, PhotoAckAndErrorCodeAreWrittenEvenWhenEmpty) {
  // Written even when empty are the nonce and status of a photo_ack, the nonce of a photo_status
  // and the code of an error. An error's empty message is still left out.
  EXPECT_EQ(encodeRelayMessage({.Kind = Kind::kPhotoAck}),
            R"({"type":"photo_ack","nonce":"","status":""})");
  EXPECT_EQ(encodeRelayMessage(
                {.Kind = Kind::kPhotoAck, .Nonce = "AAECAwQFBgcICQoL", .Status = "rejected"}),
            R"({"type":"photo_ack","nonce":"AAECAwQFBgcICQoL","status":"rejected"})");
  EXPECT_EQ(encodeRelayMessage({.Kind = Kind::kPhotoStatus}),
            R"({"type":"photo_status","nonce":""})");
  EXPECT_EQ(encodeRelayMessage({.Kind = Kind::kError}), R"({"type":"error","code":""})");
}

TEST(RelayMessages, RelayErrorsCarryTheirCodeText) {
  // The message is written only when it is not empty, as the two receiver_offline cases show.
  const struct {
    RelayErrorCode code;
    std::string message;
    std::string json;
  } cases[] = {
      {RelayErrorCode::kReceiverOffline,
       "bm9uY2U=", R"({"type":"error","code":"receiver_offline","message":"bm9uY2U="})"},
      {RelayErrorCode::kReceiverOffline, "", R"({"type":"error","code":"receiver_offline"})"},
      {RelayErrorCode::kReceiverTaken, "", R"({"type":"error","code":"receiver_taken"})"},
      {RelayErrorCode::kRoomTaken, "", R"({"type":"error","code":"room_taken"})"},
      {RelayErrorCode::kRoomNotFound, "", R"({"type":"error","code":"room_not_found"})"},
      {RelayErrorCode::kRoomFull, "", R"({"type":"error","code":"room_full"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(encodeRelayError(c.code, c.message), c.json);
}

TEST(RelayMessages, TypeTextsNameTheirKindExactly) {
  // The kinds are listed by hand, so a new one is tested only once it is added here. Each needs a
  // text of its own, since a text shared by two kinds could lead back to only one of them.
  for (Kind kind : {Kind::kRegisterReceiver, Kind::kRegisterPairing, Kind::kJoinPairing,
                    Kind::kRegisterSender, Kind::kPeerJoined, Kind::kPeerLeft, Kind::kError,
                    Kind::kPairingConfirm, Kind::kPairingAck, Kind::kPhotoAck,
                    Kind::kPhotoHeld, Kind::kPhotoStatus}) {
    const std::string_view text = wire::relayTypeText(kind);
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(wire::relayMessageKind(text), kind) << text;
  }
  // The unknown kind has an empty text, and the empty text below reads as the unknown kind, so the
  // two functions agree here as well.
  EXPECT_EQ(wire::relayTypeText(Kind::kUnknown), "");
  // Unlike member keys, type texts match with no folding or trimming: a capital or a trailing
  // space makes the kind unknown.
  for (const char* text : {"", "Peer_Joined", "PHOTO_ACK", "photo_ack ", "registered"}) {
    EXPECT_EQ(wire::relayMessageKind(text), Kind::kUnknown) << text;
  }
}

TEST(RelayMessages, ReadingMatchesKeysInAnyCaseAndTypeTextsExactly) {
  // An expected message without a Kind holds the struct's default, which the unknown type "x", an
  // empty object and null must all give. With "x" the other members are still read. A repeated key
  // takes its last value, so peer_left followed by peer_joined is a peer_joined, and unknown keys
  // such as "pad" are skipped.
  const struct {
    std::string json;
    RelayMessage expected;
  } cases[] = {
      {R"({"TYPE":"peer_joined"})", {.Kind = Kind::kPeerJoined}},
      {R"({"type":"Peer_Joined"})", {.Kind = Kind::kUnknown}},
      {R"({"type":"error","code":"room_full","message":"full"})",
       {.Kind = Kind::kError, .Code = "room_full", .Message = "full"}},
      {R"({"Type":"x","ROOM":"r","receiverid":"id","Code":"c","MESSAGE":"m","Nonce":"n","STATUS":"s"})",
       {.Room = "r", .ReceiverID = "id", .Code = "c", .Message = "m", .Nonce = "n", .Status = "s"}},
      {R"({"type":"photo_ack","nonce":"bm9uY2U=","status":"received"})",
       {.Kind = Kind::kPhotoAck, .Nonce = "bm9uY2U=", .Status = "received"}},
      {R"({"type":"photo_status","nonce":"bm9uY2U=","pad":"xx"})",
       {.Kind = Kind::kPhotoStatus, .Nonce = "bm9uY2U="}},
      {R"({"type":"error","code":null,"extra":[1,{"a":2}]})", {.Kind = Kind::kError}},
      {R"({"type":"peer_left","type":"peer_joined"})", {.Kind = Kind::kPeerJoined}},
      {" {\"type\":\"peer_left\"}\n", {.Kind = Kind::kPeerLeft}},
      // Letter case folds as Unicode has it: the long s is an s.
      {"{\"type\":\"photo_ack\",\"\xc5\xbftatus\":\"received\"}",
       {.Kind = Kind::kPhotoAck, .Status = "received"}},
      {"{\"type\":\"register_sender\",\"receiverId\":\"\\ud83d\"}",
       {.Kind = Kind::kRegisterSender, .ReceiverID = "\xef\xbf\xbd"}},
      {"{}", {}},
      {"null", {}},
  };
  for (const auto& c : cases) {
    auto message = readRelayMessage(c.json);
    ASSERT_TRUE(message) << c.json << ": " << message.error().message;
    EXPECT_EQ(*message, c.expected) << c.json;
  }
}

TEST(RelayMessages, WrongTypesAndNonObjectsFailTheWholeRead) {
  // Types are checked whatever the kind: a peer_joined with an object as room or true as message
  // fails. A second object after the first fails too, so one text holds exactly one message.
  const char* inputs[] = {
      R"({"type":"error","code":404})",
      R"({"type":7})",
      R"({"type":"peer_joined","room":{}})",
      R"({"type":"peer_joined","message":true})",
      R"({"type":"register_receiver","receiverId":42})",
      R"({"type":"photo_ack","nonce":1,"status":"received"})",
      R"({"type":"photo_ack","nonce":"n","status":["received"]})",
      R"(["type","peer_joined"])",
      R"("peer_joined")",
      R"({"type":"peer_joined"} {"type":"peer_left"})",
      R"({"type":"peer_joined")",
      "",
  };
  for (const char* input : inputs) EXPECT_FALSE(readRelayMessage(input)) << input;
  // The error names the key, the type found and the type wanted.
  EXPECT_EQ(readRelayMessage(R"({"type":"error","code":404})").error().message,
            R"(json: cannot read number into "code" (want string))");
}

TEST(RelayMessages, APhoneNameThatIsNoTextIsLeftEmptyWithoutFailingTheRead) {
  // A phoneName of 42 or an object is left empty, where 42 as receiverId fails the read. The key
  // still matches in any case.
  const struct {
    std::string json;
    std::string phoneName;
  } cases[] = {
      {R"({"type":"pairing_confirm","phoneName":"Ana's <phone>"})", "Ana's <phone>"},
      {R"({"type":"pairing_confirm","PHONENAME":"Pixel"})", "Pixel"},
      {R"({"type":"pairing_confirm"})", ""},
      {R"({"type":"pairing_confirm","phoneName":null})", ""},
      {R"({"type":"pairing_confirm","phoneName":42})", ""},
      {R"({"type":"pairing_confirm","phoneName":{"first":"Ana"}})", ""},
  };
  for (const auto& c : cases) {
    auto message = readRelayMessage(c.json);
    ASSERT_TRUE(message) << c.json;
    // The kind is checked too: a name that is dropped must not take the rest of the message with
    // it.
    EXPECT_EQ(message->Kind, Kind::kPairingConfirm) << c.json;
    EXPECT_EQ(message->PhoneName, c.phoneName) << c.json;
  }
}

TEST(RelayMessages, WhatIsWrittenReadsBackAsTheSameMessage) {
  // Each message sets only members that its kind writes; a Room in a pairing_ack, for example,
  // would be dropped and could not come back. The & and < are escaped on the way out and must
  // return as they were, and the empty Nonce is written as "" and reads back empty.
  const RelayMessage messages[] = {
      {.Kind = Kind::kRegisterReceiver, .ReceiverID = std::string(64, 'e')},
      {.Kind = Kind::kJoinPairing, .Room = std::string(32, '0')},
      {.Kind = Kind::kPairingConfirm, .PhoneName = "Ana & \xf0\x9f\x93\xb7"},
      {.Kind = Kind::kPhotoAck, .Nonce = "", .Status = "error"},
      {.Kind = Kind::kError, .Code = "receiver_offline", .Message = "<nonce>"},
  };
  for (const RelayMessage& message : messages) {
    auto read = readRelayMessage(encodeRelayMessage(message));
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, message) << encodeRelayMessage(message);
  }
}

}  // namespace
