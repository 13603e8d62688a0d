#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "importing/html_to_markdown.h"
#include "importing/html_tree.h"

namespace kivo::test {
namespace {

// The tree in a compact form: elements as name(children), attributes as [k=v], texts quoted.
std::string shape(const HTMLElement& element) {
  std::string out;
  for (const HTMLNode& node : element.children) {
    if (const HTMLElement* child = elementOf(node)) {
      out += child->name;
      for (const auto& [key, value] : child->attributes) out += "[" + key + "=" + value + "]";
      if (!child->children.empty()) out += "(" + shape(*child) + ")";
      out += " ";
    } else {
      out += "'" + std::get<std::string>(node) + "' ";
    }
  }
  if (!out.empty()) out.pop_back();
  return out;
}

std::string parsed(std::string_view html) {
  bool flattened = false;
  return shape(*HTMLToMarkdown::parseTree(html, flattened));
}

TEST(HTMLReaderTest, BuildsForgivingTrees) {
  struct Case {
    std::string html;
    std::string tree;
  };
  const Case cases[] = {
      {"", ""},
      {"plain words", "'plain words'"},
      {"a < b and x<3", "'a < b and x<3'"},
      {"</> and </ p>", "'</> and </ p>'"},
      {"<P CLASS=Intro>", "p[class=Intro]"},
      {"<a href=x href=y>t", "a[href=x]('t')"},
      {"<input disabled>", "input[disabled=]"},
      {"<img src = 'a b.png'>", "img[src=a b.png]"},
      {"<br/>x<br>y<img>z", "br 'x' br 'y' img 'z'"},
      {"<div/>text", "div 'text'"},
      {"<ul><li>a<li>b</ul>", "ul(li('a') li('b'))"},
      {"<ul><li>a<ul><li>b</ul></ul>", "ul(li('a' ul(li('b'))))"},
      {"<p>a<p>b", "p('a') p('b')"},
      {"<p>a<div><p>b", "p('a' div(p('b')))"},
      {"<table><tr><td>1<td>2<tr><td>3</table>", "table(tr(td('1') td('2')) tr(td('3')))"},
      {"</b>x", "'x'"},
      {"<b><i>x</b>y", "b(i('x')) 'y'"},
      {"<script>if (a</b) x()</script>after", "'after'"},
      {"<SCRIPT>x</Script >after", "'after'"},
      {"<script>x</scripts></script>y", "'y'"},
      {"a<script>never closed", "'a'"},
      {"<style/>b</style>c", "'c'"},
      {"<!-- note -->x", "'x'"},
      {"a<!-- open comment", "'a'"},
      {"<!DOCTYPE html><?xml version=1.0?>", ""},
      {"<![CDATA[a>b]]>", "'b]]>'"},
      {"<p title=\"a&amp;b\">", "p[title=a&b]"},
      {"<p a=\"x>y\" b='z'>t", "p[a=x>y][b=z]('t')"},
      {"<p =v x>", "p[x=]"},
      {"<p title=\"never closed>t", "p[title=never closed>t]"},
      {"<div>a</div extra>b", "div('a') 'b'"},
      {"x\xFFy", "'x\xEF\xBF\xBDy'"},
      {std::string("a\0b<p t='\0'>", 12),
       "'a\xEF\xBF\xBD"
       "b' p[t=\xEF\xBF\xBD]"},
  };
  for (const Case& c : cases) EXPECT_EQ(parsed(c.html), c.tree) << c.html;
}

TEST(HTMLReaderTest, CapsNestingAndFlattensTheRest) {
  std::string html;
  for (int i = 0; i < 130; ++i) html += "<div>";
  bool flattened = false;
  const auto root = HTMLToMarkdown::parseTree(html + "x", flattened);
  EXPECT_TRUE(flattened);
  const HTMLElement* deepest = root.get();
  int depth = 0;
  while (!deepest->children.empty() && elementOf(deepest->children.front()) != nullptr &&
         !elementOf(deepest->children.front())->children.empty()) {
    deepest = elementOf(deepest->children.front());
    ++depth;
  }
  EXPECT_EQ(depth, 128);
  EXPECT_EQ(shape(*deepest), "div div 'x'");

  bool untouched = false;
  HTMLToMarkdown::parseTree("<div><div>x</div></div>", untouched);
  EXPECT_FALSE(untouched);
}

TEST(HTMLReaderTest, AtTheLimitContentInsideATableGoesToTheNearestCell) {
  std::string html;
  for (int i = 0; i < 126; ++i) html += "<div>";
  bool flattened = false;
  auto root = HTMLToMarkdown::parseTree(html + "<table><tr><b>x", flattened);
  EXPECT_TRUE(flattened);
  const HTMLElement* element = root.get();
  for (int i = 0; i < 126; ++i) element = elementOf(element->children.front());
  EXPECT_EQ(shape(*element), "table(tr) b 'x'");

  html.clear();
  for (int i = 0; i < 125; ++i) html += "<div>";
  root = HTMLToMarkdown::parseTree(html + "<table><tr><td><b>x", flattened);
  element = root.get();
  for (int i = 0; i < 125; ++i) element = elementOf(element->children.front());
  EXPECT_EQ(shape(*element), "table(tr(td(b 'x')))");
}

TEST(HTMLReaderTest, DecodesCharacterReferences) {
  struct Case {
    std::string text;
    std::string decoded;
  };
  const Case cases[] = {
      {"&amp; &#38; &#x26; &#X26;", "& & & &"},
      {"&AMP; &#xD800; &#1114112; &#; &#x; &#-1;", "&AMP; &#xD800; &#1114112; &#; &#x; &#-1;"},
      {"&#+65;&#-0;&#x+41;",
       "A\xEF\xBF\xBD"
       "A"},
      {"a&shy;b &nbsp;", "ab \u00A0"},
      {"&Auml;&auml;", "\u00C4\u00E4"},
      {"&averyveryverylongname; AT&T", "&averyveryverylongname; AT&T"},
      {"&amp;lt;", "&lt;"},
      {"&#4294967296;", "&#4294967296;"},
      {"&#128512;", "\xF0\x9F\x98\x80"},
      // A NUL would end up in the note text; it reads as U+FFFD instead.
      {"a&#0;b&#x0;c",
       "a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD"
       "c"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(HTMLToMarkdown::decodeEntities(c.text), c.decoded) << c.text;
}

TEST(HTMLReaderTest, ReadsClassesAndStyles) {
  bool flattened = false;
  const auto root = HTMLToMarkdown::parseTree(
      "<p class='A  b\tC' style=' Font-Weight : Bold;;color:red;:x;y:;url: a:b'>", flattened);
  const HTMLElement& p = *elementOf(root->children.front());
  EXPECT_EQ(p.classNames(), (std::set<std::string>{"a", "b", "c"}));
  EXPECT_EQ(p.styleDeclarations(), (std::map<std::string, std::string>{
                                       {"font-weight", "bold"}, {"color", "red"}, {"url", "a:b"}}));
}

TEST(HTMLReaderTest, ReleasesADeepChainWithoutRecursing) {
  auto root = std::make_shared<HTMLElement>("#root", std::map<std::string, std::string>{});
  HTMLElement* tip = root.get();
  for (int i = 0; i < 1'000'000; ++i) {
    auto child = std::make_shared<HTMLElement>("div", std::map<std::string, std::string>{});
    HTMLElement* next = child.get();
    tip->children.emplace_back(std::move(child));
    tip = next;
  }
  // An element still held elsewhere keeps its children.
  auto held = std::get<std::shared_ptr<HTMLElement>>(root->children.front());
  root.reset();
  EXPECT_EQ(held->children.size(), 1u);
  held.reset();
}

}  // namespace
}  // namespace kivo::test
