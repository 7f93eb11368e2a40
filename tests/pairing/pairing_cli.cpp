// This computer's side of pairing by link as a command, for a phone written
// in another language:
//   pairing_cli link RELAY_URL KEY          prints the link, then the room
//   pairing_cli computer KEY NAME RECEIVER  reads the phone's hello, prints
//     the answer, reads the phone's finish, prints "secret BASE64" or
//     "failed: REASON"; one JSON message per line
// KEY is the one-time key in standard Base64. Usage errors exit with 2.

#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>

#include "internal/pairing/link.hpp"
#include "internal/wire/base64.hpp"

namespace {

int usage() {
  std::fputs("usage: pairing_cli link RELAY_URL KEY | computer KEY NAME RECEIVER\n", stderr);
  return 2;
}

int link(std::string_view relayURL, const base::Bytes& key) {
  std::cout << pairing::LinkURL(relayURL, key) << "\n" << pairing::RoomForKey(key).value() << "\n";
  return 0;
}

int failed(std::string_view reason) {
  std::cout << "failed: " << reason << std::endl;
  return 1;
}

int computer(const base::Bytes& key, std::string name, std::string receiverID) {
  pairing::Session session;
  session.OneTimeKey = key;
  session.Payload.PairingRoom = pairing::RoomForKey(key).value();
  session.Payload.DeviceName = std::move(name);
  session.Payload.ReceiverID = std::move(receiverID);
  pairing::ComputerExchange exchange(session);
  std::string line;
  if (!std::getline(std::cin, line)) return failed("no hello");
  auto hello = pairing::readLinkMessage(line);
  if (!hello) return failed("hello does not read");
  auto answer = exchange.Answer(*hello);
  if (!answer) return failed(answer.error().message);
  std::cout << *answer << std::endl;
  if (!std::getline(std::cin, line)) return failed("no finish");
  auto finish = pairing::readLinkMessage(line);
  if (!finish) return failed("finish does not read");
  auto agreed = exchange.Finish(*finish);
  if (!agreed) return failed(agreed.error().message);
  std::cout << "secret " << wire::base64Encode(agreed->Secret) << std::endl;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view command = argc > 1 ? argv[1] : "";
  if (command == "link" && argc == 4) {
    auto key = wire::base64Decode(argv[3]);
    return key ? link(argv[2], *key) : usage();
  }
  if (command == "computer" && argc == 5) {
    auto key = wire::base64Decode(argv[2]);
    return key ? computer(*key, argv[3], argv[4]) : usage();
  }
  return usage();
}
