/*
 * Checks how JSON text becomes a value and how a value fills a record, with the exact error texts
 * of both steps. Many tests go through readRecord, which parses the text and reads the object into
 * a Record; others call parseJson or the key comparison directly, to look at values, error kinds
 * and offsets. Lone surrogate escapes get tests of their own, as they change the strings read but
 * must not shift later offsets.
 */
#include <gtest/gtest.h>

#include "internal/wire/json_reader.hpp"

namespace {

// The defaults show through: a null leaves receiverId empty and names unset. names is optional so
// that an empty list can be told from none at all.
struct Record {
  std::string receiverId;
  std::int64_t size = 0;
  bool flag = false;
  std::optional<std::vector<std::string>> names;
};

base::Result<Record> readRecord(std::string_view text) {
  auto value = wire::parseJson(text);
  // Errors of both steps pass on unchanged, so a test sees the parser's "syntax error" as well as
  // the reader's "cannot read".
  if (!value) return std::unexpected(value.error());
  Record r;
  auto status = wire::readObject(
      *value, "",
      {wire::jsonField("receiverId", r.receiverId), wire::jsonField("size", r.size),
       wire::jsonField("flag", r.flag),
       wire::jsonListField("names", r.names,
                           [](const wire::JsonValue& v, const std::string& path, std::string& out) {
                             // The path arrives with the element's index in it, which is how an
                             // error can name "names[0]".
                             return wire::readJson(v, path, out);
                           })});
  if (!status) return std::unexpected(status.error());
  return r;
}

TEST(JsonReading, MatchesKeysExactlyThenByFoldedCase) {
  // The last matching key wins, whatever its case: "folded" replaces "exact", although only the
  // earlier key matches letter for letter. Folding changes case alone, so "receiver_id" counts as
  // an unknown key and is skipped.
  const struct {
    std::string json, receiverId;
  } cases[] = {
      {R"({"receiverId":"a"})", "a"},
      {R"({"RECEIVERID":"b"})", "b"},
      {R"({"receiverid":"c","unknown":{"deep":[1,2]}})", "c"},
      // U+212A KELVIN SIGN folds to k; U+017F LONG S folds to s.
      {"{\"si\xc5\xbf"
       "e\":1,\"receiverId\":\"d\"}",
       "d"},
      {R"({"receiverId":"first","receiverId":"last"})", "last"},
      {R"({"receiverId":"exact","RECEIVERID":"folded"})", "folded"},
      {R"({"receiverId":null})", ""},
      {R"({"receiver_id":"x"})", ""},
  };
  for (const auto& c : cases) {
    auto r = readRecord(c.json);
    ASSERT_TRUE(r) << c.json << ": " << r.error().message;
    EXPECT_EQ(r->receiverId, c.receiverId) << c.json;
  }
}

TEST(JsonReading, KelvinSignMatchesK) {
  // The Kelvin sign takes three bytes and the k one, so keys of different byte length can still be
  // equal.
  EXPECT_TRUE(
      wire::jsonKeyFoldEquals("\xe2\x84\xaa"
                              "ey",
                              "key"));
  EXPECT_TRUE(wire::jsonKeyFoldEquals("\xc5\xbfize", "size"));
  EXPECT_FALSE(wire::jsonKeyFoldEquals("keys", "key"));
  EXPECT_FALSE(wire::jsonKeyFoldEquals("ke", "key"));
}

TEST(JsonReading, ReadsIntegersBoolsAndLists) {
  // The integer is the lowest that 64 bits hold; its positive counterpart does not fit. A null in
  // a list keeps its place as an empty string.
  auto r = readRecord(R"({"size":-9223372036854775808,"flag":true,"names":["a",null,"b"]})");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->size, INT64_MIN);
  EXPECT_TRUE(r->flag);
  EXPECT_EQ(r->names, (std::vector<std::string>{"a", "", "b"}));

  auto empty = readRecord(R"({"names":[]})");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->names, std::vector<std::string>{});
  auto absent = readRecord(R"({"names":null})");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->names.has_value());
}

TEST(JsonReading, FailsTheWholeReadOnBadInput) {
  // The message for a number depends on its form: 1.0 and 1e3 are refused although whole;
  // 9223372036854775808, one above the 64-bit maximum, overflows; 99999999999999999999 is too
  // large even for an unsigned 64-bit integer and gets the non-integer text. The "" in the last
  // case is the path readRecord passes for the top-level object.
  const struct {
    std::string json, error;
  } cases[] = {
      {"", "json: unexpected end of JSON input"},
      {"   ", "json: unexpected end of JSON input"},
      {R"({"size":1)", "json: unexpected end of JSON input"},
      {"not json", "json: syntax error at offset 0"},
      {R"({} {})", "json: extra data at offset 3"},
      {R"({"size":"1"})", R"(json: cannot read string into "size" (want integer))"},
      {R"({"size":1.0})",
       R"(json: cannot read non-integer number into "size" (want 64-bit integer))"},
      {R"({"size":1e3})",
       R"(json: cannot read non-integer number into "size" (want 64-bit integer))"},
      {R"({"size":9223372036854775808})",
       R"(json: number 9223372036854775808 overflows "size" (want 64-bit integer))"},
      {R"({"size":99999999999999999999})",
       R"(json: cannot read non-integer number into "size" (want 64-bit integer))"},
      {R"({"flag":1})", R"(json: cannot read number into "flag" (want bool))"},
      {R"({"receiverId":7})", R"(json: cannot read number into "receiverId" (want string))"},
      {R"({"names":"a"})", R"(json: cannot read string into "names" (want array))"},
      {R"({"names":[1]})", R"(json: cannot read number into "names[0]" (want string))"},
      {R"([])", R"(json: cannot read array into "" (want object))"},
  };
  for (const auto& c : cases) {
    auto r = readRecord(c.json);
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error().message, c.error) << c.json;
  }
}

// Text that is no JSON is a syntax error that says where reading stopped; a
// value of the wrong type reads fine as JSON and is an error of another kind.
TEST(JsonReading, SyntaxErrorsCarryTheirKindAndOffset) {
  // For text that ends too soon the offset is its length, 9 for {"size":1. Otherwise it is the
  // byte that does not fit: in [1,] the bracket at 3, where a value was due.
  const struct {
    std::string json;
    std::size_t offset;
  } cases[] = {
      {"", 0},         {"   ", 3},        {R"({"size":1)", 9},
      {"not json", 0}, {R"({} {})", 3},   {R"(["\ud83d",x])", 10},
      {R"([1,])", 3},  {R"({"a" 1})", 5},
  };
  for (const auto& c : cases) {
    auto value = wire::parseJson(c.json);
    ASSERT_FALSE(value) << c.json;
    EXPECT_EQ(value.error().kind, base::ErrorKind::kSyntax) << c.json;
    EXPECT_EQ(value.error().offset, c.offset) << c.json << ": " << value.error().message;
  }
  auto wrongType = readRecord(R"({"size":"1"})");
  ASSERT_FALSE(wrongType);
  EXPECT_EQ(wrongType.error().kind, base::ErrorKind::kFailed);
  // The text itself parsed, so there is no place where reading stopped and no offset.
  EXPECT_EQ(wrongType.error().offset, std::nullopt);
}

TEST(JsonReading, TopLevelNullReadsAsEmptyRecord) {
  // White space around the value is allowed, and null reads like an object without keys.
  auto r = readRecord(" null ");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->receiverId, "");
}

// A surrogate escape without its other half reads as U+FFFD, as the JSON
// grammar allows it and a phone that cuts a name inside an emoji sends it.
TEST(JsonReading, LoneSurrogateEscapesReadAsReplacementCharacter) {
  const std::string fffd = "\xEF\xBF\xBD";
  const std::string grinning = "\xF0\x9F\x98\x80";  // U+1F600, \ud83d\ude00
  const struct {
    std::string json;
    std::vector<std::string> strings;
  } cases[] = {
      {R"(["Bob\ud83d"])", {"Bob" + fffd}},
      {R"(["\ude00x"])", {fffd + "x"}},
      {R"(["\ud83d\ud83d"])", {fffd + fffd}},
      {R"(["\ud83d\ud83d\ude00"])", {fffd + grinning}},
      {R"(["\ude00\ud83d"])", {fffd + fffd}},
      {R"(["\ud83d\ude00"])", {grinning}},
      {R"(["\uD83D\uDE00", "\uD83d\uDe00"])", {grinning, grinning}},
      {R"(["\uD83D", "\uDBFF", "\uDC00"])", {fffd, fffd, fffd}},
      {R"(["\ud83dx", "\ud83d\n", "\ud83d\u0041"])", {fffd + "x", fffd + "\n", fffd + "A"}},
      // Escaped backslashes: "\\ud83d" is a backslash and five letters.
      {R"(["\\ud83d", "\\\ud83d", "\\", "\ud83d"])", {"\\ud83d", "\\" + fffd, "\\", fffd}},
      {R"(["a\"\ud83d\"", "\u00e9"])", {"a\"" + fffd + "\"", "\xC3\xA9"}},
  };
  for (const auto& c : cases) {
    auto value = wire::parseJson(c.json);
    ASSERT_TRUE(value) << c.json << ": " << value.error().message;
    ASSERT_TRUE(value->is_array()) << c.json;
    std::vector<std::string> strings;
    for (const auto& element : value->get_array()) {
      strings.emplace_back(element.get_string().data(), element.get_string().size());
    }
    EXPECT_EQ(strings, c.strings) << c.json;
  }
}

TEST(JsonReading, LoneSurrogatesInKeysAndRecordsReadToo) {
  // The second key is unknown to Record, yet its escape must not fail the read; parseJson below
  // shows that the key itself is kept as U+FFFD.
  auto r = readRecord(R"({"receiverId":"id\uDBFF", "\ud800":1})");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->receiverId, "id\xEF\xBF\xBD");
  auto value = wire::parseJson(R"({"\ud800":1})");
  ASSERT_TRUE(value);
  EXPECT_NE(value->get_object().find("\xEF\xBF\xBD"), value->get_object().end());
}

TEST(JsonReading, ErrorOffsetsAfterALoneSurrogateStayRight) {
  // Offsets count bytes of the text as given: an escape takes six, so x is at 10 after one and at
  // 16 after two, though the strings read are only three and four bytes long.
  const struct {
    std::string json, error;
  } cases[] = {
      {R"(["\ud83d",x])", "json: syntax error at offset 10"},
      {R"(["\ud83d\ude00",x])", "json: syntax error at offset 16"},
      {R"(["\ud83d"] x)", "json: extra data at offset 11"},
      {R"(["\ud83d)", "json: unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    auto value = wire::parseJson(c.json);
    ASSERT_FALSE(value) << c.json;
    EXPECT_EQ(value.error().message, c.error) << c.json;
  }
}

}  // namespace
