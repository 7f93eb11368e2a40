#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/relay/relay_process.hpp"
#include "tests/relay/test_client.hpp"

namespace relaytest {

// A fresh relay per test; at the end it must stop cleanly on SIGTERM, which
// under the sanitizers also means it had no memory error and no leak.
class RelayFixture : public ::testing::Test {
 protected:
  virtual std::vector<std::string> relayArgs() const { return {}; }

  void SetUp() override { relay_.emplace(relayArgs()); }
  void TearDown() override { EXPECT_EQ(relay_->stop(), 0) << "the relay did not exit cleanly"; }

  std::unique_ptr<TestClient> connect() { return std::make_unique<TestClient>(relay_->url()); }

  // A connection that has sent `registration` and knows the relay took it.
  std::unique_ptr<TestClient> connectAs(const std::string& registration) {
    auto client = connect();
    client->sendText(registration);
    client->sync();
    return client;
  }
  std::unique_ptr<TestClient> receiver(const std::string& id) {
    return connectAs(R"({"type":"register_receiver","receiverId":")" + id + R"("})");
  }
  std::unique_ptr<TestClient> sender(const std::string& id) {
    return connectAs(R"({"type":"register_sender","receiverId":")" + id + R"("})");
  }
  std::unique_ptr<TestClient> pairingDesktop(const std::string& room) {
    return connectAs(R"({"type":"register_pairing","room":")" + room + R"("})");
  }
  std::unique_ptr<TestClient> pairingPhone(const std::string& room) {
    return connectAs(R"({"type":"join_pairing","room":")" + room + R"("})");
  }

  std::optional<RelayProcess> relay_;
};

inline const std::string kPeerJoined = R"({"type":"peer_joined"})";
inline const std::string kPeerLeft = R"({"type":"peer_left"})";

}  // namespace relaytest
