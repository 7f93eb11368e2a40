/*
 * Runs the app in manual confirm mode against a simulated phone and checks what happens to photos
 * that wait for a decision. Each test with photos starts the phone in the background, because the
 * test itself must answer while the phone is still waiting. The photo's ID from its
 * "photo:pending" event is the key for the accept or reject call. The outcome is then compared in
 * up to four places: the phone's ack lines, the destination folder, the transfer log and the
 * pending list.
 */
#include "tests/headless/headless_fixture.hpp"

namespace headlesstest {
namespace {

namespace fs = std::filesystem;

class Review : public Headless {
 protected:
  Review() : Headless({Start::Stage::kPaired, "manual"}) {}
};

TEST_F(Review, ManualModeHoldsPhotosUntilTheUserDecides) {
  // Both photos have to be pending before either is decided, so the window is as large as the
  // count.
  auto phone = phoneSendInBackground(
      phone_, {"--generate", "4000", "--count", "2", "--window", "2", "--timeout", "20"});
  auto first = waitEvent("photo:pending");
  auto second = waitEvent("photo:pending");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->payload.at("deviceName").as_string(), "Test Phone");
  EXPECT_EQ(first->payload.at("originalSize").as_int64(), 4000);
  EXPECT_EQ(first->payload.as_object().size(), 6u);
  EXPECT_EQ(first->payload.at("deviceId"), callOk("ListDevices").as_array().at(0).at("id"));
  // Holding a photo leaves no trace outside the pending list: no picture in the folder and no log
  // entry until the user decides.
  EXPECT_TRUE(picturesIn(destination_).empty());
  EXPECT_EQ(callOk("ListPendingPhotos").as_array().size(), 2u);
  EXPECT_EQ(boost::json::serialize(callOk("ListTransferLog")), "[]");

  const std::string acceptID(first->payload.at("id").as_string());
  const std::string rejectID(second->payload.at("id").as_string());
  EXPECT_EQ(callOk("AcceptPendingPhoto", R"([")" + acceptID + R"("])"),
            boost::json::value(nullptr));
  // A decision uses up the ID, so accepting the same photo twice is an error and cannot store it
  // again.
  auto again = call("AcceptPendingPhoto", R"([")" + acceptID + R"("])");
  ASSERT_TRUE(again.error);
  EXPECT_EQ(*again.error, "glimmerdock: no pending photo with id \"" + acceptID + "\"");
  EXPECT_EQ(callOk("RejectPendingPhoto", R"([")" + rejectID + R"("])"),
            boost::json::value(nullptr));

  EXPECT_EQ(phone->wait(), 0) << phone->stderrText();
  std::vector<std::string> acks;
  while (auto line = phone->readLine(100ms)) acks.push_back(*line);
  // The acks may arrive in either order. Sorting puts "ack received" before "ack rejected", since
  // 'c' comes before 'j', which fixes the indexes used below.
  std::sort(acks.begin(), acks.end());
  ASSERT_EQ(acks.size(), 2u);
  EXPECT_TRUE(acks[0].starts_with("ack received ")) << acks[0];
  EXPECT_TRUE(acks[1].starts_with("ack rejected ")) << acks[1];

  EXPECT_EQ(picturesIn(destination_).size(), 1u);
  const auto log = callOk("ListTransferLog").as_array();
  ASSERT_EQ(log.size(), 2u);
  // The log lists the newest entry first: the rejection was made last and stands at index 0.
  EXPECT_EQ(log[0].at("status").as_string(), "rejected");
  EXPECT_EQ(log[1].at("status").as_string(), "received");
  EXPECT_EQ(boost::json::serialize(callOk("ListPendingPhotos")), "[]");
}

// The phone learns at once that its photos wait for the user ("photo_held"
// with each photo's nonce, which the simulated phone prints as "held NAME"),
// and gets the decision later as usual.
TEST_F(Review, ThePhoneHearsAtOnceThatItsPhotosAreHeld) {
  auto phone = phoneSendInBackground(phone_, {"--generate", "500", "--count", "2", "--window",
                                              "2", "--show-held", "--timeout", "20"});
  auto first = waitEvent("photo:pending");
  auto second = waitEvent("photo:pending");
  ASSERT_TRUE(first && second);
  std::vector<std::string> held;
  // Reads both "held" lines before any decision is made. This also empties the phone's output, so
  // the next line it prints must be the answer to a decision.
  for (int i = 0; i < 2; ++i) {
    auto line = phone->readLine(20s);
    ASSERT_TRUE(line) << phone->stderrText() << appLog();
    held.push_back(*line);
  }
  std::sort(held.begin(), held.end());
  EXPECT_EQ(held, (std::vector<std::string>{"held IMG_0001.jpg", "held IMG_0002.jpg"}));
  EXPECT_EQ(callOk("ListPendingPhotos").as_array().size(), 2u);

  // Each decision's answer, for the photo it was made on.
  const auto decide = [&](const char* method, const Event& event) -> std::string {
    // Pairs a decision with its answer by order alone: one call, then the next line printed. It
    // works only while decisions are made one at a time. A timeout becomes "no answer", so the
    // comparison fails with a readable text.
    callOk(method, R"([")" + std::string(event.payload.at("id").as_string()) + R"("])");
    return phone->readLine(20s).value_or("no answer");
  };
  EXPECT_EQ(decide("AcceptPendingPhoto", *first),
            "ack received " + std::string(first->payload.at("filename").as_string()));
  EXPECT_EQ(decide("RejectPendingPhoto", *second),
            "ack rejected " + std::string(second->payload.at("filename").as_string()));
  EXPECT_EQ(phone->wait(), 0) << phone->stderrText();
}

TEST_F(Review, AnIdThatIsNotHeldIsRefused) {
  auto reply = call("RejectPendingPhoto", R"(["nope\"\\"])");
  ASSERT_TRUE(reply.error);
  EXPECT_EQ(*reply.error, R"(glimmerdock: no pending photo with id "nope\"\\")");
  EXPECT_EQ(boost::json::serialize(callOk("ListTransferLog")), "[]");
}

TEST_F(Review, AcceptingIntoAFolderThatCannotBeWrittenFailsWithTheFileSystemError) {
  auto phone = phoneSendInBackground(phone_, {"--generate", "300", "--timeout", "20"});
  auto held = waitEvent("photo:pending");
  ASSERT_TRUE(held);
  // The folder is replaced by a plain file only once the photo is held, so the failure falls on
  // the accept. A file in its place makes mkdir fail even for root, which removed write permission
  // would not.
  fs::remove_all(destination_);
  testsupport::writeFile(destination_, "not a folder");
  auto reply = call("AcceptPendingPhoto",
                    R"([")" + std::string(held->payload.at("id").as_string()) + R"("])");
  ASSERT_TRUE(reply.error);
  EXPECT_EQ(*reply.error, "mkdir " + destination_.string() + ": Not a directory");
  // An error ack is still an answer, so the phone ends with status 0.
  EXPECT_EQ(phone->wait(), 0);
  EXPECT_EQ(phone->readLine(1s), "ack error IMG_0001.jpg");
  const auto log = callOk("ListTransferLog").as_array();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].at("status").as_string(), "error");
  // A failed accept is logged with the photo's full size and also takes the photo off the pending
  // list, so it cannot be accepted again.
  EXPECT_EQ(log[0].at("size").as_int64(), 300);
  EXPECT_EQ(boost::json::serialize(callOk("ListPendingPhotos")), "[]");
}

}  // namespace
}  // namespace headlesstest
