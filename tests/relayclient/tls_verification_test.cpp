/*
 * Checks which server certificates Dial accepts for wss addresses, using certificates issued
 * during the run and a TLS loopback server. The suite setup points OpenSSL's default trust at the
 * test authority before any connection is dialled. A certificate must both chain to that authority
 * and name the dialled host; the refusal tests break one of these conditions at a time. The
 * accepted cases go on to exchange a message or a close frame over the encrypted connection.
 */
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <cstdlib>
#include <memory>

#include "internal/relayclient/conn.hpp"
#include "tests/relayclient/loopback_server.hpp"

namespace {

using namespace relaytest;
using relayclient::Context;
using relayclient::Dial;
using testsupport::TestCertificates;

// A certificate authority made for this run is the only trusted root.
class TlsVerification : public ::testing::Test {
 protected:
  // The authority comes first because its file path goes into the environment. OpenSSL takes its
  // default trust locations from these two variables, and the directory that does not exist keeps
  // the system's own roots out.
  static void SetUpTestSuite() {
    certificates = std::make_unique<TestCertificates>();
    ::setenv("SSL_CERT_FILE", certificates->caFile().c_str(), 1);
    ::setenv("SSL_CERT_DIR", "/nonexistent", 1);
  }
  static void TearDownTestSuite() { certificates.reset(); }

  // A wss server presenting `certificate` that echoes every message and
  // records the server name the client asked for.
  static std::unique_ptr<LoopbackServer> echoServer(const TestCertificates::Server& certificate,
                                                    std::string* serverName = nullptr) {
    // Shared with the handler, which uses the TLS context after this function has returned. The
    // string behind `serverName` belongs to the caller and must outlive the server.
    auto tls = std::make_shared<ssl::context>(serverTls(certificate));
    return std::make_unique<LoopbackServer>([tls, serverName](tcp::socket& socket) {
      TlsServerWebSocket ws(socket, *tls);
      ws.next_layer().handshake(ssl::stream_base::server);
      const char* name =
          SSL_get_servername(ws.next_layer().native_handle(), TLSEXT_NAMETYPE_host_name);
      // The name is null when the client sent none, which is recorded as an empty string. This
      // happens before accept() answers the upgrade, so the value is settled once a message has
      // been echoed.
      if (serverName != nullptr) *serverName = name != nullptr ? name : "";
      ws.accept();
      for (;;) {
        // A fresh buffer for each message, because read appends and would otherwise echo earlier
        // messages again.
        beast::flat_buffer buffer;
        ws.read(buffer);
        ws.text(ws.got_text());
        ws.write(buffer.data());
      }
    });
  }

  static inline std::unique_ptr<TestCertificates> certificates;
};

TEST_F(TlsVerification, TrustedCertificateForTheHostConnects) {
  const auto certificate = certificates->issue("localhost", "DNS:localhost,IP:127.0.0.1");
  // A start value that no case expects, so a handler that never stored a name cannot pass for one
  // that saw none.
  std::string serverName = "unset";
  auto server = echoServer(certificate, &serverName);

  // Host name and scheme letter case as a user may write them.
  const struct {
    const char* scheme;
    const char* host;
    const char* expectedServerName;  // none for an IP address
  } cases[] = {
      {"wss", "localhost", "localhost"},
      {"WSS", "localhost", "localhost"},
      {"wss", "127.0.0.1", ""},
  };
  // Each connection ends with its pass, before the next address is dialled.
  for (const auto& c : cases) {
    Context context;
    auto conn = Dial(context, server->url(c.scheme, c.host));
    ASSERT_TRUE(conn) << c.scheme << "://" << c.host << ": " << conn.error().message;
    ASSERT_TRUE((*conn)->Send(relayclient::kTextMessage, base::asBytes("over tls")));
    auto echoed = (*conn)->Messages()->Next();
    ASSERT_TRUE(echoed);
    EXPECT_EQ(base::asText(echoed->Data), "over tls");
    EXPECT_EQ(serverName, c.expectedServerName) << c.host;
  }
}

TEST_F(TlsVerification, CloseFromTheRelayEndsTheQueue) {
  const auto certificate = certificates->issue("closing", "DNS:localhost");
  auto tls = std::make_shared<ssl::context>(serverTls(certificate));
  websocket::close_reason answer;
  Signal closed;
  LoopbackServer server([&](tcp::socket& socket) {
    TlsServerWebSocket ws(socket, *tls);
    ws.next_layer().handshake(ssl::stream_base::server);
    ws.accept();
    // The client hangs up without a closing alert, which this side reports
    // as an error after it has read the answer.
    boost::system::error_code ignored;
    ws.close(websocket::close_reason(websocket::close_code::going_away), ignored);
    // close() also waits for the peer's close frame, and reason() then holds the code from it: the
    // client has to answer with the code it was sent.
    answer = ws.reason();
    closed.raise();
  });

  Context context;
  auto conn = Dial(context, server.url("wss", "localhost"));
  ASSERT_TRUE(conn) << conn.error().message;
  EXPECT_FALSE((*conn)->Messages()->Next());
  ASSERT_TRUE(closed.wait());
  EXPECT_EQ(answer.code, websocket::close_code::going_away);
}

TEST_F(TlsVerification, CertificateForAnotherHostIsRefused) {
  const auto certificate = certificates->issue("elsewhere", "DNS:relay.elsewhere.example");
  auto server = echoServer(certificate);
  // The authority is trusted here, so only the name check can refuse, once for a host name and
  // once for an address. Just the start of the message is compared because OpenSSL words the two
  // mismatches differently.
  for (const char* host : {"localhost", "127.0.0.1"}) {
    Context context;
    auto conn = Dial(context, server->url("wss", host));
    ASSERT_FALSE(conn) << host;
    EXPECT_TRUE(conn.error().message.starts_with(
        "tls handshake: certificate not trusted: CN=elsewhere ("))
        << conn.error().message;
  }
}

TEST_F(TlsVerification, SelfSignedCertificateIsRefused) {
  // The name matches the dialled host, which leaves the missing trusted issuer as the only ground
  // for refusal.
  const auto certificate = certificates->selfSigned("self", "DNS:localhost");
  auto server = echoServer(certificate);
  Context context;
  auto conn = Dial(context, server->url("wss", "localhost"));
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().message,
            "tls handshake: certificate not trusted: CN=self (self-signed certificate)");
}

}  // namespace
