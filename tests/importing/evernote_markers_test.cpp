#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "importing/evernote_importer.h"
#include "importing/folder_tag.h"

namespace kivo::test {
namespace {

using Marked = EvernoteImporter::MarkedENML;

TEST(ENMLMarking, ReplacesEvernoteElementsByMarkers) {
  struct Case {
    const char* name;
    std::string body;
    Marked marked;
  };
  const std::vector<Case> cases = {
      {"prologue, doctype and en-note dropped",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE en-note SYSTEM "
       "\"http://xml.evernote.com/pub/enml2.dtd\"><en-note style=\"x\"><div>hi</div></en-note>",
       {"\n<div>hi</div>", {}, 0}},
      {"media with capital hash, then with a separate closing tag and single quotes",
       "<p><en-media type=\"image/png\" hash=\"ABCDEF\"/> and <en-media hash='0a1b' "
       "type=\"a\">\n </en-media>.</p>",
       {"<p>ZQMEDIA0ZQ and ZQMEDIA1ZQ.</p>", {"abcdef", "0a1b"}, 0}},
      {"media without hash, quoted >",
       "<EN-MEDIA title=\"a>b\" HASH=\"ff\">x<en-media type=\"x\"/>",
       {"ZQMEDIA0ZQx"
        "ZQMEDIA1ZQ",
        {"ff", ""},
        0}},
      {"to-dos",
       "<EN-TODO CHECKED=\"TRUE\"/>a<en-todo checked=\"false\"/>b"
       "<en-todo checked='1'></en-todo>c<en-todo/>d",
       {"ZQTODO1ZQaZQTODO0ZQbZQTODO0ZQcZQTODO0ZQd", {}, 0}},
      {"crypt with content, then text",
       "a<en-crypt hint=\"h\" cipher=\"AES\">c2VjcmV0</en-crypt>after",
       {"aZQCRYPTZQafter", {}, 1}},
      {"self-closing crypt",
       "a<en-crypt/>b<en-crypt hint='>'/>c",
       {"aZQCRYPTZQbZQCRYPTZQc", {}, 2}},
      {"crypt never closed", "keep<en-crypt>secret text", {"keepZQCRYPTZQ", {}, 1}},
      {"name that only begins like en-note",
       "<en-notebook>x</en-notebook>",
       {"<en-notebook>x</en-notebook>", {}, 0}},
      {"body ends inside a media tag",
       "text<en-media hash=\"ab",
       {"text<en-media hash=\"ab", {}, 0}},
      {"name at the very end", "a<en-media", {"a<en-media", {}, 0}},
      {"unfinished prologue", "a<?xml b", {"a<?xml b", {}, 0}},
      {"ill-formed UTF-8 repaired", "<b>\xff</b>", {"<b>\xEF\xBF\xBD</b>", {}, 0}},
  };
  for (const Case& c : cases) EXPECT_EQ(EvernoteImporter::markENML(c.body), c.marked) << c.name;
}

TEST(ENMLMarking, ReadsAttributesAsWritten) {
  using Map = std::map<std::string, std::string>;
  struct Case {
    const char* text;
    Map attributes;
  };
  const std::vector<Case> cases = {
      {" HASH=\"AbC\" type = 'image/png' /", {{"hash", "AbC"}, {"type", "image/png"}}},
      {" a=\"1\" A=\"2\"", {{"a", "2"}}},
      {" xml:lang=\"en\" data-x='&amp; \"q\"'", {{"xml:lang", "en"}, {"data-x", "&amp; \"q\""}}},
      {" bare checked=true open=\"never", {}},
      {" v=\" spaced \"", {{"v", " spaced "}}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(EvernoteImporter::tagAttributes(c.text), c.attributes) << c.text;
}

TEST(ENMLMarking, TodoMarkersBecomeTaskLines) {
  struct Case {
    const char* markdown;
    const char* expanded;
  };
  const std::vector<Case> cases = {
      {"- ZQTODO0ZQ buy milk", "- [ ] buy milk"},
      {"  * ZQTODO1ZQdone", "  - [x] done"},
      {"1. ZQTODO1ZQ first", "- [x] first"},
      {"intro ZQTODO1ZQ one ZQtodo0zq two", "intro\n- [x] one\n- [ ] two"},
      {"ZQTODO0ZQ a\nparagraph\n\nZQTODO1ZQ b\n  indented\n- item",
       "- [ ] a\n\nparagraph\n\n- [x] b\n  indented\n- item"},
      {"plain *text*\n\nno markers", "plain *text*\n\nno markers"},
      // Text that only spells part of a marker stays as it is.
      {"ZQTODO2ZQ and ZQTODO", "ZQTODO2ZQ and ZQTODO"},
      {"", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(EvernoteImporter::expandTodoMarkers(c.markdown), c.expanded) << c.markdown;
}

TEST(FolderTag, TurnsAFolderPathIntoOneTag) {
  struct Case {
    std::vector<std::string> names;
    std::optional<std::string> tag;
  };
  const std::vector<Case> cases = {
      {{"Work"}, "#Work"},
      {{"evernote", "Travel"}, "#evernote/Travel"},
      {{"My  Trips\n2024"}, "#My Trips 2024#"},
      {{"a/b", "c#d"}, "#a-b/c-d"},
      {{}, std::nullopt},
      {{"Work", " \t"}, std::nullopt},
      // Names the open form cannot spell take the closed one.
      {{"2024"}, "#2024#"},
      {{"---"}, "#---#"},
      {{"a`b`c"}, std::nullopt},
      {{"`x`"}, std::nullopt},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const auto& n : c.names) shown += "[" + n + "]";
    EXPECT_EQ(folderTag(c.names), c.tag) << shown;
  }
}

}  // namespace
}  // namespace kivo::test
