// The staged export run as a window starts it: through the export model, its panel answered at
// once, to a fresh folder each sample. Path and limit are sampled alternately:
// - 1,000 Markdown notes beside NoteExporter::write of the same plan in a loop, so the ratio is
//   what the run's staging, placing and progress add;
// - 100 HTML notes, with the real export page offscreen in a child process of its own (Qt
//   WebEngine starts once per process), beside 100 bare NoteRenderer::render calls of the same
//   requests.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <QApplication>
#include <QEventLoop>
#include <filesystem>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "bench_store.h"
#include "common/qt_main_executor.h"
#include "export/export_plan.h"
#include "export/note_exporter.h"
#include "export/render_request_builder.h"
#include "exporting/export_model.h"
#include "foundation/app_identity.h"
#include "foundation/clock.h"
#include "foundation/main_executor.h"
#include "foundation/user_defaults.h"
#include "offscreen_renderer.h"
#include "paired_samples.h"
#include "rendering/note_renderer.h"

namespace {

namespace fs = std::filesystem;
using kivo::bench::millisecondsOf;

constexpr int kMarkdownNotes = 1000;
constexpr int kHTMLNotes = 100;

// A note of a few paragraphs with a list and a tag, as most notes are.
std::vector<std::string> noteTexts(int count) {
  std::vector<std::string> texts;
  for (int i = 0; i < count; ++i) {
    std::string text = "# Note " + std::to_string(i) + "\n\n";
    for (int p = 0; p < 4; ++p)
      text += "A paragraph of an ordinary note, with **some** emphasis and a `code` span, " +
              std::to_string(i * 10 + p) + ".\n\n";
    text += "- one\n- two\n- three\n\n#work/notes\n";
    texts.push_back(std::move(text));
  }
  return texts;
}

// One window's export model over the library, its panel choosing `folder()` at once.
class ModelRun {
 public:
  ModelRun(kivo::bench::BenchStore& library, kivo::ExportRenderer* renderer,
           kivo::MainExecutor& main)
      : defaults_(library.folder() / "config", "kivonotes-bench") {
    kivo::ExportJobServices services{library.store(),
                                     library.paths(),
                                     renderer,
                                     {},
                                     [] { return false; },
                                     [] { return std::int64_t{0}; },
                                     {},
                                     {}};
    model_ = std::make_unique<kivo::ExportModel>(
        std::make_shared<kivo::LiveExportService>(std::move(services)), &defaults_,
        [] { return false; },
        [this](const std::string&, const kivo::ExportSettings& settings,
               kivo::ExportModel::Choose choose, std::function<void()>) {
          choose(target_, kivo::ExportSettings{format_, settings.keepTags, false, false, {}});
        },
        main);
    token_ = model_->observe([this](kivo::ExportModel::Property property) {
      if (property == kivo::ExportModel::Property::phase && !model_->isRunning()) finished_ = true;
    });
  }

  // Starts an export of `ids` into `target`; `turn` runs the main thread until it is done.
  template <class Turn>
  int exportInto(const std::vector<std::string>& ids, const fs::path& target,
                 kivo::ExportFormat format, Turn&& turn) {
    target_ = target;
    format_ = format;
    finished_ = false;
    model_->exportNotes(ids);
    while (!finished_) turn();
    const auto* done = std::get_if<kivo::ExportModel::Finished>(&model_->phase());
    const int exported = done ? done->report.exported : -1;
    model_->dismiss();
    return exported;
  }

 private:
  kivo::UserDefaults defaults_;
  std::unique_ptr<kivo::ExportModel> model_;
  kivo::ObservationToken token_;
  fs::path target_;
  kivo::ExportFormat format_ = kivo::ExportFormat::markdown;
  bool finished_ = false;
};

void BM_ExportJobMarkdownBesideWrite(benchmark::State& state) {
  std::vector<double> job, bare;
  for (auto _ : state) {
    kivo::bench::BenchStore library("kivo-export-job-bench");
    const std::vector<std::string> ids = library.insertNotes(noteTexts(kMarkdownNotes));
    const auto plan =
        kivo::ExportPlan::makeFlat(kivo::ExportPlan::candidatesForNotes(ids, library.store()));
    const kivo::NoteExporter exporter(library.store(), library.paths());
    kivo::ManualMainExecutor main;
    ModelRun run(library, nullptr, main);
    const int count = kivo::bench::sampleCount();
    for (int i = 0; i < count * 2; ++i) {
      const fs::path target = library.folder() / ("out-" + std::to_string(i));
      fs::create_directories(target);
      if ((i % 2 == 0) == (i / 2 % 2 == 0)) {
        int exported = 0;
        job.push_back(millisecondsOf([&] {
          exported = run.exportInto(ids, target, kivo::ExportFormat::markdown,
                                    [&] { main.runUntilIdle(); });
        }));
        if (exported != kMarkdownNotes) return state.SkipWithError("the export did not finish");
      } else {
        bare.push_back(millisecondsOf([&] {
          for (const auto& item : plan.items)
            benchmark::DoNotOptimize(exporter.write(item, kivo::FileExportFormat::markdown, target,
                                                    kivo::ExportOptions{false}));
        }));
      }
      fs::remove_all(target);
    }
  }
  kivo::bench::report(state, job, bare, kMarkdownNotes);
}
BENCHMARK(BM_ExportJobMarkdownBesideWrite)->Iterations(1)->Unit(benchmark::kMillisecond);

struct HTMLSamples {
  std::vector<double> job, bare;
};

HTMLSamples measureHTML(kivo::bench::BenchStore& library, int count) {
  kivo::bench::OffscreenRenderer offscreen("kivo-export-job-bench", library.folder(),
                                           library.paths().root);
  kivo::NoteRenderer& renderer = offscreen.renderer();
  kivo::QtMainExecutor& main = offscreen.main();

  const std::vector<std::string> ids = library.insertNotes(noteTexts(kHTMLNotes));
  const auto plan =
      kivo::ExportPlan::makeFlat(kivo::ExportPlan::candidatesForNotes(ids, library.store()));
  // The requests the run makes for the same notes, made before the clock starts.
  const kivo::RenderRequestBuilder builder{library.store(), library.paths()};
  const kivo::ExportLook look;
  std::vector<kivo::RenderRequest> requests;
  for (const auto& item : plan.items)
    requests.push_back(builder.request(
        *library.store().note(item.noteId), kivo::RenderMode::document, look.theme, look.appearance,
        look.typography, kivo::AttachmentSources::relative(item.stem),
        kivo::WikiLinkTargets::none(), false));

  ModelRun run(library, &renderer, main);
  const auto turn = [] { QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents); };
  HTMLSamples samples;
  // The first run loads the page; it is not counted.
  benchmark::DoNotOptimize(renderer.render(requests.front()));
  for (int i = 0; i < count * 2; ++i) {
    const fs::path target = library.folder() / ("html-" + std::to_string(i));
    fs::create_directories(target);
    if ((i % 2 == 0) == (i / 2 % 2 == 0)) {
      int exported = 0;
      samples.job.push_back(millisecondsOf(
          [&] { exported = run.exportInto(ids, target, kivo::ExportFormat::html, turn); }));
      if (exported != kHTMLNotes) _exit(5);
    } else {
      samples.bare.push_back(millisecondsOf([&] {
        for (const auto& request : requests) benchmark::DoNotOptimize(renderer.render(request));
      }));
    }
    fs::remove_all(target);
  }
  return samples;
}

void BM_ExportJobHTMLBesideRender(benchmark::State& state) {
  (void)kivo::bench::pageSchemeRegistered;
  HTMLSamples samples;
  for (auto _ : state) {
    const auto measured = kivo::bench::inChildSeries([&]() -> std::vector<std::vector<double>> {
      try {
        kivo::bench::BenchStore library("kivo-export-job-bench");
        HTMLSamples m = measureHTML(library, kivo::bench::sampleCount());
        return {m.job, m.bare};
      } catch (...) {
        return {};
      }
    });
    if (!measured || measured->size() != 2 || (*measured)[0].empty() || (*measured)[1].empty())
      return state.SkipWithError("the renderer did not run");
    samples.job = (*measured)[0];
    samples.bare = (*measured)[1];
  }
  kivo::bench::report(state, samples.job, samples.bare, kHTMLNotes);
}
BENCHMARK(BM_ExportJobHTMLBesideRender)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
