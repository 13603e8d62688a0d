// Splitting URL references: the strict form that x-callback links use, joined again unchanged.

#include "parser/url_reference.h"

#include <gtest/gtest.h>

namespace kivo {
namespace {

TEST(URLReference, SplitsAndJoinsWithoutChangingTheText) {
  for (const std::string url : {"a://h/p?q=1#f", "a:/p", "a:", "a://u@[::1]:80/x", "rel/p?x"}) {
    const auto parts = URLReference::split(url);
    ASSERT_TRUE(parts) << url;
    EXPECT_EQ(parts->text(), url);
  }
  EXPECT_EQ(URLReference::split("a://u@Host:80/x")->host(), "Host");
  for (const std::string url : {"a://h:8x/", "a b://h", "a://h/#x#y", "a://[::1/", "1a:x"})
    EXPECT_FALSE(URLReference::split(url)) << url;
}

// The lenient form splits what the strict one refuses, at the same places.
TEST(URLReference, ParseSplitsEveryTextAtTheDelimiters) {
  const URLReference badFragment = URLReference::parse("a://h/#x#y");
  EXPECT_EQ(badFragment.authority, "h");
  EXPECT_EQ(badFragment.fragment, "x#y");
  const URLReference noScheme = URLReference::parse("1a:x?q");
  EXPECT_FALSE(noScheme.scheme);
  EXPECT_EQ(noScheme.path, "1a:x");
  EXPECT_EQ(noScheme.query, "q");
  for (const std::string url : {"a://h/p?q=1#f", "a:", "rel/p?x", "//h?q#f"}) {
    EXPECT_EQ(URLReference::split(url), URLReference::parse(url)) << url;
    EXPECT_EQ(URLReference::parse(url).text(), url);
  }
}

}  // namespace
}  // namespace kivo
