#include "export/note_export.h"

#include <gtest/gtest.h>

#include <fstream>

#include "db/store_error.h"
#include "test_support/error_of.h"
#include "test_support/temp_dir.h"

namespace kivo {
namespace {

namespace fs = std::filesystem;

Note makeNote(std::string id, std::string title, std::string text, bool locked = false) {
  Note note;
  note.id = std::move(id);
  note.title = std::move(title);
  note.text = std::move(text);
  note.createdAt =
      Timestamp(std::chrono::milliseconds(1'709'626'022'999));  // 2024-03-05T08:07:02.999Z
  note.modifiedAt = Timestamp(std::chrono::milliseconds(1'709'712'000'000));
  note.isLocked = locked;
  return note;
}

// The child names of a directory node, in order.
std::vector<std::string> names(const ExportNode& folder) {
  std::vector<std::string> out;
  for (const auto& [name, child] : folder.children) out.push_back(name);
  return out;
}

class NoteExportTest : public ::testing::Test {
 protected:
  void file(const std::string& noteId, const std::string& name, const std::string& bytes) {
    fs::create_directories(dir.path() / noteId);
    std::ofstream(dir.path() / noteId / name, std::ios::binary) << bytes;
  }
  NoteExport::AttachmentResolver resolver() {
    return [this](const std::string& id, const std::string& name) -> std::optional<fs::path> {
      const fs::path path = dir.path() / id / name;
      if (!fs::exists(fs::symlink_status(path))) return std::nullopt;
      return path;
    };
  }
  ExportNode batch(const std::vector<Note>& notes, NoteExport::BatchFormat format,
                   std::optional<std::string> tag = std::nullopt,
                   std::optional<std::string> extension = std::nullopt,
                   std::int64_t limit = NoteExport::kBatchByteLimit) {
    return NoteExport::exportBatch(notes, format, tag, extension, paths, resolver(), {}, limit);
  }

  test::TempDir dir;
  std::map<std::string, std::string> paths;
};

TEST(NoteExportTextTest, TextBundleMarkdownIsByteStable) {
  const struct {
    std::string text;
    std::string expected;
  } cases[] = {
      {"Trip\n![](my%20file.png)", "Trip\n![](assets/my%20file.png)"},
      {"\xEF\xBB\xBF![](a.png) and ![](b%20c.png)\n",
       "\xEF\xBB\xBF![](assets/a.png) and ![](assets/b%20c.png)\n"},
      {"x\n[doc](caf\xC3\xA9.pdf)<!-- {\"embed\":\"true\"} -->\ny",
       "x\n[doc](assets/caf%C3%A9.pdf)<!-- {\"embed\":\"true\"} -->\ny"},
      {"two ![](a.png)![](a.png)", "two ![](assets/a.png)![](assets/a.png)"},
      {"no links\r\nat all", "no links\r\nat all"},
      {"", ""},
  };
  for (const auto& c : cases) {
    const std::string first = NoteExport::textBundleMarkdown(c.text);
    EXPECT_EQ(first, c.expected) << c.text;
    EXPECT_EQ(NoteExport::textBundleMarkdown(c.text), first);
  }
  EXPECT_EQ(NoteExport::markdownText("A\n![](my%20file.png)", "My Note.assets/"),
            "A\n![](My%20Note.assets/my%20file.png)");
}

TEST(NoteExportTextTest, FileStems) {
  const struct {
    std::string title;
    std::string stem;
  } cases[] = {
      {"", "Untitled"},
      {"a/b:c\\d", "a-b-c-d"},
      {" .hidden. ", "hidden"},
      {"...", "Untitled"},
      {"\tx", "-x"},
      {std::string(150, 'a'), std::string(100, 'a')},
      {std::string(100, ' ') + "text", "Untitled"},
      {"a\x7F", "a\x7F"},
  };
  for (const auto& c : cases) EXPECT_EQ(NoteExport::fileStem(c.title), c.stem) << c.title;
}

TEST_F(NoteExportTest, NamesAreNumberedAgainstEverythingInTheFolder) {
  file("3", "pic.png", "p");
  const ExportNode root = batch(
      {makeNote("2", "Plan", "Plan"), makeNote("1", "Plan", "Plan"), makeNote("4", "plan", "plan"),
       makeNote("5", "Caf\xC3\xA9", "c"), makeNote("6", "Cafe", "c"),
       makeNote("3", "Notes", "![](pic.png)"), makeNote("7", "Notes", "n")},
      NoteExport::BatchFormat::markdown);
  EXPECT_EQ(paths, (std::map<std::string, std::string>{{"Plan.md", "1"},
                                                       {"Plan (2).md", "2"},
                                                       {"Notes.md", "3"},
                                                       {"plan (3).md", "4"},
                                                       {"Caf\xC3\xA9.md", "5"},
                                                       {"Cafe (2).md", "6"},
                                                       {"Notes (2).md", "7"}}));
  EXPECT_EQ(root.children.at("Notes.md").contents, "![](Notes.assets/pic.png)");
  EXPECT_EQ(root.children.at("Notes.assets").children.at("pic.png").contents, "p");
  EXPECT_FALSE(root.children.count("Plan.assets"));
}

TEST_F(NoteExportTest, TextBundlesCarryInfoAndAlwaysAssets) {
  const ExportNode root = batch({makeNote("1", "One", "One")}, NoteExport::BatchFormat::textBundle);
  const ExportNode& bundle = root.children.at("One.textbundle");
  EXPECT_EQ(names(bundle), (std::vector<std::string>{"assets", "info.json", "text.md"}));
  EXPECT_TRUE(bundle.children.at("assets").children.empty());
  EXPECT_EQ(bundle.children.at("info.json").contents,
            "{\"creationDate\":\"2024-03-05T08:07:02Z\",\"creatorIdentifier\":"
            "\"com.saltfernstudio.morvelin\",\"modificationDate\":\"2024-03-06T08:00:00Z\","
            "\"transient\":false,\"type\":\"net.daringfireball.markdown\",\"version\":2}");
  EXPECT_EQ(paths, (std::map<std::string, std::string>{{"One.textbundle", "1"}}));
}

TEST_F(NoteExportTest, TagFoldersFollowTheDeepestMatchingTag) {
  const ExportNode root =
      batch({makeNote("1", "Q", "Q\n#Work/Projects/Q1 #Work/Admin"),
             makeNote("2", "AB", "AB\n#Work/B #Work/A"), makeNote("3", "None", "None\n#home"),
             makeNote("4", "Low", "Low\n#work")},
            NoteExport::BatchFormat::markdown, "Work");
  EXPECT_EQ(paths, (std::map<std::string, std::string>{{"Work/Projects/Q1/Q.md", "1"},
                                                       {"Work/A/AB.md", "2"},
                                                       {"Work/None.md", "3"},
                                                       {"work (2)/Low.md", "4"}}));
  EXPECT_EQ(names(root), (std::vector<std::string>{"Work", "work (2)"}));
}

TEST_F(NoteExportTest, BatchFailures) {
  file("1", "real.png", "r");
  fs::create_symlink(dir.path() / "1" / "real.png", dir.path() / "1" / "link.png");
  const auto kindOf = [&](const std::vector<Note>& notes, std::optional<std::string> extension,
                          NoteExport::BatchFormat format = NoteExport::BatchFormat::markdown) {
    return test::errorOf<NoteExportError>([&] { batch(notes, format, std::nullopt, extension); });
  };
  for (const char* extension : {"MD", "markdown", ""}) {
    auto error = kindOf({}, std::string(extension), NoteExport::BatchFormat::textBundle);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), NoteExportError::Kind::invalidFileName);
  }
  auto error = kindOf({makeNote("1", "L", "![](link.png)")}, std::nullopt);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), NoteExportError::Kind::unsupportedFile);
  error = kindOf({makeNote("1", "M", "![](gone.png)")}, std::nullopt);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), NoteExportError::Kind::attachmentMissing);
  EXPECT_STREQ(error->what(), "An attachment is missing: gone.png");

  const auto locked = test::errorOf<StoreError>([&] {
    batch({makeNote("2", "A", "a"), makeNote("1", "B", "b", true)},
          NoteExport::BatchFormat::markdown);
  });
  ASSERT_TRUE(locked);
  EXPECT_EQ(*locked, StoreError::noteLocked("1"));

  const ExportNode txt = batch({makeNote("1", "T", "![](real.png)")},
                               NoteExport::BatchFormat::markdown, std::nullopt, "txt");
  EXPECT_EQ(txt.children.at("T.txt").contents, "![](T.assets/real.png)");
}

TEST_F(NoteExportTest, NamesThatLeaveTheAssetsFolderAreNeverResolved) {
  bool asked = false;
  const NoteExport::AttachmentResolver anything = [&](const std::string&, const std::string&) {
    asked = true;
    return std::optional<fs::path>(dir.path() / "outside.png");
  };
  std::map<std::string, std::string> written;
  const auto error = test::errorOf<NoteExportError>([&] {
    NoteExport::exportBatch({makeNote("1", "E", "![](..%2Foutside.png)")},
                            NoteExport::BatchFormat::textBundle, std::nullopt, std::nullopt,
                            written, anything);
  });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), NoteExportError::Kind::attachmentMissing);
  EXPECT_EQ(error->filename(), "../outside.png");
  EXPECT_FALSE(asked);
}

TEST_F(NoteExportTest, ACancelledBatchStopsBeforeTheNextNote) {
  // GCC 12 at -Og takes the constructor's passing of the source to its own state for a read
  // of it before it is made (libstdc++'s <stop_token>).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
  std::stop_source stop;
#pragma GCC diagnostic pop
  stop.request_stop();
  EXPECT_TRUE(test::errorOf<Cancelled>([&] {
    NoteExport::exportBatch({makeNote("1", "A", "a")}, NoteExport::BatchFormat::markdown,
                            std::nullopt, std::nullopt, paths, resolver(), stop.get_token());
  }));
}

TEST_F(NoteExportTest, ByteLimitHoldsExactly) {
  file("1", "a.bin", std::string(6, 'a'));
  file("2", "b.bin", std::string(4, 'b'));
  const std::vector<Note> notes = {makeNote("1", "A", "![](a.bin) ![](a.bin)"),
                                   makeNote("2", "B", "![](b.bin)")};
  EXPECT_NO_THROW(batch(notes, NoteExport::BatchFormat::markdown, std::nullopt, std::nullopt, 10));
  const auto error = test::errorOf<NoteExportError>(
      [&] { batch(notes, NoteExport::BatchFormat::markdown, std::nullopt, std::nullopt, 9); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), NoteExportError::Kind::tooLarge);
}

TEST_F(NoteExportTest, SingleBundleResolvesByName) {
  file("1", "a.png", "A");
  const Note note = makeNote("1", "One", "![](a.png) ![](a.png)");
  const ExportNode bundle = NoteExport::textBundle(note, [&](const std::string& name) {
    return std::optional<fs::path>(dir.path() / "1" / name);
  });
  EXPECT_EQ(bundle.children.at("assets").children.at("a.png").contents, "A");
  EXPECT_EQ(bundle.children.at("text.md").contents, "![](assets/a.png) ![](assets/a.png)");
  const auto locked = test::errorOf<StoreError>([&] {
    NoteExport::textBundle(makeNote("9", "L", "x", true),
                           [](const std::string&) { return std::optional<fs::path>(); });
  });
  ASSERT_TRUE(locked);
  EXPECT_EQ(*locked, StoreError::noteLocked("9"));
}

}  // namespace
}  // namespace kivo
