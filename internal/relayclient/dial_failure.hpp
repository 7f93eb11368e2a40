#pragma once

#include <openssl/ssl.h>

#include <boost/system/error_code.hpp>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"

namespace relayclient {

// A dial's failure reads "STEP: REASON": the step that failed ("resolve
// relay.example", "connect relay.example:443", "tls handshake", ...) and the
// reason in a person's words, short enough for the window's header.
base::Error dialFailure(std::string_view step, std::string_view reason);

// The reason of a dial's failure without its step.
std::string_view dialFailureReason(const base::Error& error);

// A network error in a person's words: "host not found", "connection
// refused", "timed out"; the system's own text for the rarer ones.
std::string networkReason(const boost::system::error_code& ec);

// Why a TLS handshake failed: for a certificate the system does not trust,
// "certificate not trusted: SUBJECT (WHY)", naming the certificate the relay
// showed; otherwise the network reason.
std::string tlsReason(const boost::system::error_code& ec, SSL* ssl);

}  // namespace relayclient
