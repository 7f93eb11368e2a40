#pragma once

#include <cstddef>
#include <string>

#include "internal/base/buffer_pool.hpp"
#include "internal/base/bytes.hpp"
#include "internal/base/error.hpp"
#include "internal/relayclient/frame_queue.hpp"

namespace benchapp {

// One photo as a phone sends it: a photo frame whose ciphertext is sealed
// under `secret`, with the parts a bare receiver needs to open it.
struct SealedPhoto {
  base::Bytes secret;
  base::Bytes nonce;
  base::Bytes frame;
  std::size_t plainSize = 0;

  // The tail of the frame: the encrypted photo with its tag.
  base::ByteView ciphertext() const { return base::ByteView(frame).last(plainSize + 16); }
};

// `size` bytes of noise (as incompressible as a JPEG) sealed under `secret`,
// its header naming `deviceName`.
base::Result<SealedPhoto> sealPhoto(base::Bytes secret, const std::string& deviceName,
                                    std::size_t size);

// A binary frame holding `message` in a buffer from `pool`, as a connection
// hands a message to the app (which then decrypts the photo in it).
relayclient::Frame receivedFrame(base::BufferPool& pool, base::ByteView message);

}  // namespace benchapp
