#pragma once

// The relay client: one WebSocket connection to the relay (Conn) and the
// receiver that keeps this computer registered. The relay's control messages
// are wire::RelayMessage (internal/wire/relay_messages.hpp).
#include "internal/relayclient/conn.hpp"
#include "internal/relayclient/context.hpp"
#include "internal/relayclient/frame_queue.hpp"
#include "internal/relayclient/persistent_receiver.hpp"
