/*
 * Pins down the text of the store's state file and the compact JSON of single records. The fixture
 * tests put JSON in place, open a store on it, make a change that forces a save, and compare the
 * resulting file. Reading is lenient about key case, unknown keys and missing values, while
 * writing has one fixed form that a second open and save must reproduce. The last test needs no
 * folder and calls the record writers and readers directly.
 */
#include <gtest/gtest.h>

#include "tests/store/store_fixture.hpp"

namespace {

using storetest::StoreTest;

// Base64 of the 32 bytes 0, 1, 2 up to 31, which the new-device test builds in a loop. Ten groups
// of three bytes and a rest of two make 11 groups of four characters, 44 in all.
const std::string kSecretBase64 = "AAUIAtANDqtOTPzRFC1OWrPPAwXKESOQNOeeKrhjHt1=";

// Written by hand: keys in other letter cases, unknown keys, a repeated key,
// times in several offsets and precisions, a null element and awkward text.
const std::string kHandWritten = R"({
  "RECEIVERID": "old",
  "receiverId": "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",
  "unknown": {"nested": [1, 2, {"x": null}]},
  "Devices": [
    {"ID": "d1", "name": "Ann's <phone> & co", "sharedSecret": ")" +
                                 kSecretBase64 + R"(",
     "pairedAt": "2024-05-06T07:08:09+02:00", "color": "red"},
    {"id": "d2", "name": "tab\t line\u2028 \u00e9", "sharedSecret": "",
     "pairedAt": "2024-05-06T07:08:09.120000000Z"},
    null
  ],
  "settings": {"destinationfolder": "/pics", "confirmMode": "manual",
               "relayAddress": "wss://example.test/ws", "confirmMode": "later"},
  "log": [
    {"id": "e1", "deviceName": "Ann", "filename": "a.jpg", "size": 9007199254740993,
     "receivedAt": "2024-05-06T07:08:09.5-07:30", "status": "received", "extra": [true]},
    {"size": -1, "STATUS": "error"}
  ]
})";

// What one save makes of kHandWritten. The later of two equal keys wins even when their case
// differs, so confirmMode ends as "later"; the null device becomes an empty record dated year 1.
// Angle brackets, the ampersand and U+2028 are written as escapes, while é comes out as plain
// UTF-8. Times keep their offset but lose trailing zeros, .120000000 becoming .12. The size is
// 2^53 + 1, which a double cannot hold, so it must travel as an integer.
const std::string kCanonical = R"({
  "receiverId": "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",
  "devices": [
    {
      "id": "d1",
      "name": "Ann's \u003cphone\u003e \u0026 co",
      "sharedSecret": ")" + kSecretBase64 +
                               R"(",
      "pairedAt": "2024-05-06T07:08:09+02:00"
    },
    {
      "id": "d2",
      "name": "tab\t line\u2028 é",
      "sharedSecret": "",
      "pairedAt": "2024-05-06T07:08:09.12Z"
    },
    {
      "id": "",
      "name": "",
      "sharedSecret": "",
      "pairedAt": "0001-01-01T00:00:00Z"
    }
  ],
  "settings": {
    "destinationFolder": "/pics",
    "confirmMode": "later",
    "relayAddress": "wss://example.test/ws"
  },
  "log": [
    {
      "id": "e1",
      "deviceName": "Ann",
      "filename": "a.jpg",
      "size": 9007199254740993,
      "receivedAt": "2024-05-06T07:08:09.5-07:30",
      "status": "received"
    },
    {
      "id": "",
      "deviceName": "",
      "filename": "",
      "size": -1,
      "receivedAt": "0001-01-01T00:00:00Z",
      "status": "error"
    }
  ]
})";

TEST_F(StoreTest, HandWrittenFileIsReadLenientlyAndWrittenBackCanonically) {
  writeState(kHandWritten);
  auto st = open();
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(stateFile(), kHandWritten);  // opening alone writes nothing

  // Removing an unknown ID still succeeds and still saves, so it serves here as a rewrite that
  // changes no record.
  ASSERT_TRUE(st->RemoveDevice("no such device"));
  EXPECT_EQ(stateFile(), kCanonical);

  // The canonical form reads back to the same record.
  auto reopened = open();
  ASSERT_NE(reopened, nullptr);
  EXPECT_EQ(reopened->Devices(), st->Devices());
  EXPECT_EQ(reopened->Log(), st->Log());
  EXPECT_EQ(reopened->Settings(), st->Settings());
  // A second rewrite, now starting from the canonical text, has to reproduce it exactly, so
  // repeated saves cannot drift.
  ASSERT_TRUE(reopened->RemoveDevice("no such device"));
  EXPECT_EQ(stateFile(), kCanonical);
}

// A missing key and an explicit null both read as an empty list and are written as null. Missing
// settings are instead written as an object with empty fields.
TEST_F(StoreTest, AbsentListsAreWrittenAsNullUntilSomethingIsAdded) {
  writeState(R"({"receiverId": "r", "devices": null})");
  auto st = open();
  ASSERT_NE(st, nullptr);
  EXPECT_TRUE(st->Devices().empty());
  EXPECT_TRUE(st->Log().empty());

  ASSERT_TRUE(st->RemoveDevice("x"));
  EXPECT_EQ(stateFile(), R"({
  "receiverId": "r",
  "devices": null,
  "settings": {
    "destinationFolder": "",
    "confirmMode": "",
    "relayAddress": ""
  },
  "log": null
})");

  // Each list leaves null on its own: the append turns the log into an array while devices, still
  // untouched, stays null.
  ASSERT_TRUE(st->AppendLogEntry({.ID = "e", .Status = "received"}));
  EXPECT_NE(stateFile().find("\"devices\": null"), std::string::npos);
  EXPECT_EQ(stateFile().find("\"log\": null"), std::string::npos);
}

TEST_F(StoreTest, NewDeviceIsWrittenWithBase64SecretAndLocalTime) {
  // A POSIX TZ offset counts hours west of Greenwich, so the minus sign gives +02:00.
  env.set("TZ", "XYZ-2");  // two hours east of UTC, no zone database needed
  auto st = open();
  ASSERT_NE(st, nullptr);
  base::Bytes secret(32);
  for (std::size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<std::uint8_t>(i);

  auto added = st->AddDevice("Pixel", secret);
  ASSERT_TRUE(added) << added.error().message;

  auto file = wire::parseJson(stateFile());
  ASSERT_TRUE(file);
  const auto& device = file->at("devices").at(0);
  const std::string written(device.at("sharedSecret").as_string());
  EXPECT_EQ(written, kSecretBase64);
  EXPECT_EQ(written.size(), 44u);
  const std::string pairedAt(device.at("pairedAt").as_string());
  EXPECT_TRUE(pairedAt.ends_with("+02:00")) << pairedAt;
  EXPECT_EQ(pairedAt, base::formatRfc3339(added->PairedAt));
}

// Entries without a saved file's name read without one and are written back
// as they were; entries with one keep it.
TEST_F(StoreTest, SavedNamesAreKeptAndEntriesWithoutOneStillRead) {
  // Left without its closing brace: the text joined on below starts with } and ends the entry.
  const std::string entryStart = R"({"id": "old", "deviceName": "Ann", "filename": "a.jpg",
     "size": 3, "receivedAt": "2024-05-06T07:08:09Z", "status": "received")";
  writeState(R"({"receiverId": "r", "devices": null, "settings": {}, "log": [
    )" + entryStart +
             R"(},
    {"id": "new", "deviceName": "Ann", "filename": "b.png", "size": 4,
     "receivedAt": "2024-05-06T07:08:10Z", "status": "received", "deviceId": "d",
     "nonce": "n", "SAVEDNAME": "Ann_20240506_070810_0a1b2c3d.png"}
  ]})");
  auto st = open();
  ASSERT_NE(st, nullptr);
  // The newest entry comes first, so log[0] is the file's second entry, whose key SAVEDNAME is
  // matched despite its case.
  auto log = st->Log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].SavedName, "Ann_20240506_070810_0a1b2c3d.png");
  EXPECT_EQ(log[1].SavedName, "");

  // Named afterwards (a picture finished at start-up): only that entry changes.
  ASSERT_TRUE(st->SetSavedName("old", "Ann_20240506_070809_00000000.jpg"));
  ASSERT_TRUE(st->SetSavedName("unknown", "x.jpg"));
  const std::string file = stateFile();
  // savedName is the last key of an entry, and empty optional fields are left out. It therefore
  // follows status directly in the old entry, which has no deviceId or nonce, and follows nonce in
  // the new one.
  EXPECT_NE(file.find(R"("status": "received",
      "savedName": "Ann_20240506_070809_00000000.jpg")"),
            std::string::npos)
      << file;
  EXPECT_NE(file.find(R"("nonce": "n",
      "savedName": "Ann_20240506_070810_0a1b2c3d.png")"),
            std::string::npos)
      << file;
  auto reopened = open();
  ASSERT_NE(reopened, nullptr);
  EXPECT_EQ(reopened->Log(), st->Log());
  EXPECT_EQ(reopened->Log()[1].SavedName, "Ann_20240506_070809_00000000.jpg");
}

TEST(RecordJson, CompactFormsForThePageBridge) {
  // 1715000000 is 12:53:20 UTC on 2024-05-06; the offset of 7200 seconds moves the written clock
  // to 14:53:20 and adds +02:00 without changing the instant.
  const store::Device device{.ID = "d",
                             .Name = "n",
                             .SharedSecret = {0xff},
                             .PairedAt = {.unixSeconds = 1715000000, .offsetSeconds = 7200}};
  // Fractions get only the digits they need: none for 0, two for 120000000 ns, and all nine for 1
  // ns, where the leading zeros matter.
  const struct {
    std::int32_t nanos;
    std::string pairedAt;
  } times[] = {
      {0, "2024-05-06T14:53:20+02:00"},
      {120'000'000, "2024-05-06T14:53:20.12+02:00"},
      {1, "2024-05-06T14:53:20.000000001+02:00"},
      {999'999'999, "2024-05-06T14:53:20.999999999+02:00"},
  };
  for (const auto& t : times) {
    store::Device d = device;
    d.PairedAt.nanos = t.nanos;
    wire::JsonWriter out;
    store::writeJson(out, d);
    EXPECT_EQ(out.text(),
              R"({"id":"d","name":"n","sharedSecret":"/w==","pairedAt":")" + t.pairedAt + "\"}");
  }

  const store::Settings settings{"/p", "manual", "wss://r/ws"};
  wire::JsonWriter settingsOut;
  store::writeJson(settingsOut, settings);
  EXPECT_EQ(settingsOut.text(),
            R"({"destinationFolder":"/p","confirmMode":"manual","relayAddress":"wss://r/ws"})");

  const store::LogEntry entry{.ID = "e",
                              .DeviceName = "Ann",
                              .Filename = "a.jpg",
                              .Size = 42,
                              .ReceivedAt = {.unixSeconds = 1715000000},
                              .Status = "received"};
  wire::JsonWriter entryOut;
  store::writeJson(entryOut, entry);
  EXPECT_EQ(entryOut.text(), R"({"id":"e","deviceName":"Ann","filename":"a.jpg","size":42,)"
                             R"("receivedAt":"2024-05-06T12:53:20Z","status":"received"})");

  store::LogEntry saved = entry;
  saved.SavedName = "Ann_20240506_145320_0a1b2c3d.png";
  wire::JsonWriter savedOut;
  store::writeJson(savedOut, saved);
  EXPECT_TRUE(savedOut.text().ends_with(
      R"("status":"received","savedName":"Ann_20240506_145320_0a1b2c3d.png"})"))
      << savedOut.text();
  // Read into a fresh record, so a field the reader skipped would stay at its default and fail the
  // comparison.
  store::LogEntry savedBack;
  ASSERT_TRUE(store::readJson(*wire::parseJson(savedOut.text()), "", savedBack));
  EXPECT_EQ(savedBack, saved);

  // And back again.
  store::Settings settingsBack;
  ASSERT_TRUE(store::readJson(*wire::parseJson(settingsOut.text()), "", settingsBack));
  EXPECT_EQ(settingsBack, settings);
  store::LogEntry entryBack;
  ASSERT_TRUE(store::readJson(*wire::parseJson(entryOut.text()), "", entryBack));
  EXPECT_EQ(entryBack, entry);
  store::Device deviceBack;
  wire::JsonWriter deviceOut;
  store::writeJson(deviceOut, device);
  ASSERT_TRUE(store::readJson(*wire::parseJson(deviceOut.text()), "", deviceBack));
  EXPECT_EQ(deviceBack, device);
}

}  // namespace
