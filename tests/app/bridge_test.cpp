// The bridge between the page and the back end: how request texts are read,
// how replies and events are framed, and how calls run on the bridge's pool.

#include "app/bridge.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "app/bridge_messages.hpp"
#include "internal/wire/json_reader.hpp"

namespace {

using namespace std::chrono_literals;

// Accepted and refused texts share one table. The ID is compared as text, in the form it takes
// after parsing: -4.5 comes back as -4.5E0. Left-out and null args both become an empty array,
// while an object is refused. 2.5e9993 is written as a number but is beyond the range of a double,
// so it is refused like an ID that is not numeric.
TEST(BridgeMessages, RequestsAreReadOrRefusedWithWhatIsMissing) {
  const struct {
    std::string text;
    std::string read;  // "ID METHOD ARGS", or the error text
  } cases[] = {
      {R"({"id":1,"method":"GetSettings","args":[]})", "1 GetSettings []"},
      {R"( {"args":["a",{"b":null}],"method":"RemoveDevice","id":42} )",
       R"(42 RemoveDevice ["a",{"b":null}])"},
      {R"({"id":2,"method":"CancelPairing"})", "2 CancelPairing []"},
      {R"({"id":3,"method":"CancelPairing","args":null})", "3 CancelPairing []"},
      {R"({"id":-4.5,"method":"x","args":[],"extra":true})", "-4.5E0 x []"},
      {"not json", "json: syntax error at offset 0"},
      {"[1,2]", "glimmerdock: a request must be a JSON object"},
      {R"({"method":"GetSettings"})", R"(glimmerdock: a request needs a numeric "id")"},
      {R"({"id":"7","method":"GetSettings"})", R"(glimmerdock: a request needs a numeric "id")"},
      {R"({"id":2.5e9993,"method":"GetSettings"})",
       R"(glimmerdock: a request needs a numeric "id")"},
      {R"({"id":3})", R"(glimmerdock: a request needs a "method" text)"},
      {R"({"id":3,"method":["GetSettings"]})", R"(glimmerdock: a request needs a "method" text)"},
      {R"({"id":3,"method":"GetSettings","args":{}})", R"(glimmerdock: "args" must be an array)"},
  };
  for (const auto& c : cases) {
    auto request = app::readBridgeRequest(c.text);
    const std::string read =
        request ? request->ID + " " + request->Method + " " + boost::json::serialize(request->Args)
                : request.error().message;
    EXPECT_EQ(read, c.read) << c.text;
  }
}

// A result is already JSON and goes in unchanged, while an error is plain text and gets quoted. A
// refusal has the ID null, as no request was read that could give one. An event's payload is an
// array even when it is empty.
TEST(BridgeMessages, RepliesAndEventsAreFramedAsTheBridgeScriptReadsThem) {
  const struct {
    std::string framed, want;
  } cases[] = {
      {app::bridgeReply("7", std::string("{\"a\":1}")), R"({"id":7,"result":{"a":1}})"},
      {app::bridgeReply("8", std::string("null")), R"({"id":8,"result":null})"},
      {app::bridgeReply("9", base::fail("glimmerdock: no pending photo with id \"x\"")),
       R"({"id":9,"error":"glimmerdock: no pending photo with id \"x\""})"},
      {app::bridgeRefusal(base::Error{"json: syntax error at offset 1"}),
       R"({"id":null,"error":"json: syntax error at offset 1"})"},
      {app::bridgeEvent("relay:status", "true"), R"({"event":"relay:status","payload":[true]})"},
      {app::bridgeEvent("pairing:peer_joined", std::nullopt),
       R"({"event":"pairing:peer_joined","payload":[]})"},
      // Safe inside the script the window evaluates.
      {app::bridgeEvent("</script>\n", std::nullopt),
       R"({"event":"\u003c/script\u003e\n","payload":[]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.framed, c.want);
}

// Replies as they come, from any thread.
struct Replies {
  std::mutex mu;  // guards lines
  std::condition_variable changed;
  std::vector<std::string> lines;

  // The function keeps a pointer to this object, so the Replies must outlive every call that was
  // given it.
  std::function<void(std::string)> sink() {
    return [this](std::string line) {
      {
        // The lock ends before the notify, so that a woken waiter does not run into a mutex still
        // held.
        std::lock_guard lock(mu);
        lines.push_back(std::move(line));
      }
      changed.notify_all();
    };
  }
  // The replies once there are `n` of them; fewer only when they never come.
  std::vector<std::string> waitFor(std::size_t n) {
    std::unique_lock lock(mu);
    // The condition is checked before the first wait, so replies that came earlier count too. The
    // limit turns a reply that never comes into a failed comparison instead of a hang.
    changed.wait_for(lock, 60s, [&] { return lines.size() >= n; });
    return lines;
  }
};

// A host's folder dialog whose answers the test gives.
struct Dialogs {
  std::mutex mu;  // guards open
  std::condition_variable changed;
  std::deque<std::function<void(base::Result<std::string>)>> open;

  // Only stores the callback and returns, so the thread that asked is free again while the dialog
  // counts as open.
  void ask(std::function<void(base::Result<std::string>)> done) {
    {
      std::lock_guard lock(mu);
      open.push_back(std::move(done));
    }
    changed.notify_all();
  }
  // The dialogs once `n` are open; fewer only when they never come.
  std::size_t waitOpen(std::size_t n) {
    std::unique_lock lock(mu);
    changed.wait_for(lock, 60s, [&] { return open.size() >= n; });
    return open.size();
  }
  // Answers the dialog opened last and removes it. At least one must be open, which the test makes
  // sure of with waitOpen.
  void answerLast(base::Result<std::string> answer) {
    std::function<void(base::Result<std::string>)> done;
    {
      std::lock_guard lock(mu);
      done = std::move(open.back());
      open.pop_back();
    }
    // Called without the lock, so that whatever the answer sets off could open another dialog
    // without a deadlock.
    done(std::move(answer));
  }
};

TEST(BridgeCalls, FolderDialogsWaitWithoutHoldingThePoolAndAnswerInAnyOrder) {
  Dialogs dialogs;
  app::Host host;
  host.chooseFolder = [&dialogs](std::function<void(base::Result<std::string>)> done) {
    dialogs.ask(std::move(done));
  };
  app::App application(std::move(host));
  Replies replies;
  {
    // Lives in an inner block, so it is gone before the application, the replies and the dialogs
    // that its calls use.
    app::BridgeCalls calls([&application](std::string_view method, const boost::json::array& args,
                                          app::BridgeDone done) {
      app::callBridge(application, method, args, std::move(done));
    });
    // More dialogs open than the pool has threads; calls still get through.
    for (int id = 1; id <= 3; ++id) {
      calls.handle(R"({"id":)" + std::to_string(id) + R"(,"method":"ChooseDestinationFolder"})",
                   replies.sink());
    }
    // Reaching three shows that no open dialog keeps a thread of the pool, which has fewer than
    // three.
    ASSERT_EQ(dialogs.waitOpen(3), 3u);
    // Asked while all three dialogs are still open, so its reply has to be the first to come.
    calls.handle(R"({"id":4,"method":"GetConnectionStatus","args":[]})", replies.sink());
    EXPECT_EQ(replies.waitFor(1), std::vector<std::string>{R"({"id":4,"result":false})"});

    // Each answer goes to the newest dialog left. Which request opened that one is not fixed,
    // because the calls run side by side.
    dialogs.answerLast(std::string("/home/anna/Pictures"));
    dialogs.answerLast(std::string());  // cancelled
    dialogs.answerLast(base::fail("shell: the window is not open"));
    calls.waitIdle();
  }
  // Each reply as its dialog was answered, whichever request had opened it.
  const auto lines = replies.waitFor(4);
  ASSERT_EQ(lines.size(), 4u);
  std::vector<std::int64_t> ids;
  std::vector<std::string> outcomes;
  // Starts at 1 to skip the reply to request 4, which was checked above.
  for (std::size_t i = 1; i < lines.size(); ++i) {
    auto reply = wire::parseJson(lines[i]);
    ASSERT_TRUE(reply) << lines[i];
    auto& object = reply->as_object();
    ids.push_back(object.at("id").as_int64());
    // The ID is noted first and then removed, so that the outcomes can be compared without knowing
    // which request got which.
    object.erase("id");
    outcomes.push_back(boost::json::serialize(object));
  }
  // Only the IDs are sorted; the outcomes stay as they came, since their order is part of the
  // check.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_EQ(outcomes,
            (std::vector<std::string>{R"({"result":"/home/anna/Pictures"})", R"({"result":""})",
                                      R"({"error":"shell: the window is not open"})"}));
}

TEST(BridgeCalls, TwoCallsRunAtOnceAndTextsThatAreNoRequestsAreRefusedAtOnce) {
  // Each "Meet" call waits until the other has started: they finish only
  // when both run at the same time.
  std::mutex mu;
  std::condition_variable arrived;
  int started = 0;
  app::BridgeCall meet = [&](std::string_view method, const boost::json::array&,
                             app::BridgeDone done) {
    // Does not touch the count, so only "Meet" calls can complete the pair.
    if (method != "Meet") return done(base::fail("unknown"));
    std::unique_lock lock(mu);
    ++started;
    arrived.notify_all();
    // The wait releases the mutex, which lets the second call in; that one finds the count at 2
    // and does not wait. Were the calls run one after the other, the first would give up after 60
    // seconds and answer false.
    const bool met = arrived.wait_for(lock, 60s, [&] { return started == 2; });
    // Released before the reply goes out, so that the reply sink never runs under this mutex.
    lock.unlock();
    done(std::string(met ? "true" : "false"));
  };
  Replies replies;
  // Declared after everything its calls refer to, and so destroyed before it.
  app::BridgeCalls calls(meet);
  calls.handle(R"({"id":1,"method":"Meet"})", replies.sink());
  calls.handle(R"({"id":2,"method":"Meet"})", replies.sink());
  // The text has an ID but no method, and the refusal still carries the ID null.
  calls.handle("{\"id\":3}", replies.sink());
  calls.waitIdle();
  auto lines = replies.waitFor(3);
  // The replies may come in any order. Sorted as text, the digits of 1 and 2 come before the n of
  // null.
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{
                       R"({"id":1,"result":true})", R"({"id":2,"result":true})",
                       R"({"id":null,"error":"glimmerdock: a request needs a \"method\" text"})"}));
}

}  // namespace
