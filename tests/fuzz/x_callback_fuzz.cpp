// x-callback links arrive from any web page or program. The input is a link's text: parsing may
// refuse it only with a failure of code 1 or 5; a parsed request runs on a scratch library
// without the library's token, where the run never throws, never reports detailed errors, never
// writes what only the token may write (replacing text, moving notes, renaming or deleting tags),
// and no callback carries the token. The direct dispatcher takes the same link: parsing refuses
// only as an invalid request, and without the token it never makes those writes either.
#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <system_error>

#include "automation/base/automation_token.h"
#include "automation/xcallback/mobile_x_callback_dispatcher.h"
#include "automation/xcallback/x_callback_executor.h"
#include "db/change_notifier.h"
#include "fuzz_folder.h"
#include "store/note_rows.h"
#include "store/settings.h"

namespace {

struct Library {
  std::filesystem::path root;
  kivo::AppPaths paths;
  kivo::AppDatabase db;
  kivo::NoteStore store;
  std::string token;
};

Library& library() {
  static Library* shared = [] {
    const auto root = kivo::fuzz::privateFolder("kivo-xcallback-fuzz");
    kivo::AppPaths paths{root / "Library"};
    paths.createDirectories();
    kivo::AppDatabase db(paths.databaseURL());
    auto notifier = std::make_shared<kivo::ChangeNotifier>("db-changed", root / "notify");
    auto* made = new Library{root, paths, db, kivo::NoteStore(db, notifier, paths), ""};
    made->db.write([](kivo::Connection& c) {
      const kivo::Timestamp date{};
      kivo::NoteRows::insertNote(c, std::string("n1"), "# One\nbody #work\n## Plans\nx\n", date,
                                 std::nullopt);
      kivo::NoteRows::insertNote(c, std::string("n2"), "# Two\n#home\n", date, std::nullopt);
      kivo::NoteRows::insertNote(c, std::string("n3"), "# Three\n", date, std::nullopt);
      c.execute("UPDATE note SET isLocked = 1 WHERE id = 'n3'");
    });
    made->token = kivo::AutomationToken::current(kivo::Settings(made->db));
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(library().root, ignored);
    });
    return made;
  }();
  return *shared;
}

// What a token-less caller must never change: every note's text, location and deletion, and
// the tags.
std::string protectedState(const kivo::AppDatabase& db) {
  return db.read([](kivo::Connection& c) {
    std::string state;
    auto notes = c.prepare(
        "SELECT id, text, location, deletedAt IS NULL FROM note WHERE id IN ('n1','n2','n3') "
        "ORDER BY id");
    while (notes.step())
      state += notes.columnText(0) + "|" + notes.columnText(1) + "|" + notes.columnText(2) + "|" +
               std::to_string(notes.columnInt64(3)) + "\n";
    auto tags = c.prepare("SELECT pathKey FROM tag ORDER BY pathKey");
    while (tags.step()) state += "#" + tags.columnText(0);
    return state;
  });
}

bool tokenOnlyWrite(const kivo::XCallbackRequest& request) {
  using kivo::XCallbackAction;
  switch (request.action) {
    case XCallbackAction::renameTag:
    case XCallbackAction::deleteTag:
    case XCallbackAction::trash:
    case XCallbackAction::archive:
      return true;
    case XCallbackAction::addText:
    case XCallbackAction::addFile: {
      const auto mode = request.params.find("mode");
      if (mode == request.params.end()) return false;
      try {
        const auto parsed = kivo::XCallbackExecutor::parseMode(mode->second);
        return parsed == kivo::XCallbackMode::replace || parsed == kivo::XCallbackMode::replaceAll;
      } catch (const kivo::XCallbackFailure&) {
        return false;
      }
    }
    default:
      return false;
  }
}

bool tokenOnlyWrite(const kivo::MobileXCallbackRequest& request) {
  static const std::set<std::string> changes = {"rename-tag", "delete-tag", "trash", "archive"};
  if (changes.count(request.action)) return true;
  if (request.action != "add-text" && request.action != "add-file") return false;
  const auto mode = request.parameters.find("mode");
  return mode != request.parameters.end() &&
         (mode->second == "replace" || mode->second == "replace_all");
}

void performDirectly(const std::string& url, Library& lib) {
  kivo::MobileXCallbackRequest request;
  try {
    request = kivo::MobileXCallbackRequest::parse(url);
  } catch (const kivo::MobileXCallbackFailure& failure) {
    if (failure.kind() != kivo::MobileXCallbackFailure::Kind::invalidRequest) abort();
    return;
  }
  if (const auto token = request.parameters.find("token");
      token != request.parameters.end() && token->second == lib.token)
    return;
  const kivo::MobileXCallbackDispatcher dispatcher(lib.db, lib.paths, lib.store, nullptr,
                                                   [] { return true; });
  const std::string before = protectedState(lib.db);
  try {
    dispatcher.perform(request, lib.token, std::string("n1"), std::string("clip"));
  } catch (const std::exception&) {
    // Refusals and the errors of the operations it called are the host's to report.
  }
  if (tokenOnlyWrite(request) && protectedState(lib.db) != before) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string url(reinterpret_cast<const char*>(data), size);
  kivo::XCallbackRequest request;
  try {
    request = kivo::XCallbackRequest::parse(url);
  } catch (const kivo::XCallbackFailure& failure) {
    if (failure.code() != 1 && failure.code() != 5) abort();
    performDirectly(url, library());
    return 0;
  }
  Library& lib = library();
  performDirectly(url, lib);
  // A presented token is never the library's: the seeds cannot know it.
  if (const auto token = request.params.find("token");
      token != request.params.end() && token->second == lib.token)
    return 0;
  kivo::AutomationContext context;
  context.now = [] { return kivo::Timestamp(std::chrono::seconds(1'765'000'000)); };
  context.maxAttachmentBytes = 4096;
  const kivo::XCallbackExecutor executor(
      kivo::AutomationLibrary{lib.paths, lib.db, lib.store}, context,
      [] { return std::string("n1"); }, [] { return std::string("clip"); });
  const std::string before = protectedState(lib.db);
  const kivo::XCallbackOutcome outcome = executor.run(request);
  if (outcome.detailedErrors) abort();
  if (outcome.failure && (outcome.failure->code() < 1 || outcome.failure->code() > 6)) abort();
  if (tokenOnlyWrite(request) && protectedState(lib.db) != before) abort();
  if (const auto callback = outcome.callbackURL(request);
      callback && callback->find(lib.token) != std::string::npos)
    abort();
  return 0;
}
