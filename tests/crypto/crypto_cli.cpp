// Our Encrypt and Decrypt as a command, for a peer written in another
// language:
//   crypto_cli encrypt SECRET   stdin: photo       stdout: nonce (12 bytes), ciphertext
//   crypto_cli decrypt SECRET NONCE   stdin: ciphertext   stdout: photo
// SECRET and NONCE are standard Base64 (an empty SECRET is the empty secret).
// Failures print the error's text on stderr and exit with status 1.

#include <cstdio>
#include <string>
#include <string_view>

#include "internal/crypto/crypto.hpp"

namespace {

wire::Bytes readAll(std::FILE* in) {
  wire::Bytes data;
  std::uint8_t buffer[65536];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, in)) > 0)
    data.insert(data.end(), buffer, buffer + n);
  return data;
}

bool writeAll(std::FILE* out, wire::ByteView bytes) {
  if (bytes.empty()) return std::fflush(out) == 0;
  return std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size() && std::fflush(out) == 0;
}

int failWith(std::string_view message) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  return 1;
}

int encrypt(std::string_view secretText) {
  auto secret = wire::base64Decode(secretText);
  if (!secret) return failWith("secret: " + secret.error().message);
  auto sealed = crypto::Encrypt(*secret, readAll(stdin));
  if (!sealed) return failWith(sealed.error().message);
  if (!writeAll(stdout, sealed->Nonce) || !writeAll(stdout, sealed->Ciphertext)) {
    return failWith("write: stdout");
  }
  return 0;
}

int decrypt(std::string_view secretText, std::string_view nonceText) {
  auto secret = wire::base64Decode(secretText);
  if (!secret) return failWith("secret: " + secret.error().message);
  auto nonce = wire::base64Decode(nonceText);
  if (!nonce) return failWith("nonce: " + nonce.error().message);
  auto photo = crypto::Decrypt(*secret, *nonce, readAll(stdin));
  if (!photo) return failWith(photo.error().message);
  if (!writeAll(stdout, *photo)) return failWith("write: stdout");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view command = argc > 1 ? argv[1] : "";
  if (command == "encrypt" && argc == 3) return encrypt(argv[2]);
  if (command == "decrypt" && argc == 4) return decrypt(argv[2], argv[3]);
  return failWith("usage: crypto_cli encrypt SECRET | decrypt SECRET NONCE");
}
