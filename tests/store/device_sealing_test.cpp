// The sealing a device agreed to at pairing: kept with the device, written
// only when there is one, so that state files without it open and are
// written back in the same form.
#include <gtest/gtest.h>

#include "tests/store/store_fixture.hpp"

namespace {

using storetest::StoreTest;

const std::string kOldDevices = R"({
  "receiverId": "r",
  "devices": [
    {
      "id": "old",
      "name": "Old phone",
      "sharedSecret": "AQID",
      "pairedAt": "2024-05-06T07:08:09+02:00"
    }
  ],
  "settings": {
    "destinationFolder": "/pics",
    "confirmMode": "auto",
    "relayAddress": "wss://example.test/ws"
  },
  "log": []
})";

TEST_F(StoreTest, AStateFileWithoutSealingsOpensAndKeepsItsForm) {
  writeState(kOldDevices);
  auto st = open();
  ASSERT_NE(st, nullptr);
  const auto devices = st->Devices();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].Sealing, "");
  // Any write gives back the same text: no empty "sealing" appears.
  ASSERT_TRUE(st->RemoveDevice("unknown"));
  EXPECT_EQ(stateFile(), kOldDevices);
}

TEST_F(StoreTest, ADevicesSealingRoundTripsThroughTheStateFile) {
  struct Case {
    std::string sealing;
    bool written;
  };
  const Case cases[] = {
      {"glimmerdock-photo-v2", true},
      {"", false},
      {"some later sealing", true},  // kept as given; the app decides what it means
  };
  writeState(kOldDevices);
  {
    auto st = open();
    ASSERT_NE(st, nullptr);
    for (const Case& c : cases) {
      auto added = st->AddDevice("Phone " + c.sealing, base::Bytes(32, 9), c.sealing);
      ASSERT_TRUE(added) << added.error().message;
      EXPECT_EQ(added->Sealing, c.sealing);
    }
  }
  auto file = wire::parseJson(stateFile());
  ASSERT_TRUE(file);
  const auto& written = file->at("devices").as_array();
  ASSERT_EQ(written.size(), 4u);
  EXPECT_EQ(written[0].as_object().if_contains("sealing"), nullptr);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto* sealing = written[i + 1].as_object().if_contains("sealing");
    ASSERT_EQ(sealing != nullptr, cases[i].written) << cases[i].sealing;
    if (sealing) {
      EXPECT_EQ(sealing->as_string(), cases[i].sealing);
    }
  }

  auto reopened = open();
  ASSERT_NE(reopened, nullptr);
  const auto devices = reopened->Devices();
  ASSERT_EQ(devices.size(), 4u);
  EXPECT_EQ(devices[0].Sealing, "");
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(devices[i + 1].Sealing, cases[i].sealing);
    EXPECT_EQ(devices[i + 1].SharedSecret, base::Bytes(32, 9));
  }
}

TEST_F(StoreTest, ASealingOfAnotherTypeFailsTheOpen) {
  writeState(R"({"receiverId":"r","devices":[{"id":"d","sealing":2}]})");
  EXPECT_FALSE(store::Open(folder()));
}

}  // namespace
