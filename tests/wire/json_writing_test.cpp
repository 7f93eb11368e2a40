/*
 * Checks the exact text of written JSON: first how one string is escaped, then how a whole
 * document is laid out. writeSample makes the same calls for both styles, so the two layouts may
 * differ in white space alone.
 */
#include <gtest/gtest.h>

#include "internal/wire/json_writer.hpp"

namespace {

TEST(JsonString, EscapesForSafeEmbedding) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"<b>&</b>", R"("\u003cb\u003e\u0026\u003c/b\u003e")"},
      {"quote\" back\\slash", R"("quote\" back\\slash")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x01\x1f\x00", 3), R"("\u0001\u001f\u0000")"},
      {"\xe2\x80\xa8 \xe2\x80\xa9", R"("\u2028 \u2029")"},
      {"caf\xc3\xa9 \xf0\x9f\x93\xb7", "\"caf\xc3\xa9 \xf0\x9f\x93\xb7\""},
      {"bad\xff byte", R"("bad\ufffd byte")"},
      {"cut \xe2\x80", R"("cut \ufffd\ufffd")"},
      {"overlong \xc0\xaf", R"("overlong \ufffd\ufffd")"},
      {"surrogate \xed\xa0\x80", R"("surrogate \ufffd\ufffd\ufffd")"},
      {"\x7f", "\"\x7f\""},
  };
  for (const auto& c : cases) {
    std::string out;
    wire::appendJsonString(out, c.in);
    EXPECT_EQ(out, c.out) << c.in;
  }
}

void writeSample(wire::JsonWriter& w) {
  // Puts an object and a number side by side in one array, and empty containers next to filled
  // ones, where commas and line breaks are easiest to get wrong.
  w.beginObject();
  w.key("id").string("a");
  w.key("empty").beginArray().endArray();
  w.key("absent").null();
  w.key("list").beginArray();
  w.beginObject().key("n").integer(-5).key("ok").boolean(true).endObject();
  w.integer(7);
  w.endArray();
  w.key("nested").beginObject().endObject();
  w.endObject();
}

TEST(JsonWriter, CompactHasNoWhiteSpace) {
  wire::JsonWriter w;
  writeSample(w);
  EXPECT_EQ(w.text(),
            R"({"id":"a","empty":[],"absent":null,"list":[{"n":-5,"ok":true},7],"nested":{}})");
}

TEST(JsonWriter, IndentedUsesTwoSpacesAndNoTrailingNewline) {
  wire::JsonWriter w(wire::JsonWriter::Style::kIndented);
  writeSample(w);
  // Empty containers stay on one line, with no break between their brackets.
  EXPECT_EQ(w.text(), R"({
  "id": "a",
  "empty": [],
  "absent": null,
  "list": [
    {
      "n": -5,
      "ok": true
    },
    7
  ],
  "nested": {}
})");
}

}  // namespace
