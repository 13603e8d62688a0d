#include "captureinbox/capture_request.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "captureinbox/capture_inbox.h"
#include "foundation/durable_file.h"
#include "foundation/file_operation_error.h"
#include "test_support/attachment_test_support.h"
#include "test_support/error_of.h"
#include "test_support/temp_dir.h"

namespace kivo {
namespace {

namespace fs = std::filesystem;
using test::errorOf;
using test::listNames;
using test::readAll;
using test::writeFile;

const std::string kItem = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
const std::string kTarget = "0190a1b2-c3d4-7e5f-8a9b-ffffffffffff";

CaptureRequest request(std::vector<std::string> files = {}) {
  return CaptureRequest{1,       kItem,           CaptureRequest::Mode::save, std::nullopt,
                        "hello", std::move(files)};
}

void writeSized(const fs::path& path, std::size_t size) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out.seekp(static_cast<std::streamoff>(size) - 1);
  out.put('x');
}

TEST(CaptureRequestTest, ValidationGivesTheFirstBrokenRule) {
  struct Case {
    const char* what;
    void (*change)(CaptureRequest&);
    std::optional<std::string> reason;
  };
  const Case cases[] = {
      {"valid", [](CaptureRequest&) {}, std::nullopt},
      {"empty text, no files", [](CaptureRequest& r) { r.text.clear(); }, std::nullopt},
      {"save with a target", [](CaptureRequest& r) { r.targetNoteId = kTarget; }, std::nullopt},
      {"version 2", [](CaptureRequest& r) { r.version = 2; }, "unsupported version"},
      {"version first", [](CaptureRequest& r) { r.version = 0, r.itemId = "x"; },
       "unsupported version"},
      {"upper-case id",
       [](CaptureRequest& r) { r.itemId = "0190A1B2-C3D4-7E5F-8A9B-0C1D2E3F4A5B"; }, "bad item id"},
      {"hyphen misplaced",
       [](CaptureRequest& r) { r.itemId = "0190a1b2c-3d4-7e5f-8a9b-0c1d2e3f4a5b"; }, "bad item id"},
      {"bad target", [](CaptureRequest& r) { r.targetNoteId = "note"; }, "bad target note id"},
      {"append alone", [](CaptureRequest& r) { r.mode = CaptureRequest::Mode::append; },
       "append without a target"},
      {"text 2 MiB", [](CaptureRequest& r) { r.text.assign(2'097'152, 'a'); }, std::nullopt},
      {"text over 2 MiB", [](CaptureRequest& r) { r.text.assign(2'097'153, 'a'); },
       "text too long"},
      {"ten files", [](CaptureRequest& r) { r.files.assign(10, "a"); }, std::nullopt},
      {"eleven files", [](CaptureRequest& r) { r.files.assign(11, "a"); }, "too many files"},
      {"name of 255 bytes", [](CaptureRequest& r) { r.files = {std::string(255, 'n')}; },
       std::nullopt},
      {"name of 256 bytes", [](CaptureRequest& r) { r.files = {std::string(256, 'n')}; },
       "bad file name"},
      {"empty name", [](CaptureRequest& r) { r.files = {""}; }, "bad file name"},
      {"dot", [](CaptureRequest& r) { r.files = {"."}; }, "bad file name"},
      {"dot dot", [](CaptureRequest& r) { r.files = {".."}; }, "bad file name"},
      {"request.json", [](CaptureRequest& r) { r.files = {"request.json"}; }, "bad file name"},
      {"slash", [](CaptureRequest& r) { r.files = {"a/b"}; }, "bad file name"},
      {"tab", [](CaptureRequest& r) { r.files = {"a\tb"}; }, "bad file name"},
      {"delete", [](CaptureRequest& r) { r.files = {"a\x7f"}; }, "bad file name"},
      {"same name twice",
       [](CaptureRequest& r) {
         r.files = {"a", "a"};
       },
       std::nullopt},
  };
  for (const auto& c : cases) {
    CaptureRequest r = request();
    c.change(r);
    EXPECT_EQ(r.validationFailure(), c.reason) << c.what;
  }
}

TEST(CaptureRequestTest, JsonRoundTripsAndDecodesStrictly) {
  CaptureRequest append{1, kItem, CaptureRequest::Mode::append, kTarget, "t\u00e9xt", {"a.png"}};
  EXPECT_EQ(CaptureRequest::fromJson(append.json()), append);
  EXPECT_EQ(request().json().find("targetNoteId"), std::string::npos);

  const std::string base = R"("itemId":")" + kItem + R"(","text":"x","files":[])";
  struct Case {
    std::string json;
    bool decodes;
  };
  const Case cases[] = {
      {"{\"version\":1,\"mode\":\"save\"," + base + "}", true},
      {"{\"version\":1,\"mode\":\"save\",\"targetNoteId\":null,\"extra\":[1]," + base + "}", true},
      {"{\"version\":7,\"mode\":\"save\"," + base + "}", true},  // decodes; rules refuse it
      {"{\"mode\":\"save\"," + base + "}", false},
      {"{\"version\":\"1\",\"mode\":\"save\"," + base + "}", false},
      {"{\"version\":1.5,\"mode\":\"save\"," + base + "}", false},
      {"{\"version\":1,\"mode\":\"Save\"," + base + "}", false},
      {"{\"version\":1,\"mode\":\"save\",\"targetNoteId\":5," + base + "}", false},
      {R"({"version":1,"mode":"save","itemId":"x","text":"x","files":[1]})", false},
      {R"({"version":1,"mode":"save","itemId":"x","text":"\xff","files":[]})", false},
      {"[]", false},
      {"", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(CaptureRequest::fromJson(c.json).has_value(), c.decodes) << c.json;
}

class CaptureInboxFilesTest : public ::testing::Test {
 protected:
  fs::path source(const std::string& name, const std::string& content = "bytes") {
    writeFile(dir.path() / "src" / name, content);
    return dir.path() / "src" / name;
  }
  std::string enqueueRefusal(const CaptureRequest& r, const std::vector<fs::path>& files) {
    auto error = errorOf<CaptureInboxError>([&] { inbox.enqueue(r, files); });
    return error ? error->reason() : "";
  }
  std::string loadRefusal(const fs::path& item, const std::string& id = kItem) {
    auto error = errorOf<CaptureInboxError>([&] { CaptureInbox::loadItem(item, id); });
    return error ? error->reason() : "";
  }
  fs::path plantItem(const std::string& json, const std::string& folderName = kItem + ".capture") {
    writeFile(inbox.directory / folderName / "request.json", json);
    return inbox.directory / folderName;
  }

  test::TempDir dir;
  CaptureInbox inbox{dir.path() / "group" / "CaptureInbox"};
};

TEST_F(CaptureInboxFilesTest, EnqueueWritesOneCompleteItemThatLoadsBack) {
  const auto photo = source("photo.png", "PNG");
  inbox.enqueue(request({"photo.png"}), {photo});

  EXPECT_EQ(listNames(inbox.directory), std::vector<std::string>{kItem + ".capture"});
  const fs::path item = inbox.directory / (kItem + ".capture");
  EXPECT_EQ(readAll(item / "photo.png"), "PNG");
  EXPECT_EQ(CaptureInbox::loadItem(item, kItem), request({"photo.png"}));
  struct stat status {};
  ASSERT_EQ(::stat((item / "request.json").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0644u);
  // The container and the inbox made by the first item are private to the user.
  for (const auto& folder : {inbox.directory.parent_path(), inbox.directory}) {
    ASSERT_EQ(::stat(folder.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0700u) << folder;
  }
}

TEST_F(CaptureInboxFilesTest, EnqueueRefusesBeforeCreatingAnything) {
  const auto a = source("a.txt");
  fs::create_symlink(a, dir.path() / "src" / "link.txt");
  writeSized(dir.path() / "src" / "big.bin", 26'214'401);
  struct Case {
    CaptureRequest request;
    std::vector<fs::path> files;
    std::string reason;
  };
  CaptureRequest badVersion = request();
  badVersion.version = 3;
  const Case cases[] = {
      {badVersion, {}, "unsupported version"},
      {request({"a.txt"}), {}, "files do not match the request"},
      {request({"b.txt"}), {a}, "files do not match the request"},
      {request({"link.txt"}),
       {dir.path() / "src" / "link.txt"},
       "file is not a regular file or too large"},
      {request({"missing.txt"}),
       {dir.path() / "src" / "missing.txt"},
       "file is not a regular file or too large"},
      {request({"big.bin"}),
       {dir.path() / "src" / "big.bin"},
       "file is not a regular file or too large"},
  };
  for (const auto& c : cases) EXPECT_EQ(enqueueRefusal(c.request, c.files), c.reason);
  EXPECT_FALSE(fs::exists(inbox.directory));
}

TEST_F(CaptureInboxFilesTest, FiftyMebibytesInAllIsTheLimit) {
  std::vector<fs::path> files;
  std::vector<std::string> names;
  for (int i = 0; i < 10; ++i) {
    names.push_back("f" + std::to_string(i));
    files.push_back(dir.path() / "src" / names.back());
    writeSized(files.back(), 5'242'880);
  }
  inbox.enqueue(request(names), files);
  CaptureInbox::loadItem(inbox.directory / (kItem + ".capture"), kItem);

  fs::remove_all(inbox.directory);
  writeSized(files.back(), 5'242'881);
  EXPECT_EQ(enqueueRefusal(request(names), files), "files too large");
  EXPECT_FALSE(fs::exists(inbox.directory));
}

TEST_F(CaptureInboxFilesTest, AFailedEnqueueLeavesNoItem) {
  // The same name twice passes the rules, but the second copy finds its place taken.
  const auto a = source("a.txt");
  EXPECT_EQ(test::fileErrorCode([&] {
              inbox.enqueue(request({"a.txt", "a.txt"}), {a, a});
            }),
            EEXIST);
  EXPECT_EQ(listNames(inbox.directory), std::vector<std::string>{});

  // A finished item of the same id is in the way of the rename.
  fs::create_directories(inbox.directory / (kItem + ".capture") / "x");
  auto error = errorOf<FileOperationError>([&] { inbox.enqueue(request({"a.txt"}), {a}); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), FileOperationError::Kind::fileWriteFileExists);
  EXPECT_EQ(listNames(inbox.directory), std::vector<std::string>{kItem + ".capture"});
}

TEST_F(CaptureInboxFilesTest, LoadItemRefusesWhatCanNeverBeApplied) {
  const std::string good = request({"a.png"}).json();
  const std::string other =
      CaptureRequest{1, kTarget, CaptureRequest::Mode::save, {}, "", {}}.json();

  auto item = plantItem(good);
  writeFile(item / "a.png", "x");
  EXPECT_EQ(CaptureInbox::loadItem(item, kItem).files, std::vector<std::string>{"a.png"});

  fs::remove(item / "a.png");
  fs::create_symlink(dir.path() / "elsewhere", item / "a.png");
  EXPECT_EQ(loadRefusal(item), "invalid attachment");  // a dangling link is still a link
  fs::remove(item / "a.png");
  writeFile(dir.path() / "real.png", "x");
  fs::create_symlink(dir.path() / "real.png", item / "a.png");
  EXPECT_EQ(loadRefusal(item), "invalid attachment");
  fs::remove(item / "a.png");
  fs::create_directory(item / "a.png");
  EXPECT_EQ(loadRefusal(item), "invalid attachment");
  fs::remove(item / "a.png");
  writeSized(item / "a.png", 26'214'401);
  EXPECT_EQ(loadRefusal(item), "invalid attachment");
  fs::remove(item / "a.png");
  EXPECT_EQ(loadRefusal(item), "file missing or invalid");

  EXPECT_EQ(loadRefusal(plantItem(other)), "invalid request");  // id differs from the folder
  EXPECT_EQ(loadRefusal(plantItem("{")), "invalid request");
  CaptureRequest badName = request({"../x"});
  EXPECT_EQ(loadRefusal(plantItem(badName.json())), "invalid request");

  writeFile(inbox.directory / "file.capture", "not a folder");
  EXPECT_EQ(loadRefusal(inbox.directory / "file.capture"), "invalid item folder");
  fs::create_directory_symlink(item, inbox.directory / "link.capture");
  EXPECT_EQ(loadRefusal(inbox.directory / "link.capture"), "invalid item folder");
  EXPECT_EQ(loadRefusal(inbox.directory / "none.capture"), "file missing or invalid");
}

TEST_F(CaptureInboxFilesTest, ReadCaptureFileKeepsToItsLimit) {
  const fs::path exact = dir.path() / "exact.json";
  writeSized(exact, 8'388'608);
  EXPECT_EQ(CaptureInbox::readCaptureFile(exact, 8'388'608).size(), 8'388'608u);
  writeSized(exact, 8'388'609);
  auto error = errorOf<CaptureInboxError>([&] { CaptureInbox::readCaptureFile(exact, 8'388'608); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->reason(), "file is not regular or too large");

  // A request file as large as that refuses the whole item.
  auto item = plantItem("");
  writeSized(item / "request.json", 8'388'609);
  EXPECT_EQ(loadRefusal(item), "file is not regular or too large");

  fs::create_symlink(exact, dir.path() / "link");
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  struct Case {
    fs::path path;
    std::string reason;
  };
  const Case cases[] = {
      {dir.path() / "link", "file missing or invalid"},
      {dir.path() / "missing", "file missing or invalid"},
      {exact / "below", "file missing or invalid"},
      {dir.path() / "fifo", "file is not regular or too large"},  // and no blocking open
      {dir.path(), "file is not regular or too large"},
  };
  for (const auto& c : cases) {
    auto refused = errorOf<CaptureInboxError>([&] { CaptureInbox::readCaptureFile(c.path, 100); });
    EXPECT_EQ(refused ? refused->reason() : "", c.reason) << c.path;
  }
}

TEST(CaptureInboxContainerTest, TheContainerIsNamedByTheGroupInTheApplicationsDataFolder) {
  const auto container = CaptureInbox::containerURL({{"XDG_DATA_HOME", "/data"}, {"HOME", "/h"}});
  EXPECT_EQ(container.parent_path(), fs::path("/data/kivonotes"));
  EXPECT_EQ(container.filename(), AppIdentity::current().appGroupIdentifier());
  EXPECT_EQ(CaptureInbox::inContainer(container).directory, container / "CaptureInbox");
}

// A container of an earlier build, directly in the data folder, moves with what waits in it; one
// already at the new place is never replaced by it.
TEST(CaptureInboxContainerTest, PreparingMovesALegacyContainerOnlyWhileThereIsNone) {
  for (const bool newOneExists : {false, true}) {
    test::TempDir dir;
    const Environment environment{{"XDG_DATA_HOME", dir.path().string()}, {"HOME", "/h"}};
    const fs::path legacy = CaptureInbox::legacyContainerURL(environment);
    const fs::path current = CaptureInbox::containerURL(environment);
    fs::create_directories(legacy / "CaptureInbox");
    writeFile(legacy / "CaptureInbox" / "waiting.capture", "old");
    if (newOneExists) fs::create_directories(current);

    const auto prepared = CaptureInbox::prepareContainer(environment);

    ASSERT_TRUE(prepared.has_value());
    EXPECT_EQ(*prepared, current);
    EXPECT_EQ(fs::status(current).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::exists(current / "CaptureInbox" / "waiting.capture"), !newOneExists) << newOneExists;
    EXPECT_EQ(fs::exists(legacy), newOneExists) << newOneExists;
  }
}

}  // namespace
}  // namespace kivo
