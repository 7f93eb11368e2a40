// A receiver on its own in a process, so that the memory bench can read this
// process's memory without the sender's or the bench's own counting. It dials
// the relay given as its first argument, registers as the receiver ID given
// as its second, prints "ready", and then answers one command per line on
// standard input: "size" prints how many frames wait on the queue, "take"
// takes one and prints "took N" with its size, "heap" prints what the
// allocator holds ("heap IN_USE FREE_HELD", bytes), "quit" ends.
// Nothing else touches the frames: the queue's consumer takes nothing unless
// told.

#include <malloc.h>

#include <iostream>
#include <string>

#include "internal/relayclient/relayclient.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: bench_relay_receiver RELAY_URL RECEIVER_ID\n";
    return 2;
  }
  relayclient::Context context;
  auto conn = relayclient::Dial(context, argv[1]);
  if (!conn) {
    std::cerr << "dial: " << conn.error().message << "\n";
    return 1;
  }
  if (auto sent = (*conn)->SendJSON(
          {.Kind = wire::RelayMessageKind::kRegisterReceiver, .ReceiverID = argv[2]});
      !sent) {
    std::cerr << "register: " << sent.error().message << "\n";
    return 1;
  }
  auto queue = (*conn)->Messages();
  std::cout << "ready" << std::endl;
  std::string command;
  while (std::getline(std::cin, command) && command != "quit") {
    if (command == "size") {
      std::cout << queue->Size() << std::endl;
    } else if (command == "take") {
      auto frame = queue->Next();
      std::cout << (frame ? "took " + std::to_string(frame->Data.size()) : "ended") << std::endl;
    } else if (command == "heap") {
      // In use: live allocations from the arenas plus blocks mapped on their
      // own; free held: released by the program but kept by the allocator.
      const struct mallinfo2 heap = ::mallinfo2();
      std::cout << "heap " << heap.uordblks + heap.hblkhd << " " << heap.fordblks << std::endl;
    } else {
      std::cout << "unknown command" << std::endl;
    }
  }
  (void)(*conn)->Close();
  return 0;
}
