/*
 * Checks the Apple Notes client without Notes itself. The static parsers for error text, listings
 * and bodies get literal strings, as they need no process. The fixture then puts a shell script in
 * the place of osascript, so that a whole call runs: arguments go out, and output, a failure or a
 * delay comes back. That script logs its argument count first, which shows how many processes ran,
 * or that none did.
 */
#include "importing/apple_notes_client.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "foundation/process_runner.h"
#include "test_support/error_of.h"
#include "test_support/file_bytes.h"
#include "test_support/script_file.h"
#include "test_support/temp_dir.h"

namespace kivo::test {
namespace {

namespace fs = std::filesystem;
using K = AppleNotesError::Kind;

// Takes the inside of the notes array: one object, several with commas between them, or a broken
// one. The account and folder around it are valid, so a decoding failure comes from the notes.
std::string listingJSON(const std::string& notes) {
  return R"({"accounts":[{"id":"A1","name":"iCloud","defaultFolder":"F0"}],)"
         R"("folders":[{"id":"F1","name":"Work","account":"A1","parent":null}],)"
         R"("notes":[)" +
         notes + "]}";
}

TEST(AppleNotesScriptErrorTest, ReadsTheKnownNumbersAndTheKindOfError) {
  struct Case {
    std::string stderrText;
    AppleNotesError expected;
  };
  const std::string prefix = "execution error: ";
  // The number and the word before the colon are read independently. “Trouble: nothing (-1)” keeps
  // -1 although its word is unknown, and “Error (-2700)” has no colon after Error, so its kind is
  // unknown too. Behind 4096 letters the (-1743) is not read at all, while leading bytes that are
  // not valid UTF-8 do not hide the RangeError.
  const std::vector<Case> cases{
      {prefix + "Not authorized to send Apple events to Notes. (-1743)\n",
       AppleNotesError::notAuthorized()},
      {prefix + "Not allowed. (-1744)", AppleNotesError::notAuthorized()},
      {prefix + "Application isn’t running. (-600)", AppleNotesError::notesUnavailable()},
      {prefix + "Notes got an error: AppleEvent timed out. (-1712)", AppleNotesError::timedOut()},
      {prefix + "Error: Can’t get object. (-1728)", AppleNotesError::scriptFailed(-1728, "Error")},
      {prefix + "TypeError: undefined is not an object",
       AppleNotesError::scriptFailed({}, "TypeError")},
      {prefix + "Trouble: nothing (-1)", AppleNotesError::scriptFailed(-1, "unknown")},
      {prefix + "Error (-2700)", AppleNotesError::scriptFailed(-2700, "unknown")},
      // Only the last parenthesised text counts.
      {prefix + "Error: (-1743) happened (soon)", AppleNotesError::scriptFailed({}, "Error")},
      {"", AppleNotesError::scriptFailed({}, "unknown")},
      {std::string(4096, 'x') + " (-1743)", AppleNotesError::scriptFailed({}, "unknown")},
      {"\xff\xfe" + prefix + "RangeError: bad\n", AppleNotesError::scriptFailed({}, "RangeError")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stderrText.substr(0, 80));
    EXPECT_EQ(ScriptingAppleNotesClient::scriptError(c.stderrText), c.expected);
  }
  EXPECT_STREQ(AppleNotesError::scriptFailed(-1728, "Error").what(),
               "Notes scripting error -1728 (Error)");
  EXPECT_STREQ(AppleNotesError::scriptFailed({}, "TypeError").what(),
               "Notes scripting failed (TypeError)");
}

TEST(AppleNotesListingTest, DecodesTheListingScriptsOutput) {
  const AppleNotesListing listing = ScriptingAppleNotesClient::decodeListing(listingJSON(
      R"({"id":"N1","name":"Plan","created":"2024-03-01T10:00:00.250Z",)"
      R"("modified":"2024-03-02T10:00:00Z","account":"A1","folder":"F1","locked":true,"x":1},)"
      R"({"id":"N2","name":"Loose","created":"2024-03-01T10:00:00.000+0100",)"
      R"("modified":"2024-03-01T10:00:00.000Z","account":"A1","folder":null})"));
  ASSERT_EQ(listing.notes.size(), 2u);
  EXPECT_EQ(listing.accounts.front().defaultFolderID, "F0");
  EXPECT_EQ(listing.folders.front().parentID, std::nullopt);
  const AppleNotesRecord& first = listing.notes[0];
  EXPECT_TRUE(first.isPasswordProtected);
  EXPECT_EQ(first.folderID, "F1");
  // Created at 10:00:00.250 and modified at 10:00:00 a day later; losing the fraction would give a
  // full 24 hours.
  EXPECT_EQ(first.modified - first.created,
            std::chrono::hours(24) - std::chrono::milliseconds(250));
  const AppleNotesRecord& second = listing.notes[1];
  EXPECT_FALSE(second.isPasswordProtected);
  EXPECT_EQ(second.folderID, std::nullopt);
  // 10:00 at +0100 is 09:00 UTC, an hour before 10:00Z. Ignoring the offset would make both times
  // equal.
  EXPECT_EQ(second.modified - second.created, std::chrono::hours(1));
}

TEST(AppleNotesListingTest, AnyMalformedPartFailsTheWholeListing) {
  const std::string good =
      R"("id":"N1","name":"Plan","created":"2024-03-01T10:00:00Z","modified":"2024-03-01T10:00:00Z")";
  // decodeListing throws instead of returning the parts it could read. That covers a missing notes
  // array, a top level that is not an object and a byte that is not valid UTF-8.
  for (const std::string& text :
       {listingJSON("{" + good + "}"),  // no account
        listingJSON("{" + good + R"(,"account":"A1","created":"2024-03-01"})"),
        listingJSON("{" + good + R"(,"account":"A1","locked":"yes"})"),
        listingJSON("{" + good + R"(,"account":7})"),
        std::string(R"({"accounts":[],"folders":[]})"), std::string("[]"), std::string("not json"),
        std::string("{\"accounts\":[\xff]}")}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(errorOf<AppleNotesError>([&] { ScriptingAppleNotesClient::decodeListing(text); })
                  .value()
                  .kind(),
              K::invalidOutput);
  }
}

TEST(AppleNotesListingTest, FolderPathsAndRecentlyDeletedFolders) {
  AppleNotesListing listing;
  // F1 appears twice, and the first one wins, so Shadow is in no path. C1 and C2 are each other's
  // parent, which would make a plain walk up the tree endless.
  listing.folders = {{"F1", "Zuletzt Gelöscht", "A", std::nullopt},
                     {"F2", "Old", "A", "F1"},
                     {"F3", "Recently Deleted Items", "A", std::nullopt},
                     {"C1", "One", "A", "C2"},
                     {"C2", "Two", "A", "C1"},
                     {"F1", "Shadow", "A", std::nullopt}};
  auto names = [&](const char* id) {
    std::vector<std::string> out;
    for (const AppleNotesFolder& folder : listing.folderPath(std::string(id)))
      out.push_back(folder.name);
    return out;
  };
  EXPECT_EQ(names("F2"), (std::vector<std::string>{"Zuletzt Gelöscht", "Old"}));
  // The walk goes from C1 up to C2 and stops where C1 would come again. Paths run from the
  // outermost folder inwards, so Two stands first.
  EXPECT_EQ(names("C1"), (std::vector<std::string>{"Two", "One"}));
  EXPECT_EQ(names("nowhere"), std::vector<std::string>{});
  auto deleted = [&](std::optional<std::string> folder) {
    return listing.isRecentlyDeleted({"N", "n", {}, {}, "A", std::move(folder), false});
  };
  // F2 is itself named Old and counts as deleted through its parent F1. F3 does not count, because
  // the whole name has to match and not just its beginning.
  EXPECT_TRUE(deleted("F2"));
  EXPECT_FALSE(deleted("F3"));
  EXPECT_FALSE(deleted("nowhere"));
  EXPECT_FALSE(deleted(std::nullopt));
  // A decomposed "ö" is the same name.
  listing.folders[0].name = "zuletzt gelo\xcc\x88scht";
  // The new name also begins with a small z, so the match ignores case as well.
  EXPECT_TRUE(deleted("F2"));
}

TEST(AppleNotesBodiesTest, DecodesBodiesAndWordsPerNoteFailures) {
  // N1 comes twice and the later entry replaces the earlier one, with null attachments read as 0
  // and not the former 3. N5, with neither body nor error, is worded like the empty error of N4.
  // The number for N6 is cut to its first eight digits.
  const AppleNotesBodies bodies = ScriptingAppleNotesClient::decodeBodies(
      R"([{"id":"N1","body":"<div>a</div>","attachments":3},{"id":"N2","body":"<br>"},)"
      R"({"id":"N3","error":"-1728"},{"id":"N4","error":""},{"id":"N5"},)"
      R"({"id":"N6","error":"12345678901"},{"id":"N1","body":"<div>b</div>","attachments":null}])");
  EXPECT_EQ(bodies.bodies.at("N1"), (AppleNotesBody{"<div>b</div>", 0}));
  EXPECT_EQ(bodies.bodies.at("N2").attachmentCount, 0);
  EXPECT_EQ(bodies.errors.at("N3"), "Notes scripting error -1728 for this note");
  EXPECT_EQ(bodies.errors.at("N4"), "Notes could not read this note");
  EXPECT_EQ(bodies.errors.at("N5"), "Notes could not read this note");
  EXPECT_EQ(bodies.errors.at("N6"), "Notes scripting error 12345678 for this note");
  // An error reported for one note stays with that note, but a reply of the wrong shape fails as a
  // whole. An entry with just an id passed above, so the third text fails because its attachments
  // value is a string.
  for (const char* text :
       {R"({"id":"N1"})", R"([{"body":"x"}])", R"([{"id":"N1","attachments":"2"}])",
        R"([{"id":"N1","body":7}])", "[1]"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(errorOf<AppleNotesError>([&] { ScriptingAppleNotesClient::decodeBodies(text); })
                  .value()
                  .kind(),
              K::invalidOutput);
  }
}

class ScriptingClientTest : public ::testing::Test {
 protected:
  // A script runner that logs its arguments, prints `output` and exits with `status`.
  ScriptingAppleNotesClient client(const std::string& body, double timeout = 30) {
    // The log line comes before the given body, so a run is recorded even when the body then
    // sleeps or exits early.
    const fs::path runner =
        putScript(temp_.path() / "osascript", "echo \"$#\" >> " + log().string() + "\n" + body);
    return ScriptingAppleNotesClient(runner, timeout, timeout, 0);
  }
  fs::path log() const { return temp_.path() / "calls"; }
  bool started() const { return fs::exists(log()); }

  TempDir temp_;
};

TEST_F(ScriptingClientTest, RunsTheScriptsAndDecodesWhatTheyPrint) {
  putBytes(temp_.path() / "listing.json",
           listingJSON(R"({"id":"N1","name":"Plan","created":"2024-03-01T10:00:00.000Z",)"
                       R"("modified":"2024-03-01T10:00:00.000Z","account":"A1"})"));
  putBytes(temp_.path() / "bodies.json", R"([{"id":"x-coredata://1","body":"<div>hi</div>"}])");
  // The options -l, JavaScript, -e and the script text make 4 arguments for a listing; one note id
  // makes it 5 for bodies. Other leading arguments exit with 9 and print no JSON.
  ScriptingAppleNotesClient notes = client(
      "[ \"$1 $2 $3\" = \"-l JavaScript -e\" ] || exit 9\n"
      "if [ $# -eq 4 ]; then cat " +
      (temp_.path() / "listing.json").string() + "; else cat " +
      (temp_.path() / "bodies.json").string() + "; fi");
  EXPECT_EQ(notes.listing().notes.at(0).name, "Plan");
  const AppleNotesBodies bodies = notes.bodies({"x-coredata://1"}, {});
  EXPECT_EQ(bodies.bodies.at("x-coredata://1").html, "<div>hi</div>");
  EXPECT_EQ(bytesOf(log()), "4\n5\n");
}

TEST_F(ScriptingClientTest, FailuresBecomeTheirErrors) {
  EXPECT_EQ(errorOf<AppleNotesError>([&] {
              client("echo 'execution error: Not authorized. (-1743)' >&2; exit 1").listing();
            }),
            AppleNotesError::notAuthorized());
  EXPECT_EQ(errorOf<AppleNotesError>([&] { client("echo '{}'").listing(); }),
            AppleNotesError::invalidOutput());
  // exec replaces the shell with sleep, so that stopping the started process ends the sleep too
  // and leaves no child behind.
  EXPECT_EQ(errorOf<AppleNotesError>([&] { client("exec sleep 30", 0.2).listing(); }),
            AppleNotesError::timedOut());
  EXPECT_EQ(errorOf<AppleNotesError>(
                [&] { client("exec sleep 30").bodies({"N1"}, [] { return true; }); }),
            AppleNotesError::cancelled());
}

TEST_F(ScriptingClientTest, IdsThatReadAsOptionsStartNothing) {
  ScriptingAppleNotesClient notes = client("echo '[]'");
  EXPECT_EQ(notes.bodies({}, {}), AppleNotesBodies{});
  // osascript would take an id such as -e for an option. One such id refuses the whole call, so N1
  // is not fetched either.
  EXPECT_EQ(errorOf<AppleNotesError>([&] {
              notes.bodies({"N1", "-e"}, {});
            }),
            AppleNotesError::invalidOutput());
  // The length 3 keeps the zero byte in the string. A process argument ends at its first zero
  // byte, so this id would arrive as plain N, which could name another note.
  EXPECT_EQ(errorOf<AppleNotesError>([&] { notes.bodies({std::string("N\0x", 3)}, {}); }),
            AppleNotesError::invalidOutput());
  EXPECT_FALSE(started());
}

TEST(ScriptingAppleNotesClientTest, WithoutNotesOnThisPlatformNothingStarts) {
  ScriptingAppleNotesClient notes;
  // The process runner's own error type comes through here, not an AppleNotesError, so a caller
  // has to expect both.
  EXPECT_EQ(errorOf<ProcessRunner::Stop>([&] { notes.listing(); }).value().kind(),
            ProcessRunner::Stop::Kind::unsupportedPlatform);
}

}  // namespace
}  // namespace kivo::test
