#pragma once

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "tests/support/temp_dir.hpp"

namespace relaytest {

// A certificate authority and a certificate it signed for 127.0.0.1 and
// localhost, made with the openssl command. Each set has an authority of its
// own, so a client that trusts one set's authority refuses the other's
// certificate.
struct TestCertificates {
  testsupport::TempDir dir;
  std::string ca = (dir / "ca.pem").string();
  std::string cert = (dir / "relay.pem").string();
  std::string key = (dir / "relay-key.pem").string();

  explicit TestCertificates(const std::string& authorityName = "Glimmerdock test CA") {
    const std::string d = dir.path().string();
    testsupport::writeFile(dir / "ext.cnf",
                           "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                           "basicConstraints=CA:FALSE\n"
                           "keyUsage=digitalSignature,keyEncipherment\n"
                           "extendedKeyUsage=serverAuth\n");
    const std::string script =
        "set -e; cd '" + d +
        "'; "
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
        "-subj '/CN=" +
        authorityName +
        "' -keyout ca-key.pem -out ca.pem; "
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
        "-subj '/CN=localhost' -keyout relay-key.pem -out relay.csr; "
        "openssl x509 -req -in relay.csr -CA ca.pem -CAkey ca-key.pem -CAcreateserial "
        "-days 2 -extfile ext.cnf -out relay.pem";
    const std::string command = "sh -c \"" + script + "\" >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("openssl failed");
  }
};

}  // namespace relaytest
