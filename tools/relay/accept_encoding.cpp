/*
 * Picks which stored form of a file to send for an Accept-Encoding header. readWeights turns the
 * header into whole-number weights, and chooseCoding fills in the codings left unnamed and
 * compares them. Bad input causes no error: unknown codings are skipped and unreadable weights
 * refuse.
 */
#include "tools/relay/accept_encoding.hpp"

#include <boost/beast/core/string.hpp>
#include <optional>

namespace relay {
namespace {

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// A qvalue ("0", "0.5", "1.000") in thousandths; an unreadable one counts
// as 0 so that a garbled header never selects a coding by accident.
int thousandths(std::string_view text) {
  text = trimmed(text);
  if (text.empty() || (text.front() != '0' && text.front() != '1')) return 0;
  int value = (text.front() - '0') * 1000;
  text.remove_prefix(1);
  if (text.empty()) return value;
  // At most a dot and three digits may follow the first digit: "0.85" adds 800 and 50 to give 850.
  if (text.front() != '.' || text.size() > 4) return 0;
  int scale = 100;
  for (char c : text.substr(1)) {
    if (c < '0' || c > '9') return 0;
    value += (c - '0') * scale;
    scale /= 10;
  }
  // A value above one, such as "1.5", is unreadable too and counts as 0.
  return value > 1000 ? 0 : value;
}

// An empty field means the header did not name the coding, which differs from 0, a refusal: only
// the empty one falls back to "*".
struct Weights {
  std::optional<int> gzip;
  std::optional<int> brotli;
  std::optional<int> identity;
  std::optional<int> any;
};

Weights readWeights(std::string_view header) {
  Weights weights;
  while (!header.empty()) {
    const std::size_t comma = header.find(',');
    std::string_view element = header.substr(0, comma);
    header = comma == std::string_view::npos ? std::string_view{} : header.substr(comma + 1);
    // A coding without a q parameter has full weight. If a coding is named twice, the later entry
    // wins.
    int q = 1000;
    const std::size_t semicolon = element.find(';');
    if (semicolon != std::string_view::npos) {
      std::string_view params = element.substr(semicolon + 1);
      element = element.substr(0, semicolon);
      while (!params.empty()) {
        const std::size_t next = params.find(';');
        const std::string_view param = trimmed(params.substr(0, next));
        params = next == std::string_view::npos ? std::string_view{} : params.substr(next + 1);
        if (param.size() >= 2 && (param[0] == 'q' || param[0] == 'Q') && param[1] == '=') {
          q = thousandths(param.substr(2));
        }
      }
    }
    const std::string_view coding = trimmed(element);
    namespace beast = boost::beast;
    if (beast::iequals(coding, "gzip") || beast::iequals(coding, "x-gzip")) {
      weights.gzip = q;
    } else if (beast::iequals(coding, "br")) {
      weights.brotli = q;
    } else if (beast::iequals(coding, "identity")) {
      weights.identity = q;
    } else if (coding == "*") {
      weights.any = q;
    }
  }
  return weights;
}

}  // namespace

Coding chooseCoding(std::string_view acceptEncoding, bool haveGzip, bool haveBrotli) {
  const Weights weights = readWeights(acceptEncoding);
  // A form the file lacks weighs 0 and cannot win. With both forms, "br;q=0.5, *;q=0.8" gives
  // Brotli 500 and the others 800, so gzip is sent.
  const int brotli = haveBrotli ? weights.brotli.value_or(weights.any.value_or(0)) : 0;
  const int gzip = haveGzip ? weights.gzip.value_or(weights.any.value_or(0)) : 0;
  const int identity = weights.identity.value_or(weights.any.value_or(1000));
  // The test for more than 0 matters for "*;q=0", where all three tie at 0 and Brotli would
  // otherwise be sent though refused.
  if (brotli > 0 && brotli >= gzip && brotli >= identity) return Coding::kBrotli;
  if (gzip > 0 && gzip >= identity) return Coding::kGzip;
  return Coding::kIdentity;
}

}  // namespace relay
