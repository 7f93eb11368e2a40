// Our Encrypt and Decrypt as a command, for a peer written in another
// language:
//   crypto_cli encrypt SECRET [HEADER]   stdin: photo       stdout: nonce (12 bytes), ciphertext
//   crypto_cli decrypt SECRET NONCE [HEADER]   stdin: ciphertext   stdout: photo
// SECRET, NONCE and HEADER are standard Base64 (an empty SECRET is the empty
// secret). Without HEADER the photo is sealed "glimmerdock-photo-v1"; with
// it "glimmerdock-photo-v2", HEADER being the frame's header bytes.
// Failures print the error's text on stderr and exit with status 1.

#include <cstdio>
#include <string>
#include <string_view>

#include "internal/crypto/crypto.hpp"
#include "internal/wire/base64.hpp"

namespace {

base::Bytes readAll(std::FILE* in) {
  base::Bytes data;
  std::uint8_t buffer[65536];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, in)) > 0)
    data.insert(data.end(), buffer, buffer + n);
  return data;
}

bool writeAll(std::FILE* out, base::ByteView bytes) {
  if (bytes.empty()) return std::fflush(out) == 0;
  return std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size() && std::fflush(out) == 0;
}

int failWith(std::string_view message) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  return 1;
}

int encrypt(std::string_view secretText, const char* headerText) {
  auto secret = wire::base64Decode(secretText);
  if (!secret) return failWith("secret: " + secret.error().message);
  auto header = wire::base64Decode(headerText ? headerText : "");
  if (!header) return failWith("header: " + header.error().message);
  auto nonce = crypto::NewNonce();
  if (!nonce) return failWith(nonce.error().message);
  const auto sealing = headerText ? crypto::Sealing::kV2 : crypto::Sealing::kV1;
  auto sealed = crypto::Encrypt(*secret, *nonce, readAll(stdin), {sealing, *header});
  if (!sealed) return failWith(sealed.error().message);
  if (!writeAll(stdout, *nonce) || !writeAll(stdout, *sealed)) return failWith("write: stdout");
  return 0;
}

int decrypt(std::string_view secretText, std::string_view nonceText, const char* headerText) {
  auto secret = wire::base64Decode(secretText);
  if (!secret) return failWith("secret: " + secret.error().message);
  auto nonce = wire::base64Decode(nonceText);
  if (!nonce) return failWith("nonce: " + nonce.error().message);
  auto header = wire::base64Decode(headerText ? headerText : "");
  if (!header) return failWith("header: " + header.error().message);
  const auto sealing = headerText ? crypto::Sealing::kV2 : crypto::Sealing::kV1;
  auto photo = crypto::Decrypt(*secret, *nonce, readAll(stdin), {sealing, *header});
  if (!photo) return failWith(photo.error().message);
  if (!writeAll(stdout, *photo)) return failWith("write: stdout");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view command = argc > 1 ? argv[1] : "";
  if (command == "encrypt" && (argc == 3 || argc == 4)) {
    return encrypt(argv[2], argc == 4 ? argv[3] : nullptr);
  }
  if (command == "decrypt" && (argc == 4 || argc == 5)) {
    return decrypt(argv[2], argv[3], argc == 5 ? argv[4] : nullptr);
  }
  return failWith("usage: crypto_cli encrypt SECRET [HEADER] | decrypt SECRET NONCE [HEADER]");
}
