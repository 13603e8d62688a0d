#include "importing/bear_cli_client.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "test_support/error_of.h"
#include "test_support/file_bytes.h"
#include "test_support/script_file.h"
#include "test_support/temp_dir.h"

namespace kivo::test {
namespace {

namespace fs = std::filesystem;
using K = BearCLIError::Kind;

TEST(BearCLIAllowlistTest, OnlyReadingSubcommandsRun) {
  struct Case {
    std::vector<std::string> arguments;
    bool allowed;
  };
  for (const Case& c : std::vector<Case>{
           {{"list", "--location", "all"}, true},
           {{"search", "@readonly"}, true},
           {{"show", "x"}, true},
           {{"cat", "x"}, true},
           {{"tags", "list"}, true},
           {{"pin", "list"}, true},
           {{"attachments", "save", "N1", "--filename", "a.png"}, true},
           {{"attachments", "list", "N1"}, true},
           {{"tags"}, false},
           {{"pin", "add", "x"}, false},
           {{"attachments", "delete"}, false},
           {{"export", "--all"}, false},
           {{}, false},
       }) {
    EXPECT_EQ(ProcessBearCLI::isAllowed(c.arguments), c.allowed)
        << testing::PrintToString(c.arguments);
  }
}

class BearToolTest : public ::testing::Test {
 protected:
  // A tool that logs each call and then runs `body`.
  ProcessBearCLI tool(const std::string& body, double timeout = 30) {
    const fs::path path =
        putScript(temp_.path() / "bearcli", "echo \"$*\" >> " + log().string() + "\n" + body);
    return ProcessBearCLI(path, timeout, timeout);
  }
  fs::path log() const { return temp_.path() / "calls"; }

  TempDir temp_;
};

TEST_F(BearToolTest, RefusalsAndFailuresHaveTheirTexts) {
  ProcessBearCLI bear = tool("exit 0");
  EXPECT_EQ(errorOf<BearCLIError>([&] {
              bear.run({"export", "--all", "x"});
            })
                .value()
                .message(),
            "bearcli subcommand not allowed: export --all");
  EXPECT_EQ(errorOf<BearCLIError>([&] { bear.run({"tags"}); }).value().message(),
            "bearcli subcommand not allowed: tags");
  EXPECT_EQ(errorOf<BearCLIError>([&] { bear.attachmentData("N1", "-x.png"); }).value().kind(),
            K::unsafeArgument);
  EXPECT_EQ(errorOf<BearCLIError>([&] { bear.attachmentData("-N1", "x.png"); }).value().kind(),
            K::unsafeArgument);
  EXPECT_EQ(errorOf<BearCLIError>([&] { bear.attachmentData("N1", std::string("x\0.png", 6)); })
                .value()
                .kind(),
            K::unsafeArgument);
  EXPECT_FALSE(fs::exists(log()));
  EXPECT_EQ(errorOf<BearCLIError>([&] { ProcessBearCLI(temp_.path() / "missing").listNotes(); })
                .value()
                .message(),
            "bearcli is not installed or not executable");

  struct Case {
    std::string body;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {R"(echo '{"error":{"code":"E12","message":"no such note"}}'; echo junk >&2; exit 2)",
            "Bear error E12: no such note"},
           {"printf '  broken \\n' >&2; exit 1", "bearcli exited with code 1: broken"},
           {"exit 1", "bearcli exited with code 1"},
           {"printf '   ' >&2; exit 4", "bearcli exited with code 4: "},
           {"exec sleep 30", "bearcli timed out"},
       }) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(errorOf<BearCLIError>([&] { tool(c.body, 0.3).listNotes(); }).value().message(),
              c.message);
  }
}

TEST_F(BearToolTest, OnlyTheFirst2048BytesOfStandardErrorAreKept) {
  // 2,047 bytes and a two-byte character cut in half at the limit, then more.
  const BearCLIError error = *errorOf<BearCLIError>([&] {
    tool(
        "head -c 2047 /dev/zero | tr '\\0' a >&2; printf '\\303\\251' >&2; "
        "head -c 3000 /dev/zero | tr '\\0' b >&2; exit 1")
        .listNotes();
  });
  EXPECT_EQ(error.kind(), K::failed);
  EXPECT_EQ(error.text(), std::string(2047, 'a'));
}

TEST_F(BearToolTest, ListsReadOnlyIdsCountsAndAttachments) {
  putBytes(temp_.path() / "photo.png", std::string("\x89PNG\0bytes", 10));
  ProcessBearCLI bear = tool(
      "case \"$1 $2\" in\n"
      "'search @readonly') echo '[{\"id\":\"N1\"},{\"id\":\"N2\",\"x\":1}]';;\n"
      "'list --location') echo '{\"count\":7}';;\n"
      "'attachments save') cat " +
      (temp_.path() / "photo.png").string() +
      ";;\n"
      "'attachments list') printf ' \\n\\n ';;\n"
      "esac");
  EXPECT_EQ(bear.readOnlyNoteIDs(), (std::set<std::string>{"N1", "N2"}));
  EXPECT_EQ(bear.count("all"), 7);
  EXPECT_EQ(bear.attachmentData("N1", "photo.png"), std::string("\x89PNG\0bytes", 10));
  EXPECT_EQ(bear.attachmentSizes("N1"), (std::map<std::string, std::int64_t>{}));
  EXPECT_EQ(bytesOf(log()),
            "search @readonly --location all --format json --fields id\n"
            "list --location all --count --format json\n"
            "attachments save N1 --filename photo.png\n"
            "attachments list N1 --format json --fields filename,size\n");
}

TEST(BearNoteListTest, OneBadEntryNeverLosesTheOthers) {
  const BearNoteList list = BearNoteList::decoding(R"([
    {"id":"A","title":"One","locked":"yes","tags":["#work#","#home","plain","##"],
     "created":"2024-01-02T03:04:05Z","modified":"2024-01-02T03:04:05.678+0100",
     "pins":["global","#work#"],"location":"archive","todos":2,"done":1,
     "attachments":["a.png"],"content":"# One","other":{}},
    {"id":"B","modified":"2024-01-02T03:04:05Z"},
    7,
    {"id":"C","created":"2024-01-02T03:04:05Z","modified":"2024-01-02T03:04:05Z","locked":true},
    {"id":"D","created":"2024-01-02","modified":"2024-01-02T03:04:05Z"},
    {"id":"E","created":"2024-01-02T03:04:05Z","modified":"2024-01-02T03:04:05Z","location":"moon"},
    {"id":"F","created":"2024-01-02T03:04:05Z","modified":null},
    {"id":9,"created":"2024-01-02T03:04:05Z","modified":"2024-01-02T03:04:05Z","tags":[1]},
    {"id":"G","created":"2024-01-02T03:04:05Z","modified":"2024-01-02T03:04:05Z","locked":"YES"}
  ])");
  EXPECT_EQ(list.errors, (std::vector<std::string>{
                             "B: missing field 'Index 1.created'",
                             "#3: wrong type for field 'Index 2'",
                             "C: wrong type for field 'Index 3.locked'",
                             "D: invalid value for field 'Index 4.created'",
                             "E: invalid value for field 'Index 5.location'",
                             "F: missing value for field 'Index 6.modified'",
                             "#8: wrong type for field 'Index 7.id'",
                         }));
  EXPECT_EQ(list.undecodedIDs, (std::vector<std::string>{"B", "C", "D", "E", "F"}));
  ASSERT_EQ(list.records.size(), 2u);
  const BearNoteRecord& a = list.records[0];
  EXPECT_TRUE(a.locked);
  EXPECT_EQ(a.tags, (std::vector<std::string>{"work", "home", "plain", ""}));
  EXPECT_EQ(a.pins, (std::vector<BearPin>{BearPin::global(), BearPin::inTag("work")}));
  EXPECT_EQ(a.location, NoteLocation::archive);
  EXPECT_EQ(a.modified - a.created, std::chrono::milliseconds(678) - std::chrono::hours(1));
  EXPECT_EQ(a.content, "# One");
  const BearNoteRecord& g = list.records[1];
  EXPECT_FALSE(g.locked);
  EXPECT_EQ(g.content, std::nullopt);
  EXPECT_EQ(g.location, NoteLocation::notes);

  EXPECT_THROW(BearNoteList::decoding(R"({"id":"A"})"), nlohmann::json::exception);
  EXPECT_THROW(BearNoteList::decoding("nope"), nlohmann::json::exception);
}

}  // namespace
}  // namespace kivo::test
