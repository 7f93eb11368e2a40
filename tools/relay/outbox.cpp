/*
 * Queues outgoing items and keeps a running byte count of the messages among them; close frames
 * add nothing to it.
 */
#include "tools/relay/outbox.hpp"

#include <boost/asio/post.hpp>
#include <utility>

#include "tools/relay/connection.hpp"

namespace relay {

void Outbox::push(Item item) {
  if (auto* message = std::get_if<Message>(&item)) bytes_ += message->size();
  items_.push_back(std::move(item));
}

void Outbox::popMessage() {
  bytes_ -= std::get<Message>(items_.front()).size();
  items_.pop_front();
}

void Outbox::wakeWaiters(const boost::asio::any_io_executor& executor) {
  // The list is emptied first, so each registration yields at most one wake-up.
  for (const auto& waiter : std::exchange(waiters_, {})) {
    if (auto connection = waiter.lock()) {
      boost::asio::post(executor, [connection] { connection->resumeParked(); });
    }
  }
}

}  // namespace relay
