#pragma once

#include <openssl/err.h>
#include <openssl/evp.h>

namespace testsupport {

// While it lives, OpenSSL in this process looks for FIPS-approved algorithms
// only, which no provider loaded here offers: every cipher it has to look up
// fails as it would in a broken installation. What was looked up before,
// such as the key derivation's prepared HMAC, keeps working, so call the
// code under test once before making one.
class OpenSSLWithoutAlgorithms {
 public:
  OpenSSLWithoutAlgorithms() { EVP_set_default_properties(nullptr, "fips=yes"); }
  ~OpenSSLWithoutAlgorithms() {
    EVP_set_default_properties(nullptr, "");
    ERR_clear_error();
  }
  OpenSSLWithoutAlgorithms(const OpenSSLWithoutAlgorithms&) = delete;
  OpenSSLWithoutAlgorithms& operator=(const OpenSSLWithoutAlgorithms&) = delete;
};

}  // namespace testsupport
