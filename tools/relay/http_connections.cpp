/*
 * Keeps the connections in a list ordered by activity, each reached through a move-only Slot. Slot
 * and entry point at each other, so a move or an eviction has to update both sides. The running
 * totals, held_ and byAddress_, are undone in erase, which both a release and an eviction go
 * through.
 */
#include "tools/relay/http_connections.hpp"

#include <utility>

#include "tools/relay/metrics_text.hpp"

namespace relay {

HttpConnections::Slot::Slot(Slot&& other) noexcept { *this = std::move(other); }

HttpConnections::Slot& HttpConnections::Slot::operator=(Slot&& other) noexcept {
  if (this != &other) {
    // The entry this slot held leaves the list first; otherwise nothing would refer to it and its
    // charge would stay.
    release();
    owner_ = std::exchange(other.owner_, nullptr);
    entry_ = other.entry_;
    // An eviction reaches the slot through this pointer, so it must follow every move.
    if (owner_) entry_->slot = this;
  }
  return *this;
}

void HttpConnections::Slot::touch() {
  if (!owner_) return;
  // Splicing relinks the node without copying it, so entry_ stays valid.
  owner_->entries_.splice(owner_->entries_.end(), owner_->entries_, entry_);
}

bool HttpConnections::Slot::count(const std::string& address) {
  if (!owner_ || !entry_->address.empty()) return true;
  std::size_t& count = owner_->byAddress_[address];
  // A refusal leaves no zero count behind, since a fresh address starts at 0 and always passes.
  if (count >= kMaxPerAddress) return false;
  ++count;
  entry_->address = address;
  return true;
}

bool HttpConnections::Slot::charge(std::size_t bytes) {
  if (!owner_) return false;
  HttpConnections& owner = *owner_;
  Entry& entry = *entry_;
  // `bytes` is the new total, not an increment: going from 4096 to 1024 gives back 3072.
  if (bytes <= entry.charged) {
    const std::size_t freed = entry.charged - bytes;
    owner.budget_.give(freed);
    owner.held_ -= freed;
    entry.charged = bytes;
    return true;
  }
  const std::size_t more = bytes - entry.charged;
  // The budget is asked only once the share has room, and its success ends the loop. Each eviction
  // lowers held_ by what the victim was charged, possibly nothing, hence the loop. Connections
  // closed on the way stay closed even if this fails.
  while (owner.held_ + more > owner.share_ || !owner.budget_.takeForHttp(more)) {
    if (!owner.closeLongestIdleExcept(&entry)) return false;
  }
  owner.held_ += more;
  entry.charged = bytes;
  return true;
}

void HttpConnections::Slot::closeWith(std::function<void()> close) {
  if (owner_) entry_->close = std::move(close);
}

void HttpConnections::Slot::release() {
  if (!owner_) return;
  HttpConnections* owner = std::exchange(owner_, nullptr);
  owner->erase(entry_);
}

HttpConnections::HttpConnections(Budget& budget) : budget_(budget), share_(budget.limit() / Budget::kHttpShares) {}

HttpConnections::Slot HttpConnections::enter(std::function<void()> close) {
  entries_.push_back(Entry{std::move(close), {}, 0, nullptr});
  Slot slot;
  slot.owner_ = this;
  slot.entry_ = std::prev(entries_.end());
  // The slot is moved into its connection; the entry follows it there.
  slot.entry_->slot = &slot;
  return slot;
}

void HttpConnections::erase(std::list<Entry>::iterator entry) {
  budget_.give(entry->charged);
  held_ -= entry->charged;
  if (!entry->address.empty()) {
    const auto found = byAddress_.find(entry->address);
    // Dropping the key at zero keeps the map from growing with every address seen.
    if (found != byAddress_.end() && --found->second == 0) byAddress_.erase(found);
  }
  entries_.erase(entry);
}

bool HttpConnections::closeLongestIdleExcept(const Entry* spared) {
  auto victim = entries_.begin();
  // Only the front needs this check: if the spared entry is further back, the front is already
  // another one.
  if (victim != entries_.end() && &*victim == spared) ++victim;
  if (victim == entries_.end()) return false;
  std::function<void()> close = std::move(victim->close);
  // The order matters: `close` is moved out before erase destroys the entry, and the slot is
  // detached so that its later release does not erase a second time.
  victim->slot->owner_ = nullptr;
  erase(victim);
  countClosed(Closed::kMadeRoom);
  // Ends the connection at once (its socket too); the connection's slot no
  // longer refers here.
  if (close) close();
  return true;
}

// The enum value is the index, so a new reason needs a larger closed_ and a row in metricsText.
void HttpConnections::countClosed(Closed reason) { ++closed_[static_cast<int>(reason)]; }

std::string HttpConnections::metricsText() const {
  MetricsText out;
  out.help("glimmerdock_relay_http_closed_total", "counter",
           "Connections the relay closed in their HTTP phase, by reason.");
  const std::pair<Closed, const char*> reasons[] = {{Closed::kHeadTimeout, "head_timeout"},
                                                    {Closed::kIdle, "idle"},
                                                    {Closed::kMadeRoom, "made_room"},
                                                    {Closed::kBodyRefused, "body_refused"}};
  for (const auto& [reason, label] : reasons) {
    out.line("glimmerdock_relay_http_closed_total", std::string("reason=\"") + label + "\"",
             closed_[static_cast<int>(reason)]);
  }
  out.single("glimmerdock_relay_http_buffer_bytes", "gauge",
             "Bytes held for request heads (part of the budget).", held_);
  return out.take();
}

}  // namespace relay
