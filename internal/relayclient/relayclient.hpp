#pragma once

// The relay client: one WebSocket connection to the relay (Conn), the relay's
// control messages, and the receiver that keeps this computer registered.
#include "internal/relayclient/conn.hpp"
#include "internal/relayclient/context.hpp"
#include "internal/relayclient/frame_queue.hpp"
#include "internal/relayclient/messages.hpp"
#include "internal/relayclient/persistent_receiver.hpp"
