#include "links/link_routing.h"

#include <gtest/gtest.h>

namespace kivo::test {
namespace {

TEST(LinkRoutingTest, OnlyWebAndMailLeaveTheApplication) {
  struct Case {
    const char* text;
    URLAction expected;
  };
  const Case cases[] = {
      {"  https://example.org/x \n", URLAction::openExternally("https://example.org/x")},
      {"HTTP://Example.org", URLAction::openExternally("HTTP://Example.org")},
      {"https:///x", URLAction::ignore()},  // empty host
      {"https:", URLAction::ignore()},
      {"mailto:", URLAction::ignore()},
      {"mailto:a", URLAction::openExternally("mailto:a")},
      {"MAILTO:a", URLAction::openExternally("MAILTO:a")},
      {"javascript:alert(1)", URLAction::ignore()},
      {"file:///etc/passwd", URLAction::ignore()},
      {"data:text/html,x", URLAction::ignore()},
      {"ftp://example.org", URLAction::ignore()},
      {"kivonotes://open?id=1", URLAction::ignore()},
      {"morvelin://open", URLAction::ignore()},
      {"example.org/x", URLAction::ignore()},  // no scheme
      {"https://exa mple.org", URLAction::ignore()},
      {"https://example.org/%zz", URLAction::ignore()},
      {"", URLAction::ignore()},
  };
  for (const Case& c : cases) EXPECT_EQ(LinkRouting::action(c.text), c.expected) << c.text;
}

TEST(LinkRoutingTest, BearLinksInTheirOneShapeAreRebuiltFromTheCheckedParts) {
  EXPECT_EQ(LinkRouting::action("bear://x-callback-url/open-note?id=ABC"),
            URLAction::openBearNote("ABC", std::nullopt, "bear://x-callback-url/open-note?id=ABC"));
  EXPECT_EQ(LinkRouting::action("BEAR://X-CALLBACK-URL/OPEN-NOTE?id=ABC"),
            URLAction::openBearNote("ABC", std::nullopt, "bear://x-callback-url/open-note?id=ABC"));
  EXPECT_EQ(
      LinkRouting::action("bear://x-callback-url/open-note?id=a%20b"),
      URLAction::openBearNote("a b", std::nullopt, "bear://x-callback-url/open-note?id=a%20b"));
  EXPECT_EQ(LinkRouting::action("bear://x-callback-url/open-note?id&header=%C3%9Cber&id=x"),
            URLAction::openBearNote("x", "Über",
                                    "bear://x-callback-url/open-note?id=x&header=%C3%9Cber"));
  // Characters outside the kept set are escaped in the rebuilt link.
  EXPECT_EQ(LinkRouting::bearAction("bear://x-callback-url/open-note?id=a'b(c)").fallbackURL,
            "bear://x-callback-url/open-note?id=a%27b%28c%29");

  const std::string id129(129, 'a');
  const char* ignored[] = {
      "bear://x-callback-url/open-note?id=A&show_window=yes",
      "bear://x-callback-url/open-note?id=A#top",
      "bear://me@x-callback-url/open-note?id=A",
      "bear://x-callback-url:80/open-note?id=A",
      "bear://x-callback-url/open-note?id=A&id=B",
      "bear://x-callback-url/open-note?id=A&header=a&header=b",
      "bear://x-callback-url/open-note?id=A&header=",
      "bear://x-callback-url/open-note?id=",
      "bear://x-callback-url/open-note?id",
      "bear://x-callback-url/open-note",
      "bear://x-callback-url/create?id=A",
      "bear://other/open-note?id=A",
      "bear://x-callback-url/open-note?id=a%09b",        // tab
      "bear://x-callback-url/open-note?id=a%E2%80%8Db",  // zero-width joiner
      "bear://x-callback-url/open-note?id=%FF",          // not UTF-8
  };
  for (const char* text : ignored)
    EXPECT_EQ(LinkRouting::action(text), URLAction::ignore()) << text;
  EXPECT_EQ(LinkRouting::action("bear://x-callback-url/open-note?id=" + id129),
            URLAction::ignore());
  EXPECT_EQ(LinkRouting::action("bear://x-callback-url/open-note?id=" + id129.substr(1)).kind,
            URLAction::Kind::openBearNote);
}

TEST(LinkRoutingTest, ControlCharacters) {
  EXPECT_FALSE(containsControlCharacter("plain text é"));
  EXPECT_TRUE(containsControlCharacter("a\tb"));
  EXPECT_TRUE(containsControlCharacter("a\u200Db"));
  EXPECT_TRUE(containsControlCharacter("\u007F"));
}

}  // namespace
}  // namespace kivo::test
