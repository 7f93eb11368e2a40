#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace relay {

// The Prometheus text format that /metrics answers in: each series' HELP and
// TYPE lines, then one line per label set.
class MetricsText {
 public:
  void help(std::string_view name, std::string_view type, std::string_view text) {
    out_.append("# HELP ").append(name).append(" ").append(text).append("\n");
    out_.append("# TYPE ").append(name).append(" ").append(type).append("\n");
  }
  // `labels` as they go between the braces (`role="receiver"`), or empty.
  void line(std::string_view name, std::string_view labels, std::uint64_t value) {
    out_.append(name);
    if (!labels.empty()) out_.append("{").append(labels).append("}");
    out_.append(" ").append(std::to_string(value)).append("\n");
  }
  // A series with one line and no labels.
  void single(std::string_view name, std::string_view type, std::string_view text,
              std::uint64_t value) {
    help(name, type, text);
    line(name, "", value);
  }
  // A counter with an "in" and an "out" line.
  void byDirection(std::string_view name, std::string_view text, std::uint64_t in,
                   std::uint64_t out) {
    help(name, "counter", text);
    line(name, "direction=\"in\"", in);
    line(name, "direction=\"out\"", out);
  }
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

}  // namespace relay
