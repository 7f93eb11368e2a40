#pragma once

#include <optional>
#include <string_view>

namespace store {

// How a photo ended, as its history entry and its acknowledgement say.
// "received" and "rejected" are final: a copy sent again is answered with
// them. "error" is not: a copy sent again is handled afresh.
enum class PhotoStatus { kReceived, kRejected, kError };

// The text of the state file and of the relay's photo_ack.
std::string_view photoStatusText(PhotoStatus status);
// The status a text names; none for any other text.
std::optional<PhotoStatus> photoStatusNamed(std::string_view text);

inline bool isFinal(PhotoStatus status) { return status != PhotoStatus::kError; }

}  // namespace store
