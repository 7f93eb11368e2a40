// Every answer to an upgrade request, the WebSocket library's own refusals
// included, carries the same security headers as the app's pages.

#include <gtest/gtest.h>

#include <string>

#include "tests/relay/relay_process.hpp"
#include "tests/relay/test_client.hpp"

namespace relaytest {
namespace {

// The value of header `name` in an answer's head, or nothing.
std::optional<std::string> headerOf(const std::string& answer, const std::string& name) {
  // An answer without a blank line is kept whole, since find then gives npos. The cut keeps text
  // in a body from passing for a header.
  const std::string head = answer.substr(0, answer.find("\r\n\r\n"));
  // The leading line break ties the name to the start of a line, so "Type" is not found inside
  // "Content-Type". Upper and lower case must match.
  const std::string wanted = "\r\n" + name + ": ";
  const std::size_t at = head.find(wanted);
  if (at == std::string::npos) return std::nullopt;
  const std::size_t start = at + wanted.size();
  // The last header has no line break left after it: find gives npos, the length stays huge, and
  // substr stops at the end of the head.
  return head.substr(start, head.find("\r\n", start) - start);
}

// The head of an upgrade request to /ws with `headers`.
std::string upgradeRequest(const std::string& headers, const std::string& method = "GET") {
  // Each line in `headers` must bring its own line break; the one added here makes the blank line
  // that ends the head.
  return method + " /ws HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "\r\n";
}

TEST(RelayHandshakeAnswers, CarryTheSecurityHeadersOfThePagesEvenWhenRefused) {
  RelayProcess relay;
  const std::string page = httpGet(relay.port(), "/healthz");
  const char* const kSecurityHeaders[] = {"Content-Security-Policy", "X-Content-Type-Options",
                                          "Referrer-Policy"};
  // Without this, a header missing from both page and answer would compare equal below, nothing
  // against nothing.
  for (const char* name : kSecurityHeaders) ASSERT_TRUE(headerOf(page, name)) << name;

  const std::string upgrade = "Upgrade: websocket\r\nConnection: Upgrade\r\n";
  const std::string key = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  const std::string version = "Sec-WebSocket-Version: 13\r\n";
  struct Case {
    std::string name;
    std::string request;
    std::string status;
  };
  // Each refused case differs from the working request, the last one, in a single part, so its
  // status can be laid to that part.
  const Case cases[] = {
      {"no Sec-WebSocket-Key", upgradeRequest(upgrade + version), "HTTP/1.1 400"},
      {"a key too long",
       upgradeRequest(upgrade + version + "Sec-WebSocket-Key: " + std::string(64, 'k') + "\r\n"),
       "HTTP/1.1 400"},
      {"no Sec-WebSocket-Version", upgradeRequest(upgrade + key), "HTTP/1.1 400"},
      {"an old protocol version", upgradeRequest(upgrade + key + "Sec-WebSocket-Version: 8\r\n"),
       "HTTP/1.1 426"},
      {"an upgrade to another protocol",
       upgradeRequest("Upgrade: h2c\r\nConnection: Upgrade\r\n" + key + version), "HTTP/1.1 404"},
      {"an upgrade by POST", upgradeRequest(upgrade + key + version, "POST"), "HTTP/1.1 405"},
      {"an upgrade that works", upgradeRequest(upgrade + key + version), "HTTP/1.1 101"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string answer = rawExchange(relay.port(), c.request);
    EXPECT_TRUE(answer.starts_with(c.status)) << answer;
    for (const char* name : kSecurityHeaders) {
      EXPECT_EQ(headerOf(answer, name), headerOf(page, name)) << name << "\n" << answer;
    }
    // A 101 switches protocols and has no body whose type could be checked.
    if (!c.status.ends_with("101")) {
      EXPECT_EQ(headerOf(answer, "Content-Type"), "text/plain; charset=utf-8") << answer;
    }
  }
  EXPECT_EQ(relay.stop(), 0);
}

}  // namespace
}  // namespace relaytest
