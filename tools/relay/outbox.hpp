#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <cstddef>
#include <deque>
#include <memory>
#include <variant>
#include <vector>

#include "tools/relay/message.hpp"

namespace relay {

class Connection;

// What one connection has to write of its own, besides the frames whose
// turn it is: whole messages, then perhaps a close frame; and who waits for
// its backlog to drain.
class Outbox {
 public:
  struct CloseFrame {
    boost::beast::websocket::close_reason reason;
  };
  using Item = std::variant<Message, CloseFrame>;

  void push(Item item);
  bool empty() const { return items_.empty(); }
  Item& front() { return items_.front(); }
  // The front message has been written.
  void popMessage();
  // Bytes of the messages waiting.
  std::size_t bytes() const { return bytes_; }

  // `waiter` is told (resumeParked) once the backlog has drained, or the
  // connection went.
  void addWaiter(std::weak_ptr<Connection> waiter) { waiters_.push_back(std::move(waiter)); }
  // Posted, so that each waiter goes on in a handler of its own.
  void wakeWaiters(const boost::asio::any_io_executor& executor);

 private:
  std::deque<Item> items_;
  std::size_t bytes_ = 0;
  std::vector<std::weak_ptr<Connection>> waiters_;
};

}  // namespace relay
