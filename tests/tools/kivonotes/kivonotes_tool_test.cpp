// The built tool, run the way users run it: no shell between, a private home, both streams and
// the exit status captured.
#include <gtest/gtest.h>

#include "automation/base/automation_error.h"
#include "automation/cli/argument_parser.h"
#include "automation/cli/help_texts.h"
#include "automation/cli/shell_completion.h"
#include "automation/cli/tool_library_fixture.h"
#include "automation/cli/tool_process.h"
#include "test_support/temp_dir.h"

namespace kivo {
namespace {

namespace fs = std::filesystem;

class KivoNotesToolTest : public ::testing::Test {
 protected:
  // A user's environment pointing into this test's folder.
  test::ProcessOptions options() const { return test::toolProcessOptions(temp_.path()); }

  test::ProcessResult run(const std::vector<std::string>& arguments) const {
    return test::runProcess(KIVONOTES_EXECUTABLE, arguments, options());
  }

  static std::string usageMessage(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "kivonotes");
    try {
      parseCommandLine(arguments);
    } catch (const AutomationError& error) {
      return error.message();
    }
    ADD_FAILURE() << "accepted";
    return {};
  }

  test::TempDir temp_;
};

TEST_F(KivoNotesToolTest, EachOutcomeHasItsStreamsAndExitStatus) {
  const std::string missing = (temp_.path() / "missing").string();
  const std::string wrong = usageMessage({"list", "--bogus"});
  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::string out;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{}, 0, HelpTexts::overview() + "\n", ""},
      {{"--version"}, 0, "1.0.0 (2)\n", ""},
      {{"--generate-completion-script", "fish"}, 0, ShellCompletion::fish(), ""},
      {{"list", "--bogus"}, 64, "", "Error: " + wrong + "\n"},
      // A near command is a usage error that names the command meant, never the overview.
      {{"lst"}, 64, "", "Error: " + usageMessage({"lst"}) + "\n"},
      {{"help", "lst"}, 64, "", "Error: " + usageMessage({"lst"}) + "\n"},
      {{"app", "status"}, 64, "", "Error: " + usageMessage({"app", "status"}) + "\n"},
      {{"list", "--bogus", "--format", "json"},
       64,
       AutomationError(ErrorCode::usage, wrong).jsonValue().compactText(false) + "\n",
       ""},
      // The app commands look for the library folder without opening it, and find none.
      {{"app", "get-selection", "--data-dir", missing},
       1,
       "",
       "Error: \u201c" + missing + "\u201d is not an existing folder.\n"},
      {{"app", "get-selection", "--format", "json", "--data-dir", missing},
       1,
       "{\"error\":{\"code\":\"library_unavailable\",\"message\":\"\u201c" + missing +
           "\u201d is not an existing folder.\"}}\n",
       ""},
      // A body looks for the library and finds none; it creates none either.
      {{"list", "--data-dir", missing},
       1,
       "",
       "Error: \u201c" + missing + "\u201d is not an existing folder.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    const auto result = run(c.arguments);
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
  }
  // The tool never creates a library, neither the named one nor the default one.
  EXPECT_FALSE(fs::exists(missing));
  EXPECT_TRUE(fs::is_empty(temp_.path() / "data"));
  EXPECT_TRUE(fs::is_empty(temp_.path() / "home"));
}

// The dynamic loader lists what a start maps (as ldd does): downloads load libcurl when they
// need it, so a start maps neither it nor the TLS, Kerberos, LDAP and SSH libraries it brings;
// digests and ciphers load libcrypto the same way.
TEST_F(KivoNotesToolTest, AStartLoadsNoDownloadOrCryptoLibraries) {
  test::ProcessOptions traced = options();
  traced.environment["LD_TRACE_LOADED_OBJECTS"] = "1";
  const auto result = test::runProcess(KIVONOTES_EXECUTABLE, {"--version"}, traced);
  ASSERT_EQ(result.status, 0) << result.err;
  ASSERT_NE(result.out.find("libc.so"), std::string::npos) << result.out;
  for (const char* library :
       {"libcurl", "libgnutls", "libssh", "libldap", "libkrb5", "librtmp", "libcrypto", "libssl"})
    EXPECT_EQ(result.out.find(library), std::string::npos) << library << " in\n" << result.out;
}

class KivoNotesToolLibraryTest : public test::ToolLibraryTest {
 protected:
  // The run with the dynamic loader's trace of each library it opens on standard error.
  test::ProcessResult traced(std::vector<std::string> arguments) const {
    arguments.push_back("--data-dir");
    arguments.push_back(paths_.root.string());
    test::ProcessOptions options = test::toolProcessOptions(temp_.path() / "user");
    options.environment["LD_DEBUG"] = "files";
    return test::runProcess(KIVONOTES_EXECUTABLE, arguments, options);
  }
  static bool loadsCrypto(const test::ProcessResult& result) {
    return result.err.find("file=libcrypto.so.3") != std::string::npos;
  }
};

// Listing and creating need no digest; reading a note hashes its text, loading libcrypto then.
TEST_F(KivoNotesToolLibraryTest, LibcryptoIsLoadedByTheCommandThatNeedsIt) {
  add("11111111-1111-4111-8111-111111111111", "# Old\n\nbody");
  const auto created = traced({"create", "Fresh", "--content", "#tagged text"});
  ASSERT_EQ(created.status, 0) << created.err;
  EXPECT_FALSE(loadsCrypto(created));
  const auto listed = traced({"list"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_NE(listed.out.find("Old"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("Fresh"), std::string::npos) << listed.out;
  EXPECT_FALSE(loadsCrypto(listed));

  const auto read = traced({"cat", "11111111-1111-4111-8111-111111111111", "--format", "json"});
  ASSERT_EQ(read.status, 0) << read.err;
  EXPECT_NE(read.out.find("\"hash\""), std::string::npos) << read.out;
  EXPECT_TRUE(loadsCrypto(read)) << read.out;
}

TEST_F(KivoNotesToolTest, AReaderThatGoesAwayEndsNothingBadly) {
  // The pipeline of a user who wants only the beginning; pipefail keeps the tool's own status.
  const auto pipeline = test::runProcess(
      KIVO_BASH, {"-c", "set -o pipefail; \"$0\" help all | head -c 10", KIVONOTES_EXECUTABLE},
      options());
  EXPECT_EQ(pipeline.status, 0);
  EXPECT_EQ(pipeline.out, HelpTexts::manual().substr(0, 10));
  EXPECT_EQ(pipeline.err, "");

  // The same with a reader gone before the first byte: every write meets a closed pipe.
  test::ProcessOptions closed = options();
  closed.closedOutput = true;
  const auto gone = test::runProcess(KIVONOTES_EXECUTABLE, {"help", "all"}, closed);
  EXPECT_TRUE(gone.exited);
  EXPECT_EQ(gone.status, 0);
  EXPECT_EQ(gone.err, "");
}

}  // namespace
}  // namespace kivo
