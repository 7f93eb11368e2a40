/*
 * Turns the command-line arguments into an Options value or the first error found, and holds the
 * usage and version texts. parseOptions walks the arguments once from left to right and hands
 * numbers and the listen address to small readers, which accept a text only as a whole and write
 * their result only on success. Rules that tie options together are checked after that walk, so
 * the order on the command line does not matter. A repeated option replaces its earlier value,
 * except that proxy addresses and NATS URLs add up.
 */
#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <charconv>
#include <limits>

#include "tools/relay/relay.hpp"

namespace relay {
namespace {

// Splits at the last colon, since an IPv6 host has colons of its own: "[::1]:8080" gives host
// "::1" and port 8080. The host is not resolved or checked as an address here.
base::Status readListen(std::string_view text, Options& options) {
  const std::size_t colon = text.rfind(':');
  // A colon in front means an empty host, which must be refused before host.front() and
  // host.back() look at it.
  if (colon == std::string_view::npos || colon == 0) {
    return base::fail("--listen wants HOST:PORT, got \"" + std::string(text) + "\"");
  }
  std::string_view host = text.substr(0, colon);
  if (host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const std::string_view portText = text.substr(colon + 1);
  unsigned port = 0;
  const auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  // The host is tested again because "[]" is empty once its brackets are off. Comparing `end`
  // refuses trailing text such as "80x", and parsing into an unsigned wider than the port lets
  // 65536 be refused instead of wrapping to 0. Port 0 itself passes.
  if (host.empty() || portText.empty() || ec != std::errc() ||
      end != portText.data() + portText.size() || port > 65535) {
    return base::fail("--listen wants HOST:PORT, got \"" + std::string(text) + "\"");
  }
  options.host = std::string(host);
  options.port = static_cast<std::uint16_t>(port);
  return {};
}

// Takes decimal digits only: "16M" fails because parsing stops at the M, and a number too large
// for size_t fails through `ec`. Zero is refused too, and `out` then keeps the value it had.
base::Status readByteCount(std::string_view name, std::string_view text, std::size_t& out) {
  std::size_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value == 0) {
    return base::fail(std::string(name) + " wants a positive number of bytes, got \"" +
                      std::string(text) + "\"");
  }
  out = value;
  return {};
}

// The same rules as readByteCount; only the wording of the error differs, for options that count
// things other than bytes.
base::Status readCount(std::string_view name, std::string_view text, std::size_t& out) {
  std::size_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value == 0) {
    return base::fail(std::string(name) + " wants a positive whole number, got \"" +
                      std::string(text) + "\"");
  }
  out = value;
  return {};
}

// Seconds, fractions allowed ("0.5"), so tests can use short times.
base::Status readSeconds(std::string_view name, std::string_view text,
                         std::chrono::milliseconds& out) {
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Written as !(value > 0) so that "nan", which from_chars accepts, is refused along with zero
  // and negatives. The upper limit, one day, also stops "inf" and keeps the conversion to
  // milliseconds in range.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || !(value > 0) ||
      value > 86'400) {
    return base::fail(std::string(name) + " wants a number of seconds, got \"" + std::string(text) +
                      "\"");
  }
  // The fraction of a millisecond is cut off, so 0.5 gives 500 ms but 0.0004 would give 0; the
  // minimum of 1 keeps an accepted time from becoming zero.
  out = std::chrono::milliseconds(std::max<long long>(1, static_cast<long long>(value * 1000)));
  return {};
}

// More threads than this would only wait on each other.
constexpr std::size_t kMaxThreads = 1024;

// One to 64 ASCII letters, digits, dashes and underscores. The ranges are spelled out so that the
// answer does not depend on the locale.
bool validNodeId(const std::string& id) {
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '_';
  });
}

// The options whose value may be the next argument. A new one must be added here as well as to the
// chain in parseOptions: without this entry "--name=value" would work but "--name value" would be
// reported as unknown.
bool takesValue(std::string_view name) {
  return name == "--listen" || name == "--cert" || name == "--key" ||
         name == "--max-message-bytes" || name == "--max-backlog-bytes" ||
         name == "--memory-budget" || name == "--max-connections-per-address" ||
         name == "--register-timeout" || name == "--keepalive-idle" ||
         name == "--keepalive-timeout" || name == "--nats" || name == "--node-id" ||
         name == "--threads";
}

}  // namespace

// Expects the arguments without the program's name, as main passes them.
base::Result<Options> parseOptions(std::span<const std::string_view> args) {
  Options options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view name = args[i];
    // Parsing goes on after this, so a bad option elsewhere on the line still gives an error
    // instead of the help text.
    if (name == "-h" || name == "--help") {
      options.help = true;
      continue;
    }
    if (name == "--version") {
      options.version = true;
      continue;
    }
    if (name == "--metrics") {
      options.metrics = true;
      continue;
    }
    if (name == "--trust-proxy") {
      // The addresses that follow, up to the next option; none means loopback.
      options.trustProxy = true;
      // Words are taken here unchecked; one that is not an IP address is refused after the loop.
      // Advancing `i` itself makes the outer loop resume at the next option.
      while (i + 1 < args.size() && !args[i + 1].starts_with("-")) {
        options.trustedProxies.emplace_back(args[++i]);
      }
      continue;
    }
    std::string_view value;
    // Only the first '=' separates, so a value may contain more of them. This form skips
    // takesValue, which leaves unknown names to the end of the chain below.
    if (const std::size_t equals = name.find('='); name.starts_with("--") && equals != name.npos) {
      value = name.substr(equals + 1);
      name = name.substr(0, equals);
    } else if (takesValue(name)) {
      // Whatever follows is the value, even if it begins with a dash.
      if (i + 1 >= args.size()) return base::fail(std::string(name) + " needs a value");
      value = args[++i];
    } else {
      return base::fail("unknown option \"" + std::string(name) + "\"");
    }

    // Stays a success for options stored as they are; the readers replace it, and one check after
    // the chain passes their error on.
    base::Status status;
    if (name == "--listen") {
      status = readListen(value, options);
    } else if (name == "--cert") {
      options.certFile = std::string(value);
    } else if (name == "--key") {
      options.keyFile = std::string(value);
    } else if (name == "--max-message-bytes") {
      status = readByteCount(name, value, options.maxMessageBytes);
    } else if (name == "--max-backlog-bytes") {
      status = readByteCount(name, value, options.maxBacklogBytes);
    } else if (name == "--memory-budget") {
      status = readByteCount(name, value, options.memoryBudget);
    } else if (name == "--max-connections-per-address") {
      status = readCount(name, value, options.maxConnectionsPerAddress);
    } else if (name == "--threads") {
      status = readCount(name, value, options.threads);
      // The status comes first because after a failed read `threads` still holds its earlier
      // value, which says nothing about this argument.
      if (status && options.threads > kMaxThreads) {
        return base::fail("--threads wants at most " + std::to_string(kMaxThreads) + ", got " +
                          std::string(value));
      }
    } else if (name == "--register-timeout") {
      status = readSeconds(name, value, options.registerTimeout);
    } else if (name == "--keepalive-idle") {
      status = readSeconds(name, value, options.keepAliveIdle);
    } else if (name == "--keepalive-timeout") {
      status = readSeconds(name, value, options.keepAliveTimeout);
    } else if (name == "--nats") {
      std::size_t start = 0;
      // min() turns "no more commas" into the end of the text, and the step past it ends the loop.
      // For "a,,b" the commas are found at 1 and 2 and the end at 4: "a" and "b" are kept, the
      // empty piece is skipped, and start becomes 5.
      while (start <= value.size()) {
        const std::size_t comma = std::min(value.find(',', start), value.size());
        if (comma > start) options.natsUrls.emplace_back(value.substr(start, comma - start));
        start = comma + 1;
      }
      if (options.natsUrls.empty()) return base::fail("--nats wants URL[,URL...]");
    } else if (name == "--node-id") {
      options.nodeId = std::string(value);
      if (!validNodeId(options.nodeId)) {
        return base::fail("--node-id wants letters, digits, '-' and '_', got \"" +
                          options.nodeId + "\"");
      }
    } else if (name == "--trust-proxy") {
      // The "=" form takes a comma-separated list, split as for --nats. Unlike there, an empty
      // list is accepted, with the same meaning as the bare option.
      options.trustProxy = true;
      std::size_t start = 0;
      while (start <= value.size()) {
        const std::size_t comma = std::min(value.find(',', start), value.size());
        if (comma > start) options.trustedProxies.emplace_back(value.substr(start, comma - start));
        start = comma + 1;
      }
    } else {
      // Reached only by the "=" form, including flags given a value such as "--metrics=1"; each
      // name takesValue accepts has a branch above.
      return base::fail("unknown option \"" + std::string(name) + "\"");
    }
    if (!status) return std::unexpected(status.error());
  }
  for (const std::string& proxy : options.trustedProxies) {
    boost::system::error_code ec;
    boost::asio::ip::make_address(proxy, ec);
    if (ec) return base::fail("--trust-proxy wants IP addresses, got \"" + proxy + "\"");
  }
  if (!options.nodeId.empty() && options.natsUrls.empty()) {
    return base::fail("--node-id goes with --nats");
  }
  // The two differ in emptiness exactly when one was given without the other; both or neither
  // pass.
  if (options.certFile.empty() != options.keyFile.empty()) {
    return base::fail("--cert and --key go together");
  }
  return options;
}

std::string versionLine() { return std::string("glimmerdock-relay ") + GLIMMERDOCK_VERSION + "\n"; }

// The defaults and limits named here are plain text, not taken from Options or the checks above,
// so a change there must be repeated here. main prints this on standard output for --help and on
// standard error after a parse error.
std::string usage() {
  return "usage: glimmerdock-relay [--listen HOST:PORT] [--cert FILE --key FILE]\n"
         "                         [--max-message-bytes N] [--max-backlog-bytes N]\n"
         "                         [--memory-budget N] [--max-connections-per-address N]\n"
         "                         [--register-timeout S] [--keepalive-idle S]\n"
         "                         [--keepalive-timeout S] [--trust-proxy [ADDR...]]\n"
         "                         [--metrics] [--nats URL[,URL...] [--node-id ID]]\n"
         "                         [--threads N]\n"
         "       glimmerdock-relay --help | --version\n"
         "\n"
         "  --listen HOST:PORT       address to listen on (default 127.0.0.1:0; port 0\n"
         "                           picks a free port; IPv6 as [::1]:PORT)\n"
         "  --cert FILE --key FILE   PEM certificate chain and private key: serve wss\n"
         "  --max-message-bytes N    largest photo frame a sender may send (default 1 GiB)\n"
         "  --max-backlog-bytes N    outgoing bytes a connection may have waiting\n"
         "                           (default 16 MiB)\n"
         "  --memory-budget N        bytes all connections together may hold for messages\n"
         "                           being read or written (default 256 MiB)\n"
         "  --max-connections-per-address N\n"
         "                           connections one client address may hold (default 64)\n"
         "  --register-timeout S     seconds a WebSocket may take to register (default 10)\n"
         "  --keepalive-idle S       seconds of quiet before a ping (default 30)\n"
         "  --keepalive-timeout S    seconds for the ping's answer before the connection\n"
         "                           is dropped (default 15)\n"
         "  --trust-proxy [ADDR...]  take the client address from the right-most\n"
         "                           X-Forwarded-For of connections from ADDR (default:\n"
         "                           loopback); their requests without one get 400,\n"
         "                           except GET /healthz; or the client a PROXY\n"
         "                           protocol header (v2 or v1) names before the\n"
         "                           connection's first byte\n"
         "  --metrics                serve /metrics to every direct client; without it\n"
         "                           only to loopback clients whose requests were not\n"
         "                           passed on by a proxy\n"
         "  --nats URL[,URL...]      be one node of a cluster of relays that share their\n"
         "                           receiver IDs, pairing rooms and photos through\n"
         "                           these NATS servers (JetStream on); /healthz\n"
         "                           answers 503\n"
         "                           while NATS is out of reach\n"
         "  --node-id ID             this node's name in the cluster (letters, digits,\n"
         "                           '-', '_'; default: random at each start)\n"
         "  --threads N              threads serving connections (default: one per\n"
         "                           processor); message routing runs on one at a\n"
         "                           time, TLS work of many connections on all at once\n"
         "\n"
         "The first line on standard output is the URL the relay serves, such as\n"
         "ws://127.0.0.1:43211/ws. SIGINT or SIGTERM stops it; SIGHUP reloads --cert\n"
         "and --key.\n";
}

}  // namespace relay
