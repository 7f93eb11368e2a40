#include "internal/preview/preview.hpp"

#include <vips/vips.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string_view>

namespace preview {
namespace {

// How long one preview may compute before it is stopped; the pixel bound
// keeps any real photo far below it.
constexpr std::chrono::seconds kMaxComputeTime{2};

// The loaders a photo may go through: the photo formats phones send. The
// others libvips has (PDF, SVG, TIFF, ImageMagick and many more) are blocked,
// as each is code that would read what a phone sends.
constexpr std::string_view kAllowedLoaders[] = {
    "VipsForeignLoadJpeg",  "VipsForeignLoadPng",  "VipsForeignLoadWebp",
    "VipsForeignLoadNsgif", "VipsForeignLoadHeif",
};

// The library, set up once for the process. Everything is settled before the
// first decode:
// - no temporary files: an image is held in memory, however large, rather
//   than spilled to disk (the pixel bound keeps it small);
// - no cache of operations, which would keep photos' pixels in memory after
//   their preview is made;
// - one worker thread per preview, so that previews stay off the cores the
//   photo pipeline needs.
base::Status startLibrary() {
  static std::once_flag once;
  static bool started = false;
  std::call_once(once, [] {
    if (vips_init("glimmerdock") != 0) return;
    // The threshold above which libvips decodes an image to a temporary
    // file instead of memory, given as its own command-line option (which
    // also outranks $VIPS_DISC_THRESHOLD): one that no image reaches keeps
    // every image in memory.
    GOptionContext* options = g_option_context_new(nullptr);
    GOptionGroup* group = g_option_group_new("vips", "", "", nullptr, nullptr);
    vips_add_option_entries(group);
    g_option_context_set_main_group(options, group);
    char program[] = "glimmerdock";
    char threshold[] = "--vips-disc-threshold=1000g";
    char* args[] = {program, threshold, nullptr};
    char** argv = args;
    int argc = 2;
    const bool parsed = g_option_context_parse(options, &argc, &argv, nullptr) != 0;
    g_option_context_free(options);
    if (!parsed) return;
    // What goes wrong comes back as each call's error; the library's own
    // warnings about odd files would only fill the log.
    g_log_set_handler(
        "VIPS", G_LOG_LEVEL_WARNING, [](const gchar*, GLogLevelFlags, const gchar*, gpointer) {},
        nullptr);
    vips_cache_set_max(0);
    vips_cache_set_max_mem(0);
    vips_cache_set_max_files(0);
    vips_concurrency_set(1);
    vips_block_untrusted_set(TRUE);
    vips_operation_block_set("VipsForeignLoad", TRUE);
    for (std::string_view loader : kAllowedLoaders) {
      vips_operation_block_set(std::string(loader).c_str(), FALSE);
    }
    started = true;
  });
  if (!started) return base::fail("preview: the image library did not start");
  return {};
}

// The library's error text, taken from its (process-wide) error buffer.
base::Error vipsError(std::string_view step) {
  char* text = vips_error_buffer_copy();
  std::string message = "preview: " + std::string(step);
  if (text != nullptr && *text != '\0') {
    std::string_view detail(text);
    while (!detail.empty() && detail.back() == '\n') detail.remove_suffix(1);
    message += ": " + std::string(detail);
  }
  g_free(text);
  return base::Error{std::move(message), base::ErrorKind::kSyntax};
}

// Owns one reference to a libvips image.
struct ImageRef {
  VipsImage* image = nullptr;
  ImageRef() = default;
  explicit ImageRef(VipsImage* i) : image(i) {}
  ImageRef(const ImageRef&) = delete;
  ImageRef& operator=(const ImageRef&) = delete;
  ~ImageRef() {
    if (image != nullptr) g_object_unref(image);
  }
  // Replaces the image with `next`, a step computed from it.
  void advance(VipsImage* next) {
    if (image != nullptr) g_object_unref(image);
    image = next;
  }
};

// The pixels decoded for a preview of `width` × `height` at `maxSize`: the
// JPEG loader shrinks by 2, 4 or 8 while decoding, the WebP loader by any
// factor; the others decode every pixel (of the first frame).
std::uint64_t decodedPixels(std::string_view loader, std::uint64_t width, std::uint64_t height,
                            int maxSize) {
  const double factor = static_cast<double>(std::max(width, height)) / maxSize;
  double shrink = 1;
  if (loader.starts_with("jpegload")) {
    shrink = factor >= 8 ? 8 : factor >= 4 ? 4 : factor >= 2 ? 2 : 1;
  } else if (loader.starts_with("webpload")) {
    shrink = std::max(1.0, factor);
  }
  const auto side = [shrink](std::uint64_t n) {
    return static_cast<std::uint64_t>(static_cast<double>(n) / shrink) + 1;
  };
  return side(width) * side(height);
}

// Checks the image's header before anything is decoded.
base::Status checkHeader(base::ByteView bytes, int maxSize) {
  const char* loader = vips_foreign_find_load_buffer(bytes.data(), bytes.size());
  if (loader == nullptr) return std::unexpected(vipsError("not an image format that is read"));
  ImageRef header(vips_image_new_from_buffer(bytes.data(), bytes.size(), "", "access",
                                             VIPS_ACCESS_SEQUENTIAL, nullptr));
  if (header.image == nullptr) return std::unexpected(vipsError("read the image's header"));
  const auto width = static_cast<std::uint64_t>(vips_image_get_width(header.image));
  const auto height = static_cast<std::uint64_t>(vips_image_get_height(header.image));
  if (decodedPixels(loader, width, height, maxSize) > kMaxDecodedPixels) {
    return base::fail(base::ErrorKind::kSyntax, "preview: the image is too large (" +
                                                    std::to_string(width) + " × " +
                                                    std::to_string(height) + " pixels)");
  }
  return {};
}

// Stops the computation of a preview once its time is over.
struct Deadline {
  std::chrono::steady_clock::time_point end;
  std::atomic<bool> passed = false;
};

void onEval(VipsImage* image, VipsProgress*, void* data) {
  auto* deadline = static_cast<Deadline*>(data);
  if (std::chrono::steady_clock::now() > deadline->end) {
    deadline->passed = true;
    vips_image_set_kill(image, TRUE);
  }
}

// Turns a thumbnail into 8-bit sRGB or grey, what JPEG and PNG hold.
base::Status toEightBit(ImageRef& picture) {
  VipsImage* next = nullptr;
  const VipsInterpretation kind = vips_image_get_interpretation(picture.image);
  if (kind == VIPS_INTERPRETATION_GREY16 || kind == VIPS_INTERPRETATION_B_W) {
    if (vips_colourspace(picture.image, &next, VIPS_INTERPRETATION_B_W, nullptr) != 0) {
      return std::unexpected(vipsError("convert to grey"));
    }
  } else if (kind != VIPS_INTERPRETATION_sRGB ||
             vips_image_get_format(picture.image) != VIPS_FORMAT_UCHAR) {
    if (vips_colourspace(picture.image, &next, VIPS_INTERPRETATION_sRGB, nullptr) != 0) {
      return std::unexpected(vipsError("convert to sRGB"));
    }
  }
  if (next != nullptr) picture.advance(next);
  if (vips_image_get_format(picture.image) != VIPS_FORMAT_UCHAR) {
    if (vips_cast_uchar(picture.image, &next, nullptr) != 0) {
      return std::unexpected(vipsError("convert to 8 bits"));
    }
    picture.advance(next);
  }
  return {};
}

}  // namespace

base::Result<Preview> makePreview(base::ByteView bytes, int maxSize, Encoding encoding) {
  if (maxSize < 1) return base::fail("preview: the size must be at least 1 pixel");
  maxSize = std::min(maxSize, kMaxPreviewSize);
  if (bytes.empty()) return base::fail(base::ErrorKind::kSyntax, "preview: the photo is empty");
  if (auto started = startLibrary(); !started) return std::unexpected(started.error());
  if (auto checked = checkHeader(bytes, maxSize); !checked) {
    return std::unexpected(checked.error());
  }

  // Loads through the same loader, shrinking while decoding where it can,
  // applies the EXIF orientation and scales down (never up) to fit.
  // The first frame only, which is every loader's default; a file cut short
  // is an error rather than a grey-filled picture.
  VipsImage* thumbnail = nullptr;
  if (vips_thumbnail_buffer(const_cast<std::uint8_t*>(bytes.data()), bytes.size(), &thumbnail,
                            maxSize, "height", maxSize, "size", VIPS_SIZE_DOWN, "option_string",
                            "fail_on=truncated", nullptr) != 0) {
    return std::unexpected(vipsError("decode the image"));
  }
  ImageRef picture(thumbnail);
  if (auto converted = toEightBit(picture); !converted) return std::unexpected(converted.error());

  Deadline deadline{.end = std::chrono::steady_clock::now() + kMaxComputeTime};
  vips_image_set_progress(picture.image, TRUE);
  g_signal_connect(picture.image, "eval", G_CALLBACK(onEval), &deadline);

  const bool png = encoding == Encoding::kPng || vips_image_hasalpha(picture.image) != 0;
  void* out = nullptr;
  std::size_t length = 0;
  const int saved =
      png ? vips_pngsave_buffer(picture.image, &out, &length, "strip", TRUE, "compression", 6,
                                nullptr)
          : vips_jpegsave_buffer(picture.image, &out, &length, "strip", TRUE, "Q", 82, nullptr);
  if (saved != 0) {
    if (deadline.passed) {
      vips_error_clear();
      return base::fail(base::ErrorKind::kSyntax, "preview: the image took too long to decode");
    }
    return std::unexpected(vipsError("make the preview"));
  }
  Preview made{png ? "image/png" : "image/jpeg", vips_image_get_width(picture.image),
               vips_image_get_height(picture.image), base::Bytes(length)};
  std::copy_n(static_cast<const std::uint8_t*>(out), length, made.Bytes.begin());
  g_free(out);
  return made;
}

}  // namespace preview
