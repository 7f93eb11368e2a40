/*
 * A table of awkward texts, each with the two results the notification tests compare against: one
 * for a place that reads markup and one for a place that takes plain text.
 */
#pragma once

#include <string>

namespace notifytest {

// Texts that come from a phone: markup, escape codes, line breaks, NUL,
// bidirectional controls and bytes that are no UTF-8.
struct HostileText {
  std::string in, markup, plain;
};

// Control characters and line separators turn into one space each, so the three bytes "a\0b" give
// "a b". Bidirectional controls vanish without a space, and each invalid byte becomes U+FFFD, so
// "bad\xff\xc3" ends in two of them.
inline const HostileText kHostileTexts[] = {

    {"<img src=x onerror=alert(1)>", "&lt;img src=x onerror=alert(1)&gt;",
     "<img src=x onerror=alert(1)>"},
    {"<b>bold</b> & 'it' \"q\"", "&lt;b&gt;bold&lt;/b&gt; &amp; &#39;it&#39; &quot;q&quot;",
     "<b>bold</b> & 'it' \"q\""},
    {"&amp;", "&amp;amp;", "&amp;"},
    {"\x1b]8;;http://x\x1b\\red\x1b[0m", " ]8;;http://x \\red [0m", " ]8;;http://x \\red [0m"},
    {"one\rtwo\nthree\tfour", "one two three four", "one two three four"},
    {std::string("a\0b", 3), "a b", "a b"},
    {"del\x7f c1\xc2\x85\xc2\x9b.", "del  c1  .", "del  c1  ."},
    {"line\u2028para\u2029", "line para ", "line para "},
    {"photo\u202egpj.exe", "photogpj.exe", "photogpj.exe"},
    {"\u200ea\u200fb\u202ac\u202dd\u2066e\u2069\u061c", "abcde", "abcde"},
    {"caf\xc3\xa9 \xf0\x9f\x93\xb7", "caf\xc3\xa9 \xf0\x9f\x93\xb7",
     "caf\xc3\xa9 \xf0\x9f\x93\xb7"},
    {"bad\xff\xc3", "bad\xef\xbf\xbd\xef\xbf\xbd", "bad\xef\xbf\xbd\xef\xbf\xbd"},
};

}  // namespace notifytest
