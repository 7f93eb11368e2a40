#pragma once

#include <cstddef>
#include <string>

#include "internal/relayclient/frame_queue.hpp"
#include "internal/wire/buffer_pool.hpp"
#include "internal/wire/bytes.hpp"
#include "internal/wire/error.hpp"

namespace benchapp {

// One photo as a phone sends it: a photo frame whose ciphertext is sealed
// under `secret`, with the parts a bare receiver needs to open it.
struct SealedPhoto {
  wire::Bytes secret;
  wire::Bytes nonce;
  wire::Bytes frame;
  std::size_t plainSize = 0;

  // The tail of the frame: the encrypted photo with its tag.
  wire::ByteView ciphertext() const { return wire::ByteView(frame).last(plainSize + 16); }
};

// `size` bytes of noise (as incompressible as a JPEG) sealed under `secret`,
// its header naming `deviceName`.
wire::Result<SealedPhoto> sealPhoto(wire::Bytes secret, const std::string& deviceName,
                                    std::size_t size);

// A binary frame holding `message` in a buffer from `pool`, as a connection
// hands a message to the app (which then decrypts the photo in it).
relayclient::Frame receivedFrame(wire::BufferPool& pool, wire::ByteView message);

}  // namespace benchapp
