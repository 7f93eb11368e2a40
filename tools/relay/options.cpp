#include <charconv>
#include <limits>

#include "tools/relay/relay.hpp"

namespace relay {
namespace {

wire::Status readListen(std::string_view text, Options& options) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) {
    return wire::fail("--listen wants HOST:PORT, got \"" + std::string(text) + "\"");
  }
  std::string_view host = text.substr(0, colon);
  if (host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const std::string_view portText = text.substr(colon + 1);
  unsigned port = 0;
  const auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (host.empty() || portText.empty() || ec != std::errc() ||
      end != portText.data() + portText.size() || port > 65535) {
    return wire::fail("--listen wants HOST:PORT, got \"" + std::string(text) + "\"");
  }
  options.host = std::string(host);
  options.port = static_cast<std::uint16_t>(port);
  return {};
}

wire::Status readByteCount(std::string_view name, std::string_view text, std::size_t& out) {
  std::size_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value == 0) {
    return wire::fail(std::string(name) + " wants a positive number of bytes, got \"" +
                      std::string(text) + "\"");
  }
  out = value;
  return {};
}

}  // namespace

wire::Result<Options> parseOptions(std::span<const std::string_view> args) {
  Options options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view name = args[i];
    if (name == "-h" || name == "--help") {
      options.help = true;
      continue;
    }
    std::string_view value;
    if (const std::size_t equals = name.find('='); name.starts_with("--") && equals != name.npos) {
      value = name.substr(equals + 1);
      name = name.substr(0, equals);
    } else if (name == "--listen" || name == "--cert" || name == "--key" ||
               name == "--max-message-bytes" || name == "--max-backlog-bytes") {
      if (i + 1 >= args.size()) return wire::fail(std::string(name) + " needs a value");
      value = args[++i];
    } else {
      return wire::fail("unknown option \"" + std::string(name) + "\"");
    }

    wire::Status status;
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
    } else {
      return wire::fail("unknown option \"" + std::string(name) + "\"");
    }
    if (!status) return std::unexpected(status.error());
  }
  if (options.certFile.empty() != options.keyFile.empty()) {
    return wire::fail("--cert and --key go together");
  }
  return options;
}

std::string usage() {
  return "usage: glimmerdock-relay [--listen HOST:PORT] [--cert FILE --key FILE]\n"
         "                         [--max-message-bytes N] [--max-backlog-bytes N]\n"
         "\n"
         "  --listen HOST:PORT       address to listen on (default 127.0.0.1:0; port 0\n"
         "                           picks a free port; IPv6 as [::1]:PORT)\n"
         "  --cert FILE --key FILE   PEM certificate chain and private key: serve wss\n"
         "  --max-message-bytes N    largest photo frame a sender may send (default 1 GiB)\n"
         "  --max-backlog-bytes N    outgoing bytes a connection may have waiting\n"
         "                           (default 16 MiB)\n"
         "\n"
         "The first line on standard output is the URL the relay serves, such as\n"
         "ws://127.0.0.1:43211/ws. SIGINT or SIGTERM stops it.\n";
}

}  // namespace relay
