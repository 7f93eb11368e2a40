/*
 * Turns the errors of a failed dial into one line of text that can be split again later.
 * networkReason and tlsReason put an error code into words, dialFailure joins a reason to the step
 * that failed, and dialFailureReason cuts the step off. The join and the cut rely on the same
 * separator.
 */
#include "internal/relayclient/dial_failure.hpp"

#include <openssl/bio.h>
#include <openssl/x509.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <memory>

namespace relayclient {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kSeparator = ": ";

// The certificate's subject on one line, "CN=relay.example,O=Example".
std::string subjectOf(X509* certificate) {
  const std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), &BIO_free);
  if (!out) return {};
  if (X509_NAME_print_ex(out.get(), X509_get_subject_name(certificate), 0, XN_FLAG_RFC2253) < 0) {
    return {};
  }
  // The text lies in the BIO's own memory without a terminating zero, so it is copied by length
  // before the BIO is freed.
  char* text = nullptr;
  const long length = BIO_get_mem_data(out.get(), &text);
  return length > 0 ? std::string(text, static_cast<std::size_t>(length)) : std::string();
}

}  // namespace

base::Error dialFailure(std::string_view step, std::string_view reason) {
  std::string message(step);
  message += kSeparator;
  message += reason;
  return base::Error{std::move(message)};
}

std::string_view dialFailureReason(const base::Error& error) {
  const std::string_view message = error.message;
  // The first separator ends the step, so a step must not contain one, while a reason may.
  // "connect relay.example:443: timed out" gives "timed out", because the colon before 443 has no
  // space after it. The result points into the error's message and must not outlive it.
  const auto at = message.find(kSeparator);
  return at == std::string_view::npos ? message : message.substr(at + kSeparator.size());
}

std::string networkReason(const boost::system::error_code& ec) {
  if (ec == asio::error::host_not_found || ec == asio::error::host_not_found_try_again ||
      ec == asio::error::no_data || ec == asio::error::no_recovery) {
    return "host not found";
  }
  if (ec == asio::error::connection_refused) return "connection refused";
  if (ec == asio::error::timed_out) return "timed out";
  if (ec == asio::error::network_unreachable) return "network unreachable";
  if (ec == asio::error::host_unreachable) return "host unreachable";
  if (ec == asio::error::connection_reset || ec == asio::error::eof ||
      ec == asio::ssl::error::stream_truncated) {
    return "connection closed by the server";
  }
  return ec.message();
}

std::string tlsReason(const boost::system::error_code& ec, SSL* ssl) {
  const long verify = SSL_get_verify_result(ssl);
  // A handshake can also fail with verification in order, as when the server hangs up; then only
  // the error code tells why.
  if (verify == X509_V_OK) return networkReason(ec);
  std::string reason = "certificate not trusted";
  // A refused chain is kept, though no peer certificate is set.
  STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl);
  if (chain && sk_X509_num(chain) > 0) {
    if (const std::string subject = subjectOf(sk_X509_value(chain, 0)); !subject.empty()) {
      reason += ": " + subject;
    }
  }
  reason += " (";
  reason += X509_verify_cert_error_string(verify);
  reason += ")";
  return reason;
}

}  // namespace relayclient
