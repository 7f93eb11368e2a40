/*
 * Makes short-lived certificates by running the openssl command in the object's temporary folder.
 * The constructor creates the authority's key and certificate, then has issue sign a server
 * certificate with them; later calls to issue use the same pair, while selfSigned does without it.
 * Results are file paths, valid only as long as the object and its folder.
 */
#include "tests/support/test_certificates.hpp"

#include <cstdlib>
#include <stdexcept>

namespace testsupport {
namespace {

void run(const std::string& command) {
  // The output is thrown away, so the command in the exception is the only clue to what failed.
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) {
    throw std::runtime_error("failed: " + command);
  }
}

}  // namespace

TestCertificates::TestCertificates(const std::string& authorityName)
    : caFile_((dir_ / "ca.pem").string()), caKey_((dir_ / "ca.key").string()) {
  // The quotes let the authority's name hold spaces, so it must not hold a single quote itself.
  run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj '/CN=" +
      authorityName +
      "' -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign"
      " -keyout " +
      caKey_ + " -out " + caFile_);
  localhost_ = issue("localhost", "IP:127.0.0.1,DNS:localhost");
}

TestCertificates::Server TestCertificates::issue(const std::string& name,
                                                 const std::string& subjectAltName) {
  // The name goes to the shell unquoted and names the files, so it must be one plain word; a
  // repeated name overwrites the earlier files.
  const std::string base = (dir_ / name).string();
  Server server{base + ".pem", base + ".key"};
  run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=" + name +
      " -keyout " + server.keyFile + " -out " + base + ".csr");
  // The extensions go in at signing, through this file, as the request above asks for none.
  writeFile(base + ".ext", "subjectAltName=" + subjectAltName +
                               "\n"
                               "basicConstraints=CA:FALSE\n"
                               "keyUsage=digitalSignature,keyEncipherment\n"
                               "extendedKeyUsage=serverAuth\n");
  run("openssl x509 -req -days 2 -in " + base + ".csr -CA " + caFile_ + " -CAkey " + caKey_ +
      " -CAcreateserial -extfile " + base + ".ext -out " + server.certFile);
  return server;
}

TestCertificates::Server TestCertificates::selfSigned(const std::string& name,
                                                      const std::string& subjectAltName) {
  const std::string base = (dir_ / name).string();
  Server server{base + ".pem", base + ".key"};
  run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=" +
      name + " -addext subjectAltName=" + subjectAltName + " -keyout " + server.keyFile + " -out " +
      server.certFile);
  return server;
}

}  // namespace testsupport
