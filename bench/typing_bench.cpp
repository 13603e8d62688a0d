// Typing in the main window's editor on a copy of a generated library of 10,000 and of 100,000
// notes, off screen: each key from its press until it is durable in the note's edit journal,
// which is when the host answers the page's batch with acked (the session answers only after
// the journal synced the line). The keys go into the middle of a 100 KB note at a quick typist's
// pace, with a pause past the session's commit delay after every few: the note is committed in
// it, and the key after it writes the journal's base again, as after every pause in real typing.
// The limit, measured alongside: a bare write plus fdatasync of the same journal line in the
// same folder. Goal: a p95 of at most 16 ms. Qt WebEngine starts once per process: the launch
// and the keys run in a child process, which reports its figures back through a pipe.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <QApplication>
#include <QTest>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app_process.h"
#include "appmodel/app_model.h"
#include "db/app_database.h"
#include "editorhost/qt_editor_bridge_controller.h"
#include "large_library.h"
#include "main_window_launch.h"
#include "paired_samples.h"
#include "session/note_session.h"
#include "store/note_rows.h"
#include "synced_file.h"

namespace kivo {
namespace {

using Steady = std::chrono::steady_clock;

constexpr double kTypingGoalP95Ms = 16;
// A quick typist's keys, and a pause after every few that outlasts the session's commit delay.
constexpr auto kTypingKeyGap = std::chrono::milliseconds(150);
constexpr auto kTypingPause = std::chrono::milliseconds(1000);
constexpr int kTypingKeysPerPause = 8;
constexpr char kTypingNoteId[] = "typing-note-100kb";

std::string typingNoteText() {
  std::string text = "# A long note\n\n";
  for (int line = 0; text.size() < 100 * 1024; ++line)
    text += (line % 40 == 0 ? "## Section " : "A line of the note with some words, number ") +
            std::to_string(line) + "\n";
  return text;
}

// The launch's folder with a copy of the generated library and the 100 KB note in it.
struct TypingPlace : bench::LaunchFolder {
  explicit TypingPlace(std::size_t notes) : LaunchFolder("kivo-bench-typing") {
    std::filesystem::copy_file(bench::LargeLibrary::cachedFile(notes), paths.databaseURL());
    AppDatabase db(paths.databaseURL());
    db.write([&](Connection& c) {
      return NoteRows::insertNote(c, std::string(kTypingNoteId), typingNoteText(),
                                  bench::LargeLibrary::now);
    });
    // The copy's pages go to disk before the launch: left dirty, the journal's first syncs
    // would wait for them.
    ::sync();
  }
};

// Runs the event loop as the application does, asleep until something happens, until `done`
// holds or `limit` passed; false in the second case.
bool waitIdleUntil(const std::function<bool()>& done, Steady::duration limit) {
  const auto end = Steady::now() + limit;
  QTimer wake;
  wake.setSingleShot(true);
  wake.start(std::chrono::duration_cast<std::chrono::milliseconds>(limit) +
             std::chrono::milliseconds(1));
  while (!done()) {
    if (Steady::now() >= end) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
  }
  return true;
}

void sleepInLoop(Steady::time_point until) {
  if (Steady::now() < until)
    waitIdleUntil([&] { return Steady::now() >= until; }, until - Steady::now());
}

std::string lastLineOf(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string line, last;
  while (std::getline(in, line)) last = line;
  return last;
}

double millisecondsBetween(Steady::time_point from, Steady::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// Figures: key to durable, the bare limit, key to durable of the keys after a pause, and key to
// the batch's arrival at the host; none when a step failed.
std::vector<std::vector<double>> typeKeys(TypingPlace& place, int pauses) {
  constexpr std::chrono::seconds patience(120);
  const auto failed = [](const std::string& step) {
    std::fprintf(stderr, "typing bench: %s\n", step.c_str());
    return std::vector<std::vector<double>>{};
  };
  bench::LaunchedMainWindow launched(place, patience);
  if (launched.failure) return failed(*launched.failure);
  MainWindowState* main = launched.main;
  AppModel* app = launched.delegate.app();
  QtEditorBridgeController& editor = *main->editor;

  // The caret inside a line of prose in the middle of the note (ASCII: bytes are UTF-16 units).
  const std::string text = typingNoteText();
  const auto caret = static_cast<std::int64_t>(text.find("\nA line", text.size() / 2) + 3);
  OpenNoteRequest open;
  open.noteId = kTypingNoteId;
  open.selection = SelectionRange{caret, caret};
  if (!app->openNote(open)) return failed("openNote refused the note");
  if (!bench::spinUntil(
          [&] {
            return bench::paintedNote(&editor, kTypingNoteId) &&
                   !editor.hasPendingDeliveries(kTypingNoteId);
          },
          patience))
    return failed("the main window did not paint the note");
  editor.focusEditor();
  QWidget* input =
      editor.webView()->focusProxy() ? editor.webView()->focusProxy() : editor.webView();
  const std::shared_ptr<NoteSession> session = editor.session();
  if (!session || session->noteId() != kTypingNoteId) return failed("no session of the note");
  QWebEnginePage* page = editor.webView()->page();
  const auto pageRevision = [&] {
    return std::atoll(
        bench::evaluate(page, "String(window.__morvelin.inspect().revision)").c_str());
  };

  // The moment the host answers a batch acked: its edit is in the journal and synced.
  std::optional<Steady::time_point> durableAt;
  // And the moment the batch reached the host, which splits the time between the page's side
  // and the session's.
  std::optional<Steady::time_point> arrivedAt;
  editor.beforeApply = [&](const EditorToHostMessage::Changes&, const NoteSession&) {
    arrivedAt = Steady::now();
  };
  editor.beforeReply = [&](const EditorToHostMessage& message, const nlohmann::json& reply) {
    if (std::holds_alternative<EditorToHostMessage::Changes>(message.payload) &&
        reply.value("status", std::string()) == "acked")
      durableAt = Steady::now();
  };

  const std::filesystem::path journal =
      place.paths.journalURL() / (std::string(kTypingNoteId) + ".jsonl");
  bench::BareSyncedFile bare(place.paths.journalURL() / "bare.jsonl");
  std::vector<double> durable, limit, afterPause, arrive;
  Steady::time_point pressed = Steady::now();
  for (int key = 0; key < pauses * kTypingKeysPerPause; ++key) {
    const bool paused = key % kTypingKeysPerPause == 0;
    sleepInLoop(pressed + (paused ? kTypingPause : kTypingKeyGap));
    // After a pause the note is committed and its journal emptied.
    if (paused &&
        !waitIdleUntil([&] { return session->text() == session->committedText(); }, patience))
      return failed("the note was not committed in a pause");
    const std::int64_t before = session->revision();
    durableAt.reset();
    arrivedAt.reset();
    pressed = Steady::now();
    QTest::keyClicks(input, "k");
    if (!waitIdleUntil([&] { return durableAt.has_value(); }, patience) ||
        session->revision() != before + 1)
      return failed("a key was not acked");
    durable.push_back(millisecondsBetween(pressed, *durableAt));
    if (paused) afterPause.push_back(durable.back());
    if (!arrivedAt) return failed("a batch was acked without reaching the host");
    arrive.push_back(millisecondsBetween(pressed, *arrivedAt));
    // The page holds the answer before the next key, which would otherwise wait for it.
    if (!bench::spinUntil([&] { return pageRevision() == before + 1; }, patience))
      return failed("the page did not take the answer");
    const std::string line = lastLineOf(journal) + "\n";
    limit.push_back(bench::millisecondsOf([&] { bare.append(line); }));
  }
  editor.beforeReply = nullptr;
  editor.beforeApply = nullptr;
  return {durable, limit, afterPause, arrive};
}

void BM_TypingKeyToDurable(benchmark::State& state) {
  const auto notes = static_cast<std::size_t>(state.range(0));
  TypingPlace place(notes);
  std::optional<std::vector<std::vector<double>>> figures;
  for (auto _ : state)
    figures = bench::inChildSeries([&] { return typeKeys(place, bench::sampleCount()); });
  if (!figures || figures->size() != 4 || (*figures)[0].empty()) {
    state.SkipWithError("the keys were not typed");
    return;
  }
  const std::vector<double>& durable = (*figures)[0];
  const std::vector<double>& limit = (*figures)[1];
  bench::report(state, durable, limit, notes);
  state.counters["goal_p95_ms"] = kTypingGoalP95Ms;
  state.counters["after_pause_median_ms"] = bench::quantile((*figures)[2], 0.5);
  state.counters["key_to_host_median_ms"] = bench::quantile((*figures)[3], 0.5);
  state.counters["keys"] = static_cast<double>(durable.size());
  std::printf(
      "key to durable, %zu notes: median %.2f ms, p95 %.2f ms (goal <= %.0f ms); bare "
      "sync median %.2f ms, ratio %.2f\n",
      notes, bench::quantile(durable, 0.5), bench::quantile(durable, 0.95), kTypingGoalP95Ms,
      bench::quantile(limit, 0.5), bench::quantile(durable, 0.5) / bench::quantile(limit, 0.5));
}
BENCHMARK(BM_TypingKeyToDurable)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kivo
