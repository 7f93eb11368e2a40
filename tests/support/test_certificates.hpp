#pragma once

#include <string>

#include "tests/support/temp_dir.hpp"

namespace testsupport {

// A certificate authority made for one test run with the openssl command, and
// server certificates it issues. Each object has an authority of its own, so a
// client that trusts one object's authority refuses another's certificates.
// Throws std::runtime_error when openssl fails.
class TestCertificates {
 public:
  struct Server {
    std::string certFile;
    std::string keyFile;
  };

  // Makes the authority and a server certificate for 127.0.0.1 and localhost
  // (localhost()).
  explicit TestCertificates(const std::string& authorityName = "Glimmerdock test CA");

  // A certificate named `name` for `subjectAltName` ("DNS:localhost,IP:127.0.0.1").
  Server issue(const std::string& name, const std::string& subjectAltName);
  // A certificate that signs itself, trusted by nobody.
  Server selfSigned(const std::string& name, const std::string& subjectAltName);

  // The authority's certificate, for a client to trust.
  const std::string& caFile() const { return caFile_; }
  // The server certificate for 127.0.0.1 and localhost.
  const Server& localhost() const { return localhost_; }

 private:
  TempDir dir_;
  std::string caFile_;
  std::string caKey_;
  Server localhost_;
};

}  // namespace testsupport
