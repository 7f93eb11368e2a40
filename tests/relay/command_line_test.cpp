/*
 * Starts relay processes with different options and checks what the command line promises: the URL
 * of a serving relay, and the exit status and messages of one that does not serve. A relay that
 * should serve is kept running, reached by a WebSocket client at the URL it reported and then
 * stopped, which must give status 0. One that should refuse or only print help is run to its end
 * and its output examined.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "tests/relay/relay_process.hpp"
#include "tests/relay/test_client.hpp"

namespace relaytest {
namespace {

TEST(RelayCommandLine, FirstLineIsTheUrlOfAFreePort) {
  for (const auto& args :
       {std::vector<std::string>{}, std::vector<std::string>{"--listen", "127.0.0.1:0"},
        std::vector<std::string>{"--listen=localhost:0"}}) {
    RelayProcess relay(args);
    // Among these lists only "--listen=localhost:0" has exactly one argument; the others have none
    // or two and give 127.0.0.1.
    const std::string host = args.size() == 1 ? "localhost" : "127\\.0\\.0\\.1";
    // A port that begins with 1 to 9 is one the system chose, not the 0 that was asked for.
    EXPECT_TRUE(std::regex_match(relay.url(), std::regex("ws://" + host + ":[1-9][0-9]*/ws")))
        << relay.url();
    TestClient client(relay.url());
    client.sync();
    EXPECT_EQ(relay.stop(), 0);
  }
}

TEST(RelayCommandLine, ListensOnIpv6) {
  // Linux has this file only when the kernel runs with IPv6; without it [::1] could not be bound.
  if (!std::ifstream("/proc/net/if_inet6").good()) GTEST_SKIP() << "no IPv6 here";
  RelayProcess relay({"--listen", "[::1]:0"});
  EXPECT_TRUE(std::regex_match(relay.url(), std::regex(R"(ws://\[::1\]:[1-9][0-9]*/ws)")))
      << relay.url();
  TestClient client(relay.url());
  client.sync();
  EXPECT_EQ(relay.stop(), 0);
}

TEST(RelayCommandLine, RefusesWhatItCannotServe) {
  // Holds a port for the whole test, so that a case below can ask for one in use.
  RelayProcess busy;
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  // Status 2 stands for a command line that makes no sense, status 1 for one that was understood
  // but failed when carried out. Port 65536 is one above the highest, and names under .invalid are
  // reserved never to resolve.
  const Case cases[] = {
      {{"--listen", "nowhere"}, 2, "glimmerdock-relay: --listen wants HOST:PORT, got \"nowhere\""},
      {{"--listen", "127.0.0.1:65536"}, 2, "--listen wants HOST:PORT"},
      {{"--listen", ":80"}, 2, "--listen wants HOST:PORT"},
      {{"--listen"}, 2, "glimmerdock-relay: --listen needs a value"},
      {{"--cert", "relay.pem"}, 2, "glimmerdock-relay: --cert and --key go together"},
      {{"--max-message-bytes", "0"}, 2, "--max-message-bytes wants a positive number of bytes"},
      {{"--max-backlog-bytes", "lots"}, 2, "--max-backlog-bytes wants a positive number"},
      {{"--verbose"}, 2, "glimmerdock-relay: unknown option \"--verbose\""},
      {{"--cert", "/nonexistent/relay.pem", "--key", "/nonexistent/key.pem"},
       1,
       "glimmerdock-relay: certificate /nonexistent/relay.pem: "},
      {{"--listen", "127.0.0.1:" + std::to_string(busy.port())},
       1,
       "glimmerdock-relay: listen 127.0.0.1 port " + std::to_string(busy.port()) +
           ": Address already in use"},
      {{"--listen", "no-such-host.invalid:0"},
       1,
       "glimmerdock-relay: resolve no-such-host.invalid"},
  };
  for (const auto& c : cases) {
    const ExitResult result = runRelayToExit(c.args);
    EXPECT_EQ(result.status, c.status) << result.err;
    // Searched for anywhere in the output, as some cases give only the middle of the line.
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    EXPECT_EQ(result.out, "") << "no URL line for a relay that does not serve";
  }
  // The relay whose port was asked for a second time still ends cleanly.
  EXPECT_EQ(busy.stop(), 0);
}

TEST(RelayCommandLine, HelpPrintsTheUsage) {
  const ExitResult result = runRelayToExit({"--help"});
  EXPECT_EQ(result.status, 0);
  EXPECT_TRUE(result.out.starts_with("usage: glimmerdock-relay")) << result.out;
}

}  // namespace
}  // namespace relaytest
