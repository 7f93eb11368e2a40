/*
 * Makes a photo of noise, encrypts it and encodes it as a frame, keeping the secret and the nonce
 * beside it for whoever opens it. It also wraps message bytes as a received binary frame in a
 * pooled buffer.
 */
#include "bench/app/sealed_photo.hpp"

#include <cstring>
#include <random>

#include "internal/crypto/crypto.hpp"
#include "internal/photoframe/photoframe.hpp"
#include "internal/wire/base64.hpp"

namespace benchapp {

base::Result<SealedPhoto> sealPhoto(base::Bytes secret, const std::string& deviceName,
                                    std::size_t size) {
  base::Bytes plain(size);
  // Seeded with the size, so photos of equal size have the same plaintext in every run.
  std::mt19937_64 random(size);
  for (std::size_t at = 0; at < size; at += sizeof(std::uint64_t)) {
    const std::uint64_t word = random();
    // The last word is cut to fit: with size 10, the second pass copies 2 bytes.
    std::memcpy(plain.data() + at, &word, std::min(sizeof word, size - at));
  }
  auto sealed = crypto::Encrypt(secret, plain);
  if (!sealed) return std::unexpected(sealed.error());
  photoframe::Header header{.DeviceName = deviceName,
                            .Filename = "IMG_0001.jpg",
                            .Timestamp = "2025-03-01T14:25:30+01:00",
                            .Nonce = wire::base64Encode(sealed->Nonce),
                            .OriginalSize = static_cast<std::int64_t>(size)};
  SealedPhoto photo;
  photo.secret = std::move(secret);
  photo.nonce = std::move(sealed->Nonce);
  photo.frame = photoframe::Encode(header, sealed->Ciphertext);
  photo.plainSize = size;
  return photo;
}

relayclient::Frame receivedFrame(base::BufferPool& pool, base::ByteView message) {
  base::PooledBuffer data = pool.take();
  // If the buffer cannot grow to the message's size, the caller gets an empty frame.
  if (!data.resize(message.size())) return {};
  std::memcpy(data.data(), message.data(), message.size());
  return {relayclient::kBinaryMessage, std::move(data)};
}

}  // namespace benchapp
