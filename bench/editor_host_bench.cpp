// The editor host with the real page, offscreen, in a child process of its own (Qt WebEngine
// starts once per process, and other benchmarks make and end applications):
// - a keystroke in the page of a 100 KB note until the page holds the acked reply, beside a bare
//   write plus fdatasync of the same journal line in the same folder;
// - first paint of a 100 KB note in the view against an empty note in the same view;
// - a one-character change made elsewhere into the open 100 KB note until the page answered its
//   applyExternalChange, beside the same change applied to the session alone.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QEventLoop>
#include <QTest>
#include <QVBoxLayout>
#include <QWebEngineScript>
#include <QWidget>
#include <fstream>
#include <functional>
#include <sstream>
#include <vector>

#include "app_process.h"
#include "common/qt_main_executor.h"
#include "editorhost/qt_editor_bridge_controller.h"
#include "foundation/background_worker.h"
#include "foundation/clock.h"
#include "foundation/text_offsets.h"
#include "foundation/uuid_v7.h"
#include "paired_samples.h"
#include "store/note_rows.h"
#include "synced_file.h"
#include "vault/vault_key_cache.h"

namespace {

namespace fs = std::filesystem;

using kivo::bench::evaluate;
using kivo::bench::spinUntil;

std::string hundredKilobytes() {
  std::string text;
  for (int line = 0; text.size() < 100 * 1024; ++line)
    text += (line % 40 == 0 ? "## Section " : "A line of the note with some words, number ") +
            std::to_string(line) + "\n";
  return text;
}

struct Samples {
  std::vector<double> keystroke, bareSync, largePaint, emptyPaint, external, sessionAlone;
};

// Runs in the child: the whole measurement, one application.
Samples measure(const fs::path& folder, int count) {
  int argc = 1;
  char name[] = "kivo-editor-host-bench";
  char* argv[] = {name, nullptr};
  kivo::bench::useOffscreenPage();
  QApplication application(argc, argv);
  kivo::QtMainExecutor main(&application);
  kivo::ThreadWorker worker;
  kivo::AppEnvironment::Inputs inputs;
  inputs.paths = kivo::AppPaths{folder / "Library"};
  inputs.createsLibraryFolder = true;
  inputs.vaultKeyCache = std::make_shared<kivo::InMemoryVaultKeyCache>();
  inputs.notifierFolder = folder / "notify";
  inputs.main = &main;
  inputs.worker = &worker;
  kivo::AppEnvironment environment(std::move(inputs));
  const auto insert = [&](const std::string& text) {
    const std::string id = kivo::newUUIDv7(environment.now());
    environment.database().write([&](kivo::Connection& c) {
      return kivo::NoteRows::insertNote(c, id, text, environment.now(), std::nullopt);
    });
    return id;
  };
  const std::string large = insert(hundredKilobytes());
  const std::string empty = insert("");

  auto editor = kivo::QtEditorBridgeController::make(environment, {});
  QWidget window;
  (new QVBoxLayout(&window))->addWidget(editor->webView());
  window.resize(900, 700);
  window.show();
  QWebEnginePage* page = editor->webView()->page();
  const auto shown = [&](const std::string& id) {
    return spinUntil([&] {
      return editor->isEditorReady() && editor->status().showsNote() &&
             !editor->hasPendingDeliveries(id);
    });
  };
  const auto revision = [&] {
    return std::atoll(evaluate(page, "String(window.__morvelin.inspect().revision)").c_str());
  };
  const auto showAndPaint = [&](const std::string& id) {
    // The time from the load leaving the host until the page drew the frame after its layout.
    evaluate(page, "window.__painted = null; 'x'");
    const double ms = kivo::bench::millisecondsOf([&] {
      editor->showNote(id);
      spinUntil([&] {
        return evaluate(page,
                        "(function(){var m=window.__morvelin.inspect();"
                        "if(m.noteId!==" +
                            QString::fromStdString(nlohmann::json(id).dump()) +
                            ")return '';if(window.__painted===null){window.__painted=false;"
                            "requestAnimationFrame(function(){window.__painted=true;});}"
                            "return String(window.__painted);})()") == "true";
      });
    });
    return ms;
  };

  Samples samples;
  editor->showNote(large, kivo::TextOffsets::utf16Offset(100, hundredKilobytes()));
  if (!shown(large)) return samples;
  editor->focusEditor();
  QWidget* input =
      editor->webView()->focusProxy() ? editor->webView()->focusProxy() : editor->webView();
  const fs::path journal = environment.paths().journalURL() / (large + ".jsonl");
  kivo::bench::BareSyncedFile bare(environment.paths().journalURL() / "bare.jsonl");
  for (int i = 0; i < count; ++i) {
    const long long before = revision();
    samples.keystroke.push_back(kivo::bench::millisecondsOf([&] {
      QTest::keyClicks(input, "k");
      spinUntil([&] { return revision() == before + 1; });
    }));
    std::ifstream in(journal);
    std::string line, last;
    while (std::getline(in, line)) last = line;
    samples.bareSync.push_back(kivo::bench::millisecondsOf([&] { bare.append(last + "\n"); }));
  }
  // Changes from elsewhere: through the session's listener to the page, or with the editor
  // as their origin, so that the session alone takes them.
  std::shared_ptr<kivo::NoteSession> session = editor->session();
  const auto oneCharacter = [&] {
    const auto length = static_cast<std::int64_t>(
        kivo::TextOffsets::utf16Offset(session->text().size(), session->text()));
    return kivo::ChangeSet::fromJson(
        nlohmann::json::array({100, nlohmann::json::array({0, "e"}), length - 100}));
  };
  for (int i = 0; i < count; ++i) {
    samples.external.push_back(kivo::bench::millisecondsOf([&] {
      session->apply("external-" + std::to_string(i), session->revision(), oneCharacter());
      spinUntil([&] { return !editor->hasPendingDeliveries(large); });
    }));
    samples.sessionAlone.push_back(kivo::bench::millisecondsOf([&] {
      session->apply("alone-" + std::to_string(i), session->revision(), oneCharacter(),
                     editor->textListenerToken());
    }));
    // The page catches up with the change it was not told about before the next round.
    editor->reloadNote("benchmark");
    editor->resetReloadsWithoutAck();
    spinUntil([&] { return !editor->hasPendingDeliveries(large); });
  }
  for (int i = 0; i < count; ++i) {
    samples.emptyPaint.push_back(showAndPaint(empty));
    samples.largePaint.push_back(showAndPaint(large));
  }
  editor.reset();
  return samples;
}

void BM_EditorHost(benchmark::State& state) {
  (void)kivo::bench::pageSchemeRegistered;
  Samples samples;
  for (auto _ : state) {
    kivo::bench::BenchFolder folder("kivo-editor-host-bench");
    const auto measured = kivo::bench::inChildSeries([&] {
      Samples m = measure(folder.path(), kivo::bench::sampleCount() * 3);
      return std::vector<std::vector<double>>{m.keystroke,  m.bareSync, m.largePaint,
                                              m.emptyPaint, m.external, m.sessionAlone};
    });
    if (!measured || measured->size() != 6) return state.SkipWithError("the editor host did not run");
    samples = {(*measured)[0], (*measured)[1], (*measured)[2],
               (*measured)[3], (*measured)[4], (*measured)[5]};
    if (samples.keystroke.empty() || samples.largePaint.empty() || samples.external.empty())
      return state.SkipWithError("the editor host did not run");
  }
  using kivo::bench::quantile;
  state.counters["keystroke_median_ms"] = quantile(samples.keystroke, 0.5);
  state.counters["keystroke_p95_ms"] = quantile(samples.keystroke, 0.95);
  state.counters["bare_sync_median_ms"] = quantile(samples.bareSync, 0.5);
  state.counters["keystroke_ratio_median"] =
      quantile(samples.keystroke, 0.5) / quantile(samples.bareSync, 0.5);
  state.counters["paint_100kb_median_ms"] = quantile(samples.largePaint, 0.5);
  state.counters["paint_empty_median_ms"] = quantile(samples.emptyPaint, 0.5);
  // Goal: at most 2.
  state.counters["paint_ratio_median"] =
      quantile(samples.largePaint, 0.5) / quantile(samples.emptyPaint, 0.5);
  state.counters["external_change_median_ms"] = quantile(samples.external, 0.5);
  state.counters["session_alone_median_ms"] = quantile(samples.sessionAlone, 0.5);
  state.counters["external_change_ratio_median"] =
      quantile(samples.external, 0.5) / quantile(samples.sessionAlone, 0.5);
  state.counters["external_change_ratio_p95"] =
      quantile(samples.external, 0.95) / quantile(samples.sessionAlone, 0.95);
}
BENCHMARK(BM_EditorHost)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
