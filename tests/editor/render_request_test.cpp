#include "editor/render_request.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "editor/editor_decoding_error.h"
#include "editor/theme.h"

using namespace kivo;
using nlohmann::json;

namespace {

// A request object that decodes; `edit` changes it first.
json requestObject(const std::function<void(json&)>& edit = {}) {
  json request = {
      {"v", 1},
      {"noteId", "note-1"},
      {"title", "Title"},
      {"text", "# Title\n\n[[Other]] and ![](a.png)"},
      {"mode", "document"},
      {"theme", {{"--mv-color-bg", "#ffffff"}, {"--mv-color-text", "#102030ff"}}},
      {"appearance", "light"},
      {"typography", {{"fontSize", 18}, {"fontText", "Inter"}}},
      {"attachmentSources", {{"a.png", "kivo-attachment://note-1/a.png"}}},
      {"attachmentSizes", {{"a.png", 1024}}},
      {"wikiLinks", json::array({{{"href", "#other"}}})},
  };
  if (edit) edit(request);
  return request;
}

struct Refusal {
  std::string description;
  std::vector<std::string> codingPath;
  bool operator==(const Refusal&) const = default;
};

std::optional<Refusal> refusalOf(const json& object) {
  try {
    renderRequestFromJson(object);
  } catch (const EditorDecodingError& error) {
    return Refusal{error.what(), error.codingPath()};
  }
  return std::nullopt;
}

}  // namespace

TEST(RenderRequest, StrictDecodingRefusesWithFixedTextsAndPaths) {
  struct Case {
    const char* what;
    std::function<void(json&)> edit;
    std::string description;
    std::vector<std::string> codingPath;
  };
  const std::string font101(101, 'a');
  const Case cases[] = {
      {"an unknown key", [](json& r) { r["Extra"] = 1; }, "Unknown field Extra", {}},
      {"an unknown key before a bad version",
       [](json& r) {
         r["extra"] = 1;
         r["v"] = 2;
         r.erase("title");
       },
       "Unknown field extra",
       {}},
      {"version 3", [](json& r) { r["v"] = 3; }, "Unsupported render protocol version 3", {"v"}},
      {"version 0", [](json& r) { r["v"] = 0; }, "Unsupported render protocol version 0", {"v"}},
      {"a theme value that is no colour",
       [](json& r) { r["theme"]["--mv-color-bg"] = "#fff"; },
       "Not a theme token map",
       {"theme"}},
      {"a theme name without the prefix",
       [](json& r) { r["theme"]["color-bg"] = "#ffffff"; },
       "Not a theme token map",
       {"theme"}},
      {"an unknown typography key",
       [](json& r) { r["typography"]["fontWeight"] = 700; },
       "Unknown field fontWeight",
       {"typography"}},
      {"a font of 101 UTF-16 units",
       [&](json& r) { r["typography"]["fontText"] = font101; },
       "A font the editor would reject",
       {"typography"}},
      {"an empty font",
       [](json& r) { r["typography"]["fontCode"] = ""; },
       "A font the editor would reject",
       {"typography"}},
      {"a font with a semicolon",
       [](json& r) { r["typography"]["fontHeading"] = "A;B"; },
       "A font the editor would reject",
       {"typography"}},
      {"a negative size",
       [](json& r) {
         r["attachmentSizes"] = {{"a.png", -5}};
       },
       "Negative size",
       {"attachmentSizes"}},
      {"an unknown key of a link",
       [](json& r) { r["wikiLinks"] = json::parse(R"([null, {"href": "x", "rel": "y"}])"); },
       "Unknown field rel",
       {"wikiLinks", "1"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refusalOf(requestObject(c.edit)), (Refusal{c.description, c.codingPath})) << c.what;
  }
}

TEST(RenderRequest, StrictDecodingRefusesMissingKeysAndWrongTypes) {
  const std::function<void(json&)> edits[] = {
      [](json& r) { r.erase("title"); },
      [](json& r) { r.erase("wikiLinks"); },
      [](json& r) { r.erase("typography"); },
      [](json& r) { r["v"] = "1"; },
      [](json& r) { r["v"] = 1.5; },
      [](json& r) { r["mode"] = "pdf"; },
      [](json& r) { r["appearance"] = "Dark"; },
      [](json& r) { r["theme"] = json::array(); },
      [](json& r) { r["typography"]["fontSize"] = "18"; },
      [](json& r) { r["attachmentSources"]["b.png"] = 3; },
      [](json& r) {
        r["attachmentSizes"] = {{"a.png", 1.5}};
      },
      [](json& r) { r["wikiLinks"] = json::parse(R"([{"title": "b"}])"); },
      [](json& r) { r["wikiLinks"] = json::parse(R"([{}])"); },
      [](json& r) { r["wikiLinks"] = json::parse(R"([{"href": 3}])"); },
      [](json& r) { r["wikiLinks"] = json::parse(R"(["x"])"); },
  };
  for (std::size_t i = 0; i < std::size(edits); ++i) {
    EXPECT_TRUE(refusalOf(requestObject(edits[i]))) << i;
  }
  EXPECT_THROW(renderRequestFromJson(json::array()), EditorDecodingError);
  EXPECT_THROW(RenderRequest::decode("{\"v\": 1"), EditorDecodingError);
}

TEST(RenderRequest, StrictDecodingAcceptsWhatTheProtocolAllows) {
  const auto decoded = renderRequestFromJson(requestObject([](json& r) {
    r["attachmentSizes"] = {{"a.png", 0}};
    r["wikiLinks"] = json::parse(R"([null, {"href": "a"}])");
    r["theme"] = json::object();
    r["typography"] = json::object();
    r["mode"] = "richText";
  }));
  EXPECT_EQ(decoded.attachmentSizes, (std::map<std::string, std::int64_t>{{"a.png", 0}}));
  EXPECT_EQ(decoded.wikiLinks,
            (std::vector<std::optional<RenderWikiLink>>{std::nullopt, RenderWikiLink{"a"}}));
  EXPECT_TRUE(decoded.theme.empty());
  EXPECT_EQ(decoded.typography, EditorTypography{});
  EXPECT_EQ(decoded.mode, RenderMode::richText);

  for (const auto& edit :
       std::vector<std::function<void(json&)>>{[](json& r) { r.erase("attachmentSizes"); },
                                               [](json& r) { r["attachmentSizes"] = nullptr; }}) {
    EXPECT_EQ(renderRequestFromJson(requestObject(edit)).attachmentSizes, std::nullopt);
  }
}

TEST(RenderRequest, EncodesVersionOneAndEveryKeyInOrder) {
  RenderRequest request;
  request.noteId = "n";
  request.title = "t";
  auto encoded = toJson(request);
  std::vector<std::string> keys;
  for (const auto& [key, value] : encoded.items()) keys.push_back(key);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"v", "noteId", "title", "text", "mode", "theme", "appearance",
                                      "typography", "attachmentSources", "wikiLinks"}));
  EXPECT_EQ(encoded["v"], 1);
  EXPECT_EQ(json(encoded["wikiLinks"]), json::array());
  EXPECT_EQ(renderRequestFromJson(json::parse(encoded.dump())), request);

  request.attachmentSizes = std::map<std::string, std::int64_t>{};
  request.wikiLinks = {std::nullopt, RenderWikiLink{"#x"}};
  encoded = toJson(request);
  EXPECT_EQ(json(encoded["attachmentSizes"]), json::object());
  EXPECT_EQ(json(encoded["wikiLinks"]), json::parse(R"([null, {"href": "#x"}])"));
  EXPECT_EQ(encoded.back(), encoded["wikiLinks"]);

  request.typography.lineHeight = std::nan("");
  EXPECT_THROW(toJson(request), EditorEncodingError);
}

// Whatever a well-made request holds, the strict reader gives it back unchanged.
TEST(RenderRequest, EveryWellMadeRequestRoundTrips) {
  std::mt19937 random(24);
  auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  const std::string texts[] = {"",
                               "plain",
                               "ünïcödé ✓ 🎉",
                               "quote \" back\\slash",
                               "line\nbreak",
                               std::string("nul\0byte", 8),
                               "[[Wiki]] #tag"};
  auto text = [&] { return texts[pick(std::size(texts))]; };
  for (int round = 0; round < 200; ++round) {
    RenderRequest request;
    request.noteId = text();
    request.title = text();
    request.text = text();
    request.mode = pick(2) ? RenderMode::richText : RenderMode::document;
    request.appearance = pick(2) ? EditorAppearance::dark : EditorAppearance::light;
    for (int i = pick(5); i > 0; --i) {
      request.theme["--mv-" + std::string(ThemeSchema::editorTokens[pick(64)])] =
          pick(2) ? "#0a84ff" : "#0A84FF40";
    }
    if (pick(2)) request.typography.fontSize = 8 + pick(640) / 10.0;
    if (pick(2)) request.typography.lineHeight = 1.0 / (1 + pick(7));
    if (pick(2)) request.typography.paragraphIndent = 0;
    if (pick(2)) request.typography.fontText = "Inter Display";
    if (pick(2)) request.typography.fontCode = "ñ Mono";
    for (int i = pick(3); i > 0; --i) request.attachmentSources[text()] = text();
    if (pick(2)) {
      request.attachmentSizes.emplace();
      for (int i = pick(3); i > 0; --i) {
        (*request.attachmentSizes)[text()] =
            pick(2) ? pick(1000) : std::numeric_limits<std::int64_t>::max();
      }
    }
    for (int i = pick(4); i > 0; --i) {
      request.wikiLinks.push_back(pick(3) ? std::optional(RenderWikiLink{text()}) : std::nullopt);
    }
    const auto bytes = toJson(request).dump();
    EXPECT_EQ(RenderRequest::decode(bytes), request) << bytes;
  }
}

TEST(RenderResult, DecodesEveryFieldIgnoringExtraKeys) {
  const auto result = RenderResult::decode(R"({"html": "<h1 id=\"a\">A</h1>", "extra": [1],
      "headings": [{"level": 1, "text": "A", "anchor": "a", "more": true}]})");
  EXPECT_EQ(result, (RenderResult{"<h1 id=\"a\">A</h1>", {{1, "A", "a"}}, std::nullopt}));
  EXPECT_EQ(RenderResult::decode(toJson(result).dump()), result);
  EXPECT_EQ(toJson(result).dump(),
            R"({"html":"<h1 id=\"a\">A</h1>","headings":[{"level":1,"text":"A","anchor":"a"}]})");

  for (const char* bad : {
           R"({"html": "x"})",
           R"({"headings": []})",
           R"({"html": 1, "headings": []})",
           R"({"html": "x", "headings": {}})",
           R"({"html": "x", "headings": [{"text": "A", "anchor": "a"}]})",
           R"({"html": "x", "headings": [{"level": "1", "text": "A", "anchor": "a"}]})",
           R"({"html": "x", "headings": [{"level": 1, "text": "A"}]})",
           R"({"html": "x", "headings": [null]})",
           R"([])",
           R"({"html": "x", "headings": [])",
       }) {
    EXPECT_THROW(RenderResult::decode(bad), EditorDecodingError) << bad;
  }
}
