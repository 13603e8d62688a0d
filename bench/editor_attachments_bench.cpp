// A 20 MB file dropped on the editor: from the page's insertAttachments message reaching the host
// until the insertText with its link leaves for the page, beside a bare copy plus fdatasync of
// the same bytes into the same folder. Runs in a child process of its own (an application with a
// web view starts once per process); the page is a stand-in that records what it is sent.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QEventLoop>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "app/editorhost/recording_page.h"
#include "app_process.h"
#include "common/qt_main_executor.h"
#include "editorhost/qt_editor_bridge_controller.h"
#include "foundation/background_worker.h"
#include "foundation/base64.h"
#include "foundation/uuid_v7.h"
#include "paired_samples.h"
#include "store/note_rows.h"
#include "synced_file.h"
#include "vault/vault_key_cache.h"

namespace {

namespace fs = std::filesystem;

const bool schemeRegistered = [] {
  kivo::AssetSchemeHandler::registerScheme();
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  return true;
}();

constexpr std::size_t kDropBytes = 20 * 1024 * 1024;

// A 20 MB drop may take a while on a loaded machine.
bool spinUntil(const std::function<bool()>& done) {
  return kivo::bench::spinUntil(done, std::chrono::seconds(60));
}

// The floor: the same bytes written once to a new file in the same folder and synced.
void bareCopy(const fs::path& file, const std::string& bytes) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) _exit(4);
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n <= 0) _exit(4);
    written += static_cast<std::size_t>(n);
  }
  if (::fdatasync(fd) != 0) _exit(4);
  ::close(fd);
}

struct Samples {
  std::vector<double> drop, bare;
};

Samples measure(const fs::path& folder, int count) {
  int argc = 1;
  char name[] = "kivo-editor-attachments-bench";
  char* argv[] = {name, nullptr};
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  if (::geteuid() == 0) ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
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
  const std::string id = kivo::newUUIDv7(environment.now());
  environment.database().write([&](kivo::Connection& c) {
    return kivo::NoteRows::insertNote(c, id, "Drop here\n", environment.now(), std::nullopt);
  });

  auto page = std::make_unique<kivo::test::RecordingPage>();
  kivo::test::RecordingPage* recording = page.get();
  kivo::QtEditorBridgeController::Options options;
  options.page = std::move(page);
  auto editor = kivo::QtEditorBridgeController::make(environment, std::move(options));
  recording->setWebView(editor->webView());
  editor->showNote(id);
  editor->handleScriptMessage(R"({"type":"ready","version":5})");

  std::string bytes(kDropBytes, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131) ^ (i >> 9));
  const std::string base64 = kivo::base64Encode(bytes);
  const fs::path attachments = environment.paths().attachmentsURL() / id;
  fs::create_directories(attachments);
  const auto inserted = [&] {
    std::size_t n = 0;
    for (const auto& command : recording->all<kivo::HostToEditorMessage::ApplyCommand>())
      if (command.name == kivo::EditorCommandName::insertText) ++n;
    return n;
  };

  Samples samples;
  for (int i = 0; i < count; ++i) {
    const std::string message =
        nlohmann::json{{"type", "insertAttachments"},
                       {"noteId", id},
                       {"insertId", "drop-" + std::to_string(i)},
                       {"items", {{{"filename", "drop.bin"}, {"dataBase64", base64}}}}}
            .dump();
    const std::size_t before = inserted();
    samples.drop.push_back(kivo::bench::millisecondsOf([&] {
      editor->handleScriptMessage(message);
      spinUntil([&] { return inserted() == before + 1; });
    }));
    samples.bare.push_back(kivo::bench::millisecondsOf(
        [&] { bareCopy(attachments / ("bare-" + std::to_string(i) + ".bin"), bytes); }));
  }
  editor.reset();
  return samples;
}

void BM_EditorAttachmentDrop(benchmark::State& state) {
  (void)schemeRegistered;
  Samples samples;
  for (auto _ : state) {
    kivo::bench::BenchFolder folder("kivo-editor-attachments-bench");
    const auto measured = kivo::bench::inChildSeries([&] {
      Samples m = measure(folder.path(), kivo::bench::sampleCount());
      return std::vector<std::vector<double>>{m.drop, m.bare};
    });
    if (!measured || measured->size() != 2 || (*measured)[0].empty())
      return state.SkipWithError("the editor host did not run");
    samples.drop = (*measured)[0];
    samples.bare = (*measured)[1];
  }
  kivo::bench::report(state, samples.drop, samples.bare, 1);
}
BENCHMARK(BM_EditorAttachmentDrop)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
