/*
 * Checks how a frame is taken apart: four bytes of big-endian header length, a JSON header, then
 * the ciphertext up to the end. The two frame helpers build the input, one with a length field
 * that may lie and one with a true one, and tables of cases run it through Decode or DecodeHeader.
 * Failures are compared by their exact message and, where it matters, by the byte offset and kind
 * of the error. The remaining tests fix the header limit, the cutting of long names and the fact
 * that the ciphertext is a view into the message.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "internal/photoframe/photoframe.hpp"
#include "internal/wire/json_reader.hpp"

namespace {

// Expected word for word. The first is for messages of fewer than four bytes, the second for a
// length field larger than what follows it.
constexpr const char* kTooShort = "photoframe: message too short to contain a header length";
constexpr const char* kTooLong = "photoframe: header length exceeds message size";

// A frame whose length field says `length`, followed by `rest` as it is.
base::Bytes frame(std::uint32_t length, std::string_view rest) {
  base::Bytes out;
  out.reserve(4 + rest.size());
  // Highest byte first: 256 becomes 00 00 01 00. The cast keeps the low eight bits of each shifted
  // value.
  for (int shift : {24, 16, 8, 0}) out.push_back(static_cast<std::uint8_t>(length >> shift));
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

// A frame with an honest length field: header then ciphertext.
base::Bytes frame(std::string_view header, std::string_view ciphertext) {
  // The number picks the overload above. So does a literal 0 in the cases below, because a
  // conversion between integers is preferred to one into string_view.
  return frame(static_cast<std::uint32_t>(header.size()),
               std::string(header) + std::string(ciphertext));
}

// Asks the JSON reader for its own message, so the cases below demand that Decode passes it on
// unchanged, without repeating its wording here. Gives an empty text if the header reads.
std::string jsonError(std::string_view header) {
  auto value = wire::parseJson(header);
  return value ? "" : value.error().message;
}

TEST(Decode, RejectsFramesThatCannotHoldTheirHeader) {
  struct Case {
    const char* name;
    base::Bytes message;
    std::string error;
  };
  // The length cases sit on the edges: 255 bytes for 256 announced is one short, and adding 4 to
  // 0xFFFFFFFF in 32 bits would wrap to 3 and seem to fit. That case also shows that Decode
  // compares with the message size before it applies its header limit. In the cut-off object the
  // missing brace is the first ciphertext byte and must not be read as part of the header.
  // 9223372036854775808 is one more than a signed 64-bit integer holds.
  const Case cases[] = {
      {"empty", {}, kTooShort},
      {"one byte", {0}, kTooShort},
      {"two bytes", {0, 0}, kTooShort},
      {"three bytes", {0, 0, 0}, kTooShort},
      {"5 announced, 3 there", frame(5, "{} "), kTooLong},
      {"4 GiB announced", frame(0xFFFFFFFF, R"({"a":1})"), kTooLong},
      {"256 announced, 255 there", frame(256, std::string(255, ' ')), kTooLong},
      {"length 0", frame(0, "{}"), jsonError("")},
      {"object then more", frame(R"({"filename":"a"}x)", ""), jsonError(R"({"filename":"a"}x)")},
      {"two objects", frame("{}{}", ""), jsonError("{}{}")},
      {"not JSON", frame("photo", "ciphertext"), jsonError("photo")},
      {"cut-off object", frame(R"({"filename":"a")", "}"), jsonError(R"({"filename":"a")")},
      {"array", frame("[1]", ""), R"(json: cannot read array into "header" (want object))"},
      {"size as text", frame(R"({"originalSize":"12"})", ""),
       R"(json: cannot read string into "header.originalSize" (want integer))"},
      {"size with fraction", frame(R"({"originalSize":1.5})", ""),
       R"(json: cannot read non-integer number into "header.originalSize" (want 64-bit integer))"},
      {"size beyond 64 bits", frame(R"({"originalSize":9223372036854775808})", ""),
       R"(json: number 9223372036854775808 overflows "header.originalSize" (want 64-bit integer))"},
      {"compressed as text", frame(R"({"compressed":"yes"})", ""),
       R"(json: cannot read string into "header.compressed" (want bool))"},
      {"name as number", frame(R"({"deviceName":5})", ""),
       R"(json: cannot read number into "header.deviceName" (want string))"},
  };
  for (const auto& c : cases) {
    auto decoded = photoframe::Decode(c.message);
    ASSERT_FALSE(decoded) << c.name;
    // Guards against a case whose header reads after all, for which jsonError would give an empty
    // text.
    EXPECT_FALSE(c.error.empty()) << c.name;
    EXPECT_EQ(decoded.error().message, c.error) << c.name;
  }
}

// A frame that does not read is a syntax error that says at which byte of
// the whole message reading stopped; a header of the wrong shape is not.
TEST(Decode, SyntaxErrorsSayWhereInTheMessage) {
  // Offsets count from the start of the message, length field included. With 5 announced and 3
  // there, reading stops at the end, 4 + 3 = 7. In the object followed by x, the object takes 16
  // bytes, so the x is at 4 + 16 = 20. The array is valid JSON of the wrong type and has no
  // offset.
  const struct {
    const char* name;
    base::Bytes message;
    std::optional<std::size_t> offset;
  } cases[] = {
      {"empty", {}, 0},
      {"three bytes", {0, 0, 0}, 3},
      {"5 announced, 3 there", frame(5, "{} "), 7},
      {"length 0", frame(0, "{}"), 4},
      {"not JSON", frame("photo", "ciphertext"), 4},
      {"object then more", frame(R"({"filename":"a"}x)", ""), 20},
      {"array", frame("[1]", ""), std::nullopt},
  };
  for (const auto& c : cases) {
    auto decoded = photoframe::Decode(c.message);
    ASSERT_FALSE(decoded) << c.name;
    EXPECT_EQ(decoded.error().offset, c.offset) << c.name << ": " << decoded.error().message;
    // The offset and the kind go together: an error with a place is a syntax error, one without is
    // a plain failure.
    EXPECT_EQ(decoded.error().kind, c.offset ? base::ErrorKind::kSyntax : base::ErrorKind::kFailed)
        << c.name;
  }
}

TEST(Decode, ReadsHeaderFieldsAndTakesTheRestAsCiphertext) {
  struct Case {
    const char* name;
    base::Bytes message;
    photoframe::Header header;
    std::string ciphertext;
  };
  // The values are given by position, so they depend on the order of the fields in Header.
  const photoframe::Header full{"Pixel 8",          "IMG_0001.jpg", "2026-12-16T12:10:29.5+01:00",
                                "AAECAwQFBgcICQoL", 1234567,        true};
  // Fields not named in an expected header keep their defaults, so comparing whole headers also
  // shows that nothing else was filled in. Null counts as a missing key, and Decode does not judge
  // the values it carries: a size of -5 passes.
  const Case cases[] = {
      {"every field",
       frame(R"({"deviceName":"Pixel 8","filename":"IMG_0001.jpg",)"
             R"("timestamp":"2026-12-16T12:10:29.5+01:00","nonce":"AAECAwQFBgcICQoL",)"
             R"("originalSize":1234567,"compressed":true})",
             "sealed photo and tag"),
       full, "sealed photo and tag"},
      {"keys in other letter case",
       frame(R"({"DEVICENAME":"Pixel 8","FileName":"IMG_0001.jpg",)"
             R"("TimeStamp":"2026-12-16T12:10:29.5+01:00","Nonce":"AAECAwQFBgcICQoL",)"
             R"("ORIGINALSIZE":1234567,"Compressed":true})",
             "x"),
       full, "x"},
      {"extra keys ignored",
       frame(R"({"filename":"a.jpg","exif":{"iso":100},"version":[2]})", "ct"),
       {.Filename = "a.jpg"},
       "ct"},
      {"missing keys stay empty", frame("{}", "ct"), {}, "ct"},
      {"null leaves a field empty",
       frame(R"({"filename":null,"compressed":null})", "ct"),
       {},
       "ct"},
      {"compressed false", frame(R"({"compressed":false})", "ct"), {}, "ct"},
      {"white space around the header",
       frame(" \n\t{ \"filename\" : \"b\" }\r\n ", "ct"),
       {.Filename = "b"},
       "ct"},
      {"header fills the message", frame(R"({"filename":"c"})", ""), {.Filename = "c"}, ""},
      {"negative size carried as given",
       frame(R"({"originalSize":-5})", ""),
       {.OriginalSize = -5},
       ""},
      // 00 00 01 00 is 256, not 65536: big-endian.
      {"length field 00 00 01 00", frame(256, "{}" + std::string(254, ' ') + "tail"), {}, "tail"},
  };
  for (const auto& c : cases) {
    auto decoded = photoframe::Decode(c.message);
    ASSERT_TRUE(decoded) << c.name << ": " << decoded.error().message;
    EXPECT_EQ(decoded->Header, c.header) << c.name;
    EXPECT_EQ(base::asText(decoded->Ciphertext), c.ciphertext) << c.name;
  }
}

// The header is read only up to its limit, so that what a sender can make the
// desktop parse and keep stays small.
TEST(Decode, RefusesAHeaderLongerThanFourKilobytes) {
  // A header of exactly `size` bytes: an object padded with spaces.
  const auto header = [](std::size_t size) {
    // The object takes 16 bytes, so 4096 means 4080 spaces after it. A size below 16 would wrap in
    // the subtraction.
    const std::string object = R"({"filename":"a"})";
    return object + std::string(size - object.size(), ' ');
  };
  const std::string tooLong = "photoframe: header longer than 4096 bytes";
  const struct {
    const char* name;
    base::Bytes message;
    std::string error;  // empty: reads
  } cases[] = {
      {"4096 bytes", frame(header(4096), "ct"), ""},
      {"4097 bytes", frame(header(4097), "ct"), tooLong},
      {"2 MiB", frame(header(std::size_t{2} << 20), "ct"), tooLong},
  };
  // Ties the constant to the number written out in the message above.
  EXPECT_EQ(photoframe::kMaxHeaderBytes, 4096u);
  for (const auto& c : cases) {
    auto decoded = photoframe::Decode(c.message);
    if (c.error.empty()) {
      ASSERT_TRUE(decoded) << c.name << ": " << decoded.error().message;
      EXPECT_EQ(decoded->Header.Filename, "a") << c.name;
      EXPECT_EQ(base::asText(decoded->Ciphertext), "ct") << c.name;
    } else {
      ASSERT_FALSE(decoded) << c.name;
      EXPECT_EQ(decoded.error().message, c.error) << c.name;
      // The error points at the first header byte, just after the length field.
      EXPECT_EQ(decoded.error().offset, 4u) << c.name;
    }
  }
}

// Device and file names longer than 255 bytes are cut as they are read, and
// never inside a UTF-8 sequence; the other texts are carried whole.
TEST(Decode, CutsLongNamesAtACharacterBoundary) {
  // The limit of 255 is not a multiple of two or four, so these letters can straddle it. 127
  // two-byte letters make 254 bytes and the next would end at 256; with one byte before them they
  // end at exactly 255. 63 emoji make 252 bytes and the next would end at 256.
  const std::string e = "\xc3\xa9";          // é, 2 bytes
  const std::string camera = "\xf0\x9f\x93\xb7";  // 📷, 4 bytes
  const auto repeat = [](const std::string& text, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += text;
    return out;
  };
  const struct {
    const char* name;
    std::string sent;
    std::string kept;
  } cases[] = {
      {"short", "Pixel 8", "Pixel 8"},
      {"exactly 255 bytes", std::string(255, 'a'), std::string(255, 'a')},
      {"256 bytes", std::string(256, 'a'), std::string(255, 'a')},
      {"1500 bytes", std::string(1500, 'b'), std::string(255, 'b')},
      {"two-byte letters, the last one across the limit", repeat(e, 200), repeat(e, 127)},
      {"one byte then two-byte letters ending at the limit", "x" + repeat(e, 200),
       "x" + repeat(e, 127)},
      {"four-byte emoji", repeat(camera, 100), repeat(camera, 63)},
  };
  for (const auto& c : cases) {
    // Longer than 255 bytes on purpose, to show that the timestamp is not cut. The whole header
    // must still stay within 4096 bytes: the longest case has two names of 1500 bytes, these 300
    // and 46 bytes of keys and punctuation, 3346 in all.
    const std::string timestamp(300, 't');
    const std::string json = R"({"deviceName":")" + c.sent + R"(","filename":")" + c.sent +
                       R"(","timestamp":")" + timestamp + R"("})";
    auto decoded = photoframe::Decode(frame(json, "ct"));
    ASSERT_TRUE(decoded) << c.name << ": " << decoded.error().message;
    EXPECT_EQ(decoded->Header.DeviceName, c.kept) << c.name;
    EXPECT_EQ(decoded->Header.Filename, c.kept) << c.name;
    EXPECT_EQ(decoded->Header.Timestamp, timestamp) << c.name;
    // The names are cut in the same way when only the header is read.
    auto onlyHeader = photoframe::DecodeHeader(frame(json, ""));
    ASSERT_TRUE(onlyHeader) << c.name;
    EXPECT_EQ(onlyHeader->DeviceName, c.kept) << c.name;
  }
}

TEST(Decode, CiphertextIsTheTailOfTheMessageNotACopy) {
  const base::Bytes message = frame(R"({"filename":"a"})", "sealed");
  auto decoded = photoframe::Decode(message);
  ASSERT_TRUE(decoded) << decoded.error().message;
  // Four bytes of length and 16 of header come before it. Because the pointers are the same, the
  // message must outlive what was decoded from it.
  EXPECT_EQ(decoded->Ciphertext.data(), message.data() + 4 + 16);
  EXPECT_EQ(decoded->Ciphertext.data() + decoded->Ciphertext.size(),
            message.data() + message.size());
}

// The flag is carried and nothing else: the same frame with compressed true
// differs from one without it in that field alone.
TEST(Decode, CompressedChangesNothingButTheFlag) {
  const base::Bytes withFlag = frame(R"({"filename":"a","compressed":true})", "ct");
  const base::Bytes withoutFlag = frame(R"({"filename":"a"})", "ct");
  auto with = photoframe::Decode(withFlag);
  auto without = photoframe::Decode(withoutFlag);
  ASSERT_TRUE(with);
  ASSERT_TRUE(without);
  EXPECT_TRUE(with->Header.Compressed);
  EXPECT_FALSE(without->Header.Compressed);
  // With the one expected difference removed, the whole headers can be compared, and a field added
  // to the comparison later is covered too.
  with->Header.Compressed = false;
  EXPECT_EQ(with->Header, without->Header);
  EXPECT_EQ(base::asText(with->Ciphertext), base::asText(without->Ciphertext));
}

}  // namespace

namespace {

// Reads a header while the rest of the frame is still on its way, so the input may stop anywhere.
TEST(DecodeHeader, ReadsTheHeaderFromTheFirstBytesOfAFrame) {
  const std::string header = R"({"filename":"IMG_1.jpg","nonce":"bm9uY2U="})";
  const base::Bytes whole = frame(header, "ciphertext that has not arrived yet");
  // The header is 43 bytes, so 47 bytes of the frame are enough and 46 are not. In the last case
  // the length field exceeds both the limit and the four bytes present, and the limit is reported:
  // a reader can give up without waiting for the header. The largest possible limit would wrap if
  // the four length bytes were added to it.
  const struct {
    const char* name;
    std::size_t bytes;  // of `whole` that have arrived
    std::size_t limit;  // headerMax
    std::string error;  // empty: reads
  } cases[] = {
      {"header and all the rest", whole.size(), 64 << 10, ""},
      {"header only", 4 + header.size(), 64 << 10, ""},
      {"header exactly at the limit", 4 + header.size(), header.size(), ""},
      {"no limit", 4 + header.size(), std::numeric_limits<std::size_t>::max(), ""},
      {"header cut off", 4 + header.size() - 1, 64 << 10, kTooLong},
      {"length cut off", 3, 64 << 10, kTooShort},
      {"header over the limit", whole.size(), header.size() - 1,
       "photoframe: header longer than " + std::to_string(header.size() - 1) + " bytes"},
      {"over the limit is told before the header arrives", 4, 10,
       "photoframe: header longer than 10 bytes"},
  };
  for (const auto& c : cases) {
    // Only a prefix of the same frame is passed, as if the rest had not arrived.
    auto read = photoframe::DecodeHeader(base::ByteView(whole).first(c.bytes), c.limit);
    if (c.error.empty()) {
      ASSERT_TRUE(read) << c.name << ": " << read.error().message;
      EXPECT_EQ(read->Filename, "IMG_1.jpg") << c.name;
      EXPECT_EQ(read->Nonce, "bm9uY2U=") << c.name;
    } else {
      ASSERT_FALSE(read) << c.name;
      EXPECT_EQ(read.error().message, c.error) << c.name;
    }
  }
  // The length alone needs just the first four bytes, and there is no value with fewer.
  EXPECT_EQ(photoframe::HeaderLength(whole), header.size());
  EXPECT_EQ(photoframe::HeaderLength(base::ByteView(whole).first(3)), std::nullopt);
}

}  // namespace
