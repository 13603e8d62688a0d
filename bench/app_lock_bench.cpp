// Locking the application with ten open main windows, off screen: from AppLock::lockNow until
// every window's gate shows the lock screen and every window title reads "Kivo Notes", beside
// switching ten bare QStackedLayouts to their second page and setting ten titles. Between
// samples the lock opens through the real PAM check, against a stack of the benchmark's own:
// run it under pam_wrapper (LD_PRELOAD=libpam_wrapper.so PAM_WRAPPER=1), as make bench does.
// Also the login check ended from its dialog: cancelled, beside answered with its password.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStackedLayout>
#include <QWidget>
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app_process.h"
#include "applock/app_lock_gate.h"
#include "applock/app_lock_screen.h"
#include "applock/local_authenticator.h"
#include "appmodel/app_model.h"
#include "appmodel/main_window_host.h"
#include "common/secret_line_edit.h"
#include "paired_samples.h"
#include "scenes/kivo_notes_app.h"
#include "shell/app_delegate.h"
#include "store/settings.h"
#include "vault/app_lock.h"

namespace kivo {
namespace {

constexpr int kWindows = 10;
constexpr const char* kPassword = "bench password";

// A library with App Lock on, and a "kivonotes" PAM service that knows the benchmark's password.
struct LockPlace : bench::LaunchFolder {
  LockPlace() : LaunchFolder("kivo-bench-applock") {
    const std::filesystem::path services = folder.path() / "pam.d";
    std::filesystem::create_directories(services);
    const std::filesystem::path passdb = folder.path() / "passdb";
    std::ofstream(passdb) << LocalAuthenticator::currentUserName() << ':' << kPassword
                          << ":kivonotes\n";
    const std::string matrix =
        "/usr/lib/x86_64-linux-gnu/pam_wrapper/pam_matrix.so passdb=" + passdb.string();
    std::ofstream(services / "kivonotes")
        << "auth required " << matrix << "\naccount required " << matrix << '\n';
    ::setenv("PAM_WRAPPER_SERVICE_DIR", services.c_str(), 1);
    Settings(AppDatabase(paths.databaseURL())).set(SettingKeys::appLockEnabled, true);
  }
};

PasswordPromptDialog* prompt() {
  auto* dialog = qobject_cast<PasswordPromptDialog*>(QApplication::activeModalWidget());
  return dialog != nullptr && dialog->isVisible() ? dialog : nullptr;
}

// Answers the automatic prompt, or asks for one, with the right password.
bool unlock(AppLock& lock) {
  if (!bench::spinUntil([] { return prompt() != nullptr; }, std::chrono::milliseconds(300))) {
    lock.unlock();
    if (!bench::spinUntil([] { return prompt() != nullptr; })) return false;
  }
  prompt()->field()->setText(kPassword);
  prompt()->okButton()->click();
  return bench::spinUntil([&] { return !lock.isLocked(); });
}

bool everyWindowLocked(const std::vector<MainWindowHost*>& windows) {
  for (MainWindowHost* window : windows) {
    AppLockGate* gate = window->gate();
    if (!gate->isCovered() || gate->lockScreen() == nullptr || !gate->lockScreen()->isVisible() ||
        window->windowTitle() != AppLockWindowScrubber::neutralTitle())
      return false;
  }
  return true;
}

// Figures: the lock samples, then the bare samples; none when something failed.
std::vector<double> lockTenWindows(LockPlace& place, int samples) {
  QApplication application(place.argc, place.argv);
  AppDelegate delegate(place.arguments);
  if (delegate.app() == nullptr) return {};
  delegate.openScenes();
  delegate.applicationDidFinishLaunching();
  AppLock& lock = delegate.app()->environment().appLock();
  if (!lock.isLocked() || !unlock(lock)) return {};
  while (delegate.scenes()->mainWindows().size() < kWindows) {
    if (delegate.scenes()->openMainWindow() == nullptr) return {};
    QApplication::processEvents();
  }
  const std::vector<MainWindowHost*> windows = delegate.scenes()->mainWindows();

  // The bare pages: ten windows, each a stack of its content and a cover.
  std::vector<std::unique_ptr<QWidget>> bare;
  std::vector<QStackedLayout*> stacks;
  for (int i = 0; i < kWindows; ++i) {
    auto window = std::make_unique<QWidget>();
    auto* stack = new QStackedLayout(window.get());
    stack->addWidget(new QLabel("content"));
    stack->addWidget(new QLabel("cover"));
    window->resize(900, 600);
    window->show();
    stacks.push_back(stack);
    bare.push_back(std::move(window));
  }
  bench::spinUntil([] { return false; }, std::chrono::milliseconds(200));

  std::vector<double> locks, switches;
  for (int i = 0; i < samples; ++i) {
    bool locked = false;
    locks.push_back(bench::millisecondsOf([&] {
      lock.lockNow();
      locked = bench::spinUntil([&] { return everyWindowLocked(windows); });
    }));
    if (!locked || !unlock(lock)) return {};

    bool switched = false;
    switches.push_back(bench::millisecondsOf([&] {
      for (int w = 0; w < kWindows; ++w) {
        stacks[w]->setCurrentIndex(1);
        bare[w]->setWindowTitle(AppLockWindowScrubber::neutralTitle());
      }
      switched = bench::spinUntil([&] {
        for (int w = 0; w < kWindows; ++w)
          if (!stacks[w]->widget(1)->isVisible() || bare[w]->windowTitle() != AppLockWindowScrubber::neutralTitle())
            return false;
        return true;
      });
    }));
    if (!switched) return {};
    for (int w = 0; w < kWindows; ++w) {
      stacks[w]->setCurrentIndex(0);
      bare[w]->setWindowTitle("Window " + QString::number(w + 1));
    }
    QApplication::processEvents();
  }
  std::vector<double> figures = locks;
  figures.insert(figures.end(), switches.begin(), switches.end());
  return figures;
}

// Runs `measure` in a child process of its own, which answers the path's samples and then the
// limit's, and reports them; `failure` says what went wrong when it answered none.
void reportUnderPam(benchmark::State& state,
                    const std::function<std::vector<double>(LockPlace&, int)>& measure,
                    const char* failure, std::size_t rows) {
  if (::getenv("PAM_WRAPPER") == nullptr) {
    state.SkipWithError("needs pam_wrapper: LD_PRELOAD=libpam_wrapper.so PAM_WRAPPER=1");
    return;
  }
  LockPlace place;
  const int samples = bench::sampleCount();
  std::vector<double> path, limit;
  for (auto _ : state) {
    const auto figures = bench::inChild([&] { return measure(place, samples); });
    if (!figures || figures->size() != std::size_t(2 * samples)) {
      state.SkipWithError(failure);
      return;
    }
    path.assign(figures->begin(), figures->begin() + samples);
    limit.assign(figures->begin() + samples, figures->end());
  }
  bench::report(state, path, limit, rows);
}

void BM_AppLockNowWithTenMainWindows(benchmark::State& state) {
  reportUnderPam(state, lockTenWindows,
                 "the application did not lock every window or did not open again", kWindows);
}
BENCHMARK(BM_AppLockNowWithTenMainWindows)->Iterations(1)->Unit(benchmark::kMillisecond);

// A login check ended from its dialog: from the moment it is cancelled (as the session locking
// does), or from the moment its right password is confirmed, until the check's outcome arrives.
// Both wake the same waiting worker, which then ends its PAM transaction, so a cancel that the
// worker only noticed at a later poll would show as a ratio well above 1.
std::vector<double> endChecksFromTheirDialogs(LockPlace& place, int samples) {
  QApplication application(place.argc, place.argv);
  LocalAuthenticator authenticator;
  PasswordPromptDialog* shown = nullptr;
  QObject::connect(&authenticator, &LocalAuthenticator::promptShown,
                   [&](PasswordPromptDialog* dialog) { shown = dialog; });
  // The time from `end` (called once the dialog is up) to the outcome; a negative one when the
  // check went otherwise.
  const auto timedCheck = [&](const std::function<void(PasswordPromptDialog*)>& end,
                              AuthenticationOutcome expected) {
    shown = nullptr;
    std::atomic<bool> ended = false;
    std::atomic<AuthenticationOutcome> outcome = AuthenticationOutcome::unavailable;
    authenticator.authenticate("Unlock Kivo Notes", [&](AuthenticationOutcome o) {
      outcome = o;
      ended = true;
    });
    if (!bench::spinUntil([&] { return shown != nullptr; })) return -1.0;
    const double ms = bench::millisecondsOf([&] {
      end(shown);
      bench::spinUntil([&] { return ended.load(); });
    });
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return ended && outcome == expected ? ms : -1.0;
  };
  std::vector<double> cancels, answers;
  bool cancelFirst = true;
  for (int i = 0; i < samples; ++i) {
    bench::alternately(
        cancelFirst,
        [&] {
          cancels.push_back(timedCheck([&](PasswordPromptDialog*) { authenticator.cancel(); },
                                       AuthenticationOutcome::cancelled));
        },
        [&] {
          answers.push_back(timedCheck(
              [](PasswordPromptDialog* dialog) {
                dialog->field()->setText(kPassword);
                dialog->okButton()->click();
              },
              AuthenticationOutcome::success));
        });
  }
  const auto failed = [](double ms) { return ms < 0; };
  if (std::any_of(cancels.begin(), cancels.end(), failed) ||
      std::any_of(answers.begin(), answers.end(), failed))
    return {};
  std::vector<double> figures = cancels;
  figures.insert(figures.end(), answers.begin(), answers.end());
  return figures;
}

void BM_AppLockCheckCancelledWhileItsDialogIsUp(benchmark::State& state) {
  reportUnderPam(state, endChecksFromTheirDialogs,
                 "a check did not end as its dialog was cancelled or answered", 1);
}
BENCHMARK(BM_AppLockCheckCancelledWhileItsDialogIsUp)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kivo
