/*
 * Checks how the app's page is answered from a set of files held in memory, with no window opened.
 * A table of requests goes through servePage, which settles status, content type and body from the
 * method and path. A second test gives withBridgeScript small documents to pin where the script
 * lands and how it is escaped.
 */
#include <gtest/gtest.h>

#include "internal/shell/page.hpp"

namespace {

const shell::PageFiles kPage = {
    {"index.html", "<!doctype html><html><head><title>t</title></head><body></body></html>"},
    {"assets/app-1a2b.js", "console.log(1)"},
    {"assets/app-1a2b.css", "body{}"},
};

TEST(PageServing, AnswersEachPathAsTheWindowServesIt) {
  const std::string bridged =
      "<!doctype html><html><head><script>B()</script><title>t</title></head><body></body></html>";
  struct Case {
    std::string method, path;
    int status;
    std::string type, body;
  };
  // A query does not affect the lookup, and ".." is not resolved: "/assets/../index.html" gets 404
  // although index.html exists. The HEAD row still expects the full body.
  const std::vector<Case> cases = {
      {"GET", "/", 200, "text/html; charset=utf-8", bridged},
      {"GET", "/index.html", 200, "text/html; charset=utf-8", bridged},
      {"GET", "/?x=1", 200, "text/html; charset=utf-8", bridged},
      {"GET", "/assets/app-1a2b.js", 200, "text/javascript; charset=utf-8", "console.log(1)"},
      {"HEAD", "/assets/app-1a2b.css", 200, "text/css; charset=utf-8", "body{}"},
      {"GET", "/assets/missing.js", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"GET", "/assets/../index.html", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"POST", "/index.html", 405, "text/plain; charset=utf-8", "405 method not allowed\n"},
  };
  for (const auto& c : cases) {
    auto answer = shell::servePage(kPage, "B()", c.method, c.path);
    EXPECT_EQ(answer.Status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(answer.ContentType, c.type) << c.path;
    EXPECT_EQ(answer.Body, c.body) << c.path;
  }
}

TEST(PageServing, BridgeScriptGoesFirstInTheHeadAndCannotCloseItsElement) {
  EXPECT_EQ(shell::withBridgeScript("<HTML><Head lang=\"en\"><script src=a></script></head>", "x"),
            "<HTML><Head lang=\"en\"><script>x</script><script src=a></script></head>");
  // "<header>" begins like "<head" but is no head element, so the script goes before everything.
  EXPECT_EQ(shell::withBridgeScript("<header></header>", "x"),
            "<script>x</script><header></header>");
  // An HTML parser ends a script at the first "</script>", even inside a string; "<\/script>"
  // means the same to JavaScript.
  EXPECT_EQ(shell::withBridgeScript("<head></head>", "a='</script>'"),
            "<head><script>a='<\\/script>'</script></head>");
}

}  // namespace
