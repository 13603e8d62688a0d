#pragma once

// What the tests of the library model share: the model over a library of its own, its worker and
// main thread driven by the test, and the "app" log's errors.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "app/app_test_support.h"
#include "automation/cli/tool_process.h"
#include "db/change_notifier.h"
#include "db/store_error.h"
#include "foundation/log.h"
#include "library/library_model.h"
#include "links/note_links.h"
#include "store/settings.h"
#include "store/tag_rewrite.h"
#include "test_support/error_of.h"
#include "test_support/waiting_executor.h"

namespace kivo::test {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;
using Property = LibraryModel::Property;

inline LibraryBanner copies(const Strings& ids) {
  return LibraryBanner{LibraryBanner::ConflictCopiesCreated{ids}};
}

class InlineWorker final : public BackgroundWorker {
 public:
  void run(std::function<void()> task) override { task(); }
};

// Error lines of the "app" log while it lives.
class AppErrors {
 public:
  AppErrors() {
    previous_ = Log::setSink([this](LogLevel level, std::string_view category, std::string_view m) {
      if (level >= LogLevel::error && category == "app") lines.emplace_back(m);
    });
  }
  ~AppErrors() { Log::setSink(previous_); }
  bool any(std::string_view prefix) const {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& line) { return line.starts_with(prefix); });
  }
  Strings lines;

 private:
  Log::Sink previous_;
};

class LibraryModelTest : public EnvironmentTest {
 protected:
  // The database's observation threads post to the main executor until the database is gone,
  // and the executor goes before the fixture's worker: what the environment queued there and
  // no test ran holds the database, so it goes first and the environment takes the database
  // with it, joining those threads while the executor is still here.
  ~LibraryModelTest() override {
    model_.reset();
    worker_.tasks.clear();
    const std::weak_ptr<DatabasePool> pool =
        environment_ ? environment_->database().pool() : nullptr;
    environment_.reset();
    if (!pool.expired()) ADD_FAILURE() << "the database outlives the environment";
  }
  AppEnvironment& open() {
    AppEnvironment::Inputs in = inputs();
    in.main = &waiting_;
    in.notifierFolder.reset();  // the channel the command-line tool posts on
    environment_ = std::make_unique<AppEnvironment>(std::move(in));
    return *environment_;
  }
  LibraryModel& model() {
    if (!environment_) open();
    LibraryModel::Inputs in;
    in.main = &waiting_;
    in.worker = &inlineWorker_;
    in.calendar = SearchCalendar{"UTC"};
    in.now = [this] {
      if (std::this_thread::get_id() == mainThread_) ++datesReadOnMainThread_;
      return clock_.now();
    };
    in.scheduler = std::make_shared<TaskDebounceScheduler>(clock_, waiting_);
    model_ = std::make_unique<LibraryModel>(*environment_, std::move(in));
    changes_ = model_->observe([this](Property p) { ++notified[p]; });
    return *model_;
  }
  // A note through the store, as the application writes.
  std::string create(const std::string& text) {
    clock_.advance(1s);
    return environment_->store().createNote(text, clock_.now()).id;
  }
  // A note written as another program writes: through a connection of its own, which no
  // observation sees, and announced on the change channel.
  void writeAndNotify(AppDatabase& other, const ChangeNotifier& notifier, const std::string& text) {
    clock_.advance(1ms);
    other.write([&](Connection& c) {
      NoteRows::insertNote(c, newUUIDv7(clock_.now()), text, clock_.now(), std::nullopt);
    });
    notifier.post();
  }
  // Runs what the observation and notifier threads post until `done` holds.
  bool pumpUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      waiting_.runAfter(0);
      if (done()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  // Until every fetch the observations were asked for has run: what they read waits on the
  // executor, not yet taken in.
  void waitUntilReadsArePosted() {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!environment_->database().pool()->observationsSettled()) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the observations never settled";
      std::this_thread::sleep_for(1ms);
    }
  }
  void settleSearch() {
    clock_.advance(NoteSearch::debounce);
    waiting_.runAfter(0);
  }
  Strings listed() const {
    Strings ids;
    for (const NoteListKey& key : model_->items()) ids.push_back(key.id);
    return ids;
  }
  std::int64_t noteCount() {
    return *scalar<std::int64_t>(environment_->database(), "SELECT COUNT(*) FROM note");
  }

  WaitingExecutor waiting_;
  InlineWorker inlineWorker_;
  // Every read of the library dates itself: a date taken on the thread that runs the main
  // executor's tasks is a read there.
  const std::thread::id mainThread_ = std::this_thread::get_id();
  std::atomic<int> datesReadOnMainThread_{0};
  std::unique_ptr<LibraryModel> model_;
  ObservationToken changes_;
  std::map<Property, int> notified;
};

}  // namespace kivo::test
