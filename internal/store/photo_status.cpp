/*
 * Converts photo statuses to text and back by searching one table, so the two directions agree.
 */
#include "internal/store/photo_status.hpp"

#include <array>
#include <utility>

namespace store {
namespace {

constexpr std::array<std::pair<PhotoStatus, std::string_view>, 3> kStatusTexts{{
    {PhotoStatus::kReceived, "received"},
    {PhotoStatus::kRejected, "rejected"},
    {PhotoStatus::kError, "error"},
}};

}  // namespace

std::string_view photoStatusText(PhotoStatus status) {
  for (const auto& [known, text] : kStatusTexts) {
    if (known == status) return text;
  }
  // Only a value missing from the table gets here; its text reads back as kError, which is not
  // final.
  return "error";
}

std::optional<PhotoStatus> photoStatusNamed(std::string_view text) {
  for (const auto& [status, known] : kStatusTexts) {
    if (known == text) return status;
  }
  return std::nullopt;
}

}  // namespace store
