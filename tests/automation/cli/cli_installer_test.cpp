#include "automation/cli/cli_installer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>

#include "test_support/error_of.h"
#include "test_support/file_bytes.h"
#include "test_support/run_process.h"
#include "test_support/temp_dir.h"

namespace kivo {
namespace {

namespace fs = std::filesystem;
using Destination = CLIInstaller::Destination;
using InstallError = CLIInstaller::InstallError;
using Status = CLIInstaller::Status;

constexpr const char* kOccupiedText =
    "A file named kivonotes is already in ~/.local/bin; it was left as it is.";
constexpr const char* kNotOursText =
    "The link in ~/.local/bin points somewhere else; it was left as it is.";

mode_t modeOf(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// Each test has its own home, application folder and system folder inside a private temporary
// folder; nothing touches the real home or /usr/local/bin.
class CLIInstallerTest : public ::testing::Test {
 protected:
  CLIInstallerTest() {
    fs::create_directories(home_);
    test::putBytes(binary_, "#!/bin/sh\n");
    fs::permissions(binary_, fs::perms(0755));
    test::putBytes(otherProgram_, "#!/bin/sh\n");
  }

  CLIInstaller installer() const { return CLIInstaller(home_, binary_, systemBin_); }
  fs::path userBin() const { return home_ / ".local" / "bin"; }
  fs::path userLink() const { return userBin() / "kivonotes"; }
  void makeUserBin() const {
    fs::create_directories(userBin());
    fs::permissions(home_ / ".local", fs::perms(0755));
    fs::permissions(userBin(), fs::perms(0755));
  }
  std::string linkText(const fs::path& path) const { return fs::read_symlink(path).string(); }
  // Installs or uninstalls, expecting `expected` when it is given.
  static void change(const CLIInstaller& installer, bool uninstall,
                     const std::optional<InstallError>& expected) {
    const auto run = [&] { uninstall ? installer.uninstall() : installer.install(); };
    if (!expected) return run();
    const auto error = test::errorOf<InstallError>(run);
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, *expected);
  }

  test::TempDir temp_;
  const fs::path home_ = temp_.path() / "home";
  const fs::path binary_ = temp_.path() / "app" / "bin" / "kivonotes";
  const fs::path otherProgram_ = temp_.path() / "other" / "kivonotes";
  const fs::path systemBin_ = temp_.path() / "system" / "bin";
};

TEST_F(CLIInstallerTest, InstallCreatesTheMissingFoldersAndTheLinkAndAgainChangesNothing) {
  CLIInstaller installer = this->installer();
  EXPECT_EQ(installer.userID, ::getuid());
  EXPECT_EQ(installer.linkPath(Destination::userLocalBin), userLink());
  EXPECT_EQ(installer.linkPath(Destination::usrLocalBin), systemBin_ / "kivonotes");
  EXPECT_EQ(installer.status(Destination::userLocalBin), Status::notInstalled());

  int changes = 0;
  installer.beforeChange = [&] { ++changes; };
  // The folders get 0755 whatever the process's umask would give them.
  const mode_t umaskBefore = ::umask(0077);
  installer.install();
  ::umask(umaskBefore);

  EXPECT_EQ(modeOf(home_ / ".local"), 0755u);
  EXPECT_EQ(modeOf(userBin()), 0755u);
  EXPECT_EQ(linkText(userLink()), binary_.string());
  EXPECT_EQ(installer.status(Destination::userLocalBin), Status::installed(true));
  EXPECT_EQ(changes, 1);
  const auto installed = test::treeSnapshot(home_);
  EXPECT_EQ(installed.size(), 3u);  // .local, .local/bin, the link: no temporary entry

  struct stat before {};
  ASSERT_EQ(::lstat(userLink().c_str(), &before), 0);
  installer.install();
  struct stat after {};
  ASSERT_EQ(::lstat(userLink().c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(test::treeSnapshot(home_), installed);

  installer.uninstall();
  EXPECT_FALSE(fs::exists(fs::symlink_status(userLink())));
  EXPECT_EQ(installer.status(Destination::userLocalBin), Status::notInstalled());
  installer.uninstall();  // nothing there: nothing to do
  EXPECT_EQ(fs::directory_iterator(userBin()) == fs::directory_iterator(), true);
}

TEST_F(CLIInstallerTest, FoldersOthersCouldWriteToOrThatAreNotFoldersAreRefusedUntouched) {
  struct Case {
    const char* name;
    std::function<void(CLIInstaller&)> arrange;
    fs::path unsafe;  // empty: the folder is accepted
  };
  const std::vector<Case> cases = {
      {"bin writable by the group",
       [&](CLIInstaller&) {
         makeUserBin();
         test::putBytes(userBin() / "tool", "mine");
         fs::permissions(userBin(), fs::perms(0775));
       },
       userBin()},
      {".local writable by others",
       [&](CLIInstaller&) {
         makeUserBin();
         fs::permissions(home_ / ".local", fs::perms(0757));
       },
       home_ / ".local"},
      {"owned by someone else",
       [&](CLIInstaller& installer) {
         makeUserBin();
         installer.userID = ::getuid() + 1;
       },
       home_ / ".local"},
      {"bin is a regular file",
       [&](CLIInstaller&) {
         makeUserBin();
         fs::remove(userBin());
         test::putBytes(userBin(), "not a folder");
       },
       userBin()},
      {"bin is a link to a suitable folder",
       [&](CLIInstaller&) {
         makeUserBin();
         fs::remove(userBin());
         fs::create_directory(home_ / "real-bin", home_ / ".local");
         fs::create_directory_symlink(home_ / "real-bin", userBin());
       },
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home_);
    fs::create_directories(home_);
    CLIInstaller installer = this->installer();
    c.arrange(installer);
    if (c.unsafe.empty()) {
      installer.install();
      EXPECT_EQ(linkText(home_ / "real-bin" / "kivonotes"), binary_.string());
      continue;
    }
    const auto before = test::treeSnapshot(home_);
    const mode_t modeBefore = modeOf(c.unsafe);
    const auto error = test::errorOf<InstallError>([&] { installer.install(); });
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, InstallError::unsafeFolder(c.unsafe));
    EXPECT_EQ(error->message(), c.unsafe.string() +
                                    " is not a folder that only you can write to, so nothing "
                                    "was installed.");
    EXPECT_EQ(test::treeSnapshot(home_), before);
    EXPECT_EQ(modeOf(c.unsafe), modeBefore);
  }
}

TEST_F(CLIInstallerTest, AFileAtTheLinkPathIsNeverReplacedOrRemoved) {
  makeUserBin();
  test::putBytes(userLink(), "someone's own kivonotes\n");
  fs::create_directory(userBin() / "kept");
  const auto before = test::treeSnapshot(home_);
  CLIInstaller installer = this->installer();
  EXPECT_EQ(installer.status(Destination::userLocalBin), Status::occupiedByFile());

  for (const auto& step : std::vector<std::function<void()>>{[&] { installer.install(); },
                                                             [&] { installer.uninstall(); }}) {
    const auto error = test::errorOf<InstallError>(step);
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, InstallError::occupiedByFile());
    EXPECT_STREQ(error->what(), kOccupiedText);
    EXPECT_EQ(test::treeSnapshot(home_), before);
  }
}

TEST_F(CLIInstallerTest, ALinkToAnotherProgramIsReplacedByInstallAndRefusedByUninstall) {
  makeUserBin();
  CLIInstaller installer = this->installer();
  // A relative destination that happens to reach the binary is still not this tool's link.
  const fs::path relative = fs::relative(binary_, userBin());
  for (const fs::path& destination : {otherProgram_, relative}) {
    SCOPED_TRACE(destination);
    fs::remove(userLink());
    fs::create_symlink(destination, userLink());
    EXPECT_EQ(installer.status(Destination::userLocalBin), Status::installed(false));

    const auto before = test::treeSnapshot(home_);
    const auto error = test::errorOf<InstallError>([&] { installer.uninstall(); });
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, InstallError::notOurs());
    EXPECT_STREQ(error->what(), kNotOursText);
    EXPECT_EQ(test::treeSnapshot(home_), before);

    installer.install();
    EXPECT_EQ(linkText(userLink()), binary_.string());
    EXPECT_EQ(test::treeSnapshot(userBin()).size(), 1u);
  }
}

// Another process changes the entry at the moment the installer acts on it.
TEST_F(CLIInstallerTest, ARaceAtTheLinkPathNeverLosesWhatTheOtherProcessPutThere) {
  struct Case {
    const char* name;
    std::optional<fs::path> before;  // the link's destination at the start; none: nothing there
    bool uninstall;
    std::function<void()> interpose;
    std::optional<InstallError> error;
    std::string expectedAtLink;  // "<link> …", bytes, "<folder>" or "<missing>"
  };
  const std::string file = "written meanwhile\n";
  const std::vector<Case> cases = {
      {"a file appears during install", std::nullopt, false,
       [&] { test::putBytes(userLink(), file); }, InstallError::occupiedByFile(), file},
      {"a foreign link becomes a folder during install", otherProgram_, false,
       [&] {
         fs::remove(userLink());
         fs::create_directory(userLink());
       },
       InstallError::occupiedByFile(), "<folder>"},
      {"another link appears during install", std::nullopt, false,
       [&] { fs::create_symlink(otherProgram_, userLink()); }, std::nullopt,
       "<link> " + binary_.string()},
      {"the link goes away during uninstall", binary_, true, [&] { fs::remove(userLink()); },
       std::nullopt, "<missing>"},
      {"a file replaces the link during uninstall", binary_, true,
       [&] {
         fs::remove(userLink());
         test::putBytes(userLink(), file);
       },
       InstallError::occupiedByFile(), file},
      {"a foreign link replaces the link during uninstall", binary_, true,
       [&] {
         fs::remove(userLink());
         fs::create_symlink(otherProgram_, userLink());
       },
       InstallError::notOurs(), "<link> " + otherProgram_.string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home_);
    makeUserBin();
    if (c.before) fs::create_symlink(*c.before, userLink());
    CLIInstaller installer = this->installer();
    installer.beforeChange = c.interpose;
    change(installer, c.uninstall, c.error);
    const auto entries = test::treeSnapshot(userBin());
    std::string atLink = "<missing>";
    for (const auto& [name, content] : entries) {
      if (name == "kivonotes") {
        atLink = content;
      } else {
        ADD_FAILURE() << "left behind: " << name;  // no ".morvelin-*.tmp" entry remains
      }
    }
    EXPECT_EQ(atLink, c.expectedAtLink);
  }
}

// A run killed between its renames leaves a ".morvelin-<UUID>.tmp" entry: the next install or
// uninstall removes our links there and puts a displaced file of the user's back.
TEST_F(CLIInstallerTest, TheNextRunFinishesWhatAKilledRunLeft) {
  const std::string left = ".morvelin-0190A1B2-C3D4-7E5F-8A9B-0C1D2E3F4A5C.tmp";
  const std::string notOurs = ".morvelin-notes.tmp";
  using Tree = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    bool uninstall;
    std::function<void()> arrange;
    std::optional<InstallError> error;
    Tree expected;
  };
  const std::vector<Case> cases = {
      {"install killed after swapping a file out", false,
       [&] {
         test::putBytes(userBin() / left, "mine");
         fs::create_symlink(binary_, userLink());
       },
       InstallError::occupiedByFile(), Tree{{"kivonotes", "mine"}}},
      {"the same, then an uninstall", true,
       [&] {
         test::putBytes(userBin() / left, "mine");
         fs::create_symlink(binary_, userLink());
       },
       InstallError::occupiedByFile(), Tree{{"kivonotes", "mine"}}},
      {"a displaced file whose place is free again", false,
       [&] { test::putBytes(userBin() / left, "mine"); }, InstallError::occupiedByFile(),
       Tree{{"kivonotes", "mine"}}},
      {"install killed before its link moved in", false,
       [&] { fs::create_symlink(binary_, userBin() / left); }, std::nullopt,
       Tree{{"kivonotes", "<link> " + binary_.string()}}},
      {"uninstall killed after moving the link out", true,
       [&] { fs::create_symlink(binary_, userBin() / left); }, std::nullopt, Tree{}},
      {"a name that is not ours stays", true,
       [&] {
         test::putBytes(userBin() / notOurs, "theirs");
         fs::create_symlink(binary_, userBin() / (notOurs + "x"));
       },
       std::nullopt, Tree{{notOurs, "theirs"}, {notOurs + "x", "<link> " + binary_.string()}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home_);
    makeUserBin();
    c.arrange();
    change(installer(), c.uninstall, c.error);
    EXPECT_EQ(test::treeSnapshot(userBin()), c.expected);
  }
}

TEST_F(CLIInstallerTest, SystemFailuresNameTheStepAndTheSystemsReason) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"the home folder is missing", [&] { fs::remove_all(home_); },
       "Could not create " + (home_ / ".local").string() + ": No such file or directory."},
      {".local is a link to nowhere",
       [&] { fs::create_symlink(home_ / "nowhere", home_ / ".local"); },
       "Could not create " + (home_ / ".local").string() + ": File exists."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home_);
    fs::create_directories(home_);
    c.arrange();
    CLIInstaller installer = this->installer();
    const auto error = test::errorOf<InstallError>([&] { installer.install(); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), InstallError::Kind::failed);
    EXPECT_EQ(error->message(), c.message);
  }
  EXPECT_EQ(CLIInstaller::posixFailure("replace the link", ENOENT).message(),
            "Could not replace the link: No such file or directory.");
}

TEST_F(CLIInstallerTest, TemporaryNamesLieBesideThePathAndNeverRepeat) {
  const fs::path first = CLIInstaller::temporaryPath(userLink());
  const fs::path second = CLIInstaller::temporaryPath(userLink());
  EXPECT_NE(first, second);
  EXPECT_EQ(first.parent_path(), userBin());
  const std::string name = first.filename().string();
  EXPECT_TRUE(name.starts_with(".morvelin-") && name.ends_with(".tmp")) << name;
  EXPECT_EQ(name.size(), std::string(".morvelin-").size() + 36 + 4);
}

TEST_F(CLIInstallerTest, OnlyAnExecutableRegularFileCanRun) {
  const fs::path plain = temp_.path() / "plain";
  test::putBytes(plain, "data");
  fs::permissions(plain, fs::perms(0644));
  struct Case {
    fs::path binary;
    bool runs;
  };
  for (const Case& c : std::vector<Case>{{binary_, true},
                                         {plain, false},
                                         {binary_.parent_path(), false},
                                         {temp_.path() / "missing", false}}) {
    SCOPED_TRACE(c.binary);
    EXPECT_EQ(CLIInstaller(home_, c.binary, systemBin_).canRunBinary(), c.runs);
  }
}

TEST_F(CLIInstallerTest, SudoCommandQuotesTheBinaryAndWorksWithGnuLn) {
  EXPECT_EQ(CLIInstaller(home_, "/opt/K's Notes/kivonotes", "/usr/local/bin").sudoCommand(),
            "sudo mkdir -p /usr/local/bin && sudo ln -sfn '/opt/K'\\''s Notes/kivonotes' "
            "/usr/local/bin/kivonotes");

  // Run as the user would, without sudo, against a temporary system folder: first into a missing
  // folder, then over a link to another program.
  const fs::path quoted = temp_.path() / "K's Notes" / "kivonotes";
  test::putBytes(quoted, "#!/bin/sh\n");
  const CLIInstaller installer(home_, quoted, systemBin_);
  std::string command = installer.sudoCommand();
  for (std::size_t at; (at = command.find("sudo ")) != std::string::npos;) command.erase(at, 5);
  for (bool replacing : {false, true}) {
    SCOPED_TRACE(replacing);
    if (replacing) {
      fs::remove(systemBin_ / "kivonotes");
      fs::create_symlink(otherProgram_, systemBin_ / "kivonotes");
    }
    const auto result =
        test::runProcess("/bin/sh", {"-c", command}, {"", {{"PATH", "/usr/bin:/bin"}}});
    ASSERT_TRUE(result.exited);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(linkText(systemBin_ / "kivonotes"), quoted.string());
    EXPECT_EQ(installer.status(Destination::usrLocalBin), Status::installed(true));
    EXPECT_EQ(installer.systemCommandProblem(), std::nullopt);
  }
}

TEST_F(CLIInstallerTest, SystemCommandProblemsWarnOfEntriesTheCommandWouldMishandle) {
  const std::string fileWarning =
      "A file or folder named kivonotes is already in /usr/local/bin. Move it away first; the "
      "command would replace it.";
  const std::string folderLinkWarning =
      "/usr/local/bin/kivonotes is a link to a folder. Remove that link first; the command would "
      "replace the link, not the folder it points to.";
  const fs::path entry = systemBin_ / "kivonotes";
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::optional<std::string> warning;
  };
  const std::vector<Case> cases = {
      {"nothing there", [] {}, std::nullopt},
      {"a link to the binary", [&] { fs::create_symlink(binary_, entry); }, std::nullopt},
      {"a link to a file elsewhere", [&] { fs::create_symlink(otherProgram_, entry); },
       std::nullopt},
      {"a link to nowhere", [&] { fs::create_symlink(temp_.path() / "gone", entry); },
       std::nullopt},
      {"a link to a folder", [&] { fs::create_directory_symlink(temp_.path(), entry); },
       folderLinkWarning},
      {"a regular file", [&] { test::putBytes(entry, "x"); }, fileWarning},
      {"a folder", [&] { fs::create_directory(entry); }, fileWarning},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(systemBin_);
    fs::create_directories(systemBin_);
    c.arrange();
    EXPECT_EQ(installer().systemCommandProblem(), c.warning);
  }

  // What the warning says of a link to a folder is what the command does.
  fs::remove_all(systemBin_);
  fs::create_directories(systemBin_);
  const fs::path pointed = temp_.path() / "pointed";
  fs::create_directories(pointed);
  fs::create_directory_symlink(pointed, entry);
  std::string command = installer().sudoCommand();
  for (std::size_t at; (at = command.find("sudo ")) != std::string::npos;) command.erase(at, 5);
  const auto result =
      test::runProcess("/bin/sh", {"-c", command}, {"", {{"PATH", "/usr/bin:/bin"}}});
  ASSERT_TRUE(result.exited);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(linkText(entry), binary_.string());
  EXPECT_TRUE(fs::is_empty(pointed));
}

}  // namespace
}  // namespace kivo
