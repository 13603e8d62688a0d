#include "diagnosticsui/diagnostics_commands.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QApplication>
#include <QClipboard>
#include <QMenuBar>
#include <filesystem>

#include "app/qt_test_application.h"
#include "environment/capture_settings.h"
#include "foundation/user_defaults.h"
#include "menus/menu_mnemonics.h"
#include "scenes/kivo_notes_app.h"
#include "test_support/temp_dir.h"

namespace kivo::test {
namespace {

namespace fs = std::filesystem;

QAction* findAction(QMenuBar& bar, const QString& menu, const QString& title) {
  for (QAction* top : bar.actions()) {
    if (MenuMnemonics::plain(top->text()) != menu || top->menu() == nullptr) continue;
    emit top->menu()->aboutToShow();
    for (QAction* item : top->menu()->actions()) {
      if (MenuMnemonics::plain(item->text()) == title) return item;
    }
  }
  return nullptr;
}

std::unique_ptr<DiagnosticsController> controllerIn(const fs::path& folder,
                                                    std::vector<fs::path>* opened) {
  DiagnosticsController::Parts parts;
  parts.store = DiagnosticsStore(folder, DiagnosticsRetention::standard);
  parts.appName = "Kivo Notes";
  parts.appVersion = DiagnosticsController::versionText(
      nlohmann::json{{"KIVONOTES_Version", "1.4"}, {"KIVONOTES_Build", "212"}});
  parts.osVersion = "Linux 6.1.0 (bookworm)";
  parts.openFolder = [opened](const fs::path& path) { opened->push_back(path); };
  parts.copyText = [](const std::string& text) {
    QGuiApplication::clipboard()->setText(QString::fromStdString(text));
  };
  return std::make_unique<DiagnosticsController>(std::move(parts));
}

TEST(DiagnosticsCommands, HelpMenuCopiesTheSummaryAndShowsTheFolder) {
  TempDir temp;
  QtApplication qt;
  UserDefaults defaults(temp.path() / "defaults", "test");
  CaptureSettings capture(defaults, false);
  KivoNotesApp scenes(nullptr, std::nullopt, capture, {});

  {
    // Without a controller both items are there and disabled.
    DiagnosticsController::current() = nullptr;
    auto bar = std::unique_ptr<QMenuBar>(
        scenes.commands().makeMenuBar([] { return CommandFocus{}; }, nullptr));
    QAction* copy = findAction(*bar, "Help", "Copy Diagnostics Summary");
    QAction* show = findAction(*bar, "Help", "Show Diagnostic Reports in Files");
    ASSERT_NE(copy, nullptr);
    ASSERT_NE(show, nullptr);
    EXPECT_FALSE(copy->isEnabled());
    EXPECT_FALSE(show->isEnabled());
  }

  fs::path folder = temp.path() / "data" / "Kivo Notes Diagnostics";
  std::vector<fs::path> opened;
  auto controller = controllerIn(folder, &opened);
  DiagnosticsController::current() = controller.get();
  auto bar = std::unique_ptr<QMenuBar>(
      scenes.commands().makeMenuBar([] { return CommandFocus{}; }, nullptr));
  QAction* copy = findAction(*bar, "Help", "Copy Diagnostics Summary");
  ASSERT_NE(copy, nullptr);
  ASSERT_TRUE(copy->isEnabled());
  copy->trigger();
  EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(),
            "Kivo Notes diagnostics\n"
            "App: 1.4 (212)\n"
            "System: Linux 6.1.0 (bookworm)\n"
            "Kept on this computer only; nothing was sent anywhere.\n"
            "\n"
            "No reports have been recorded.");

  // The folder does not exist yet: it is made private, then opened.
  findAction(*bar, "Help", "Show Diagnostic Reports in Files")->trigger();
  ASSERT_EQ(opened, std::vector<fs::path>{folder});
  struct stat info {};
  ASSERT_EQ(::stat(folder.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  DiagnosticsController::current() = nullptr;
}

TEST(DiagnosticsController, VersionTextAndStartingOnce) {
  struct Case {
    nlohmann::json information;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{{"KIVONOTES_Version", "1.4"}, {"KIVONOTES_Build", "212"}}, "1.4 (212)"},
      {{{"KIVONOTES_Build", "212"}}, "unknown (212)"},
      {nlohmann::json::object(), "unknown"},
      {{{"KIVONOTES_Version", 4}}, "unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(DiagnosticsController::versionText(c.information), c.text);

  // Calling start twice asks the source for one stream.
  struct CountingSource : DiagnosticsSource {
    std::atomic<int> calls{0};
    std::shared_ptr<DiagnosticsBatches> batches() override {
      ++calls;
      auto stream = std::make_shared<DiagnosticsBatches>();
      stream->finish();
      return stream;
    }
  };
  TempDir temp;
  auto source = std::make_shared<CountingSource>();
  DiagnosticsController::Parts parts;
  parts.store = DiagnosticsStore(temp.path(), DiagnosticsRetention::standard);
  parts.source = source;
  {
    DiagnosticsController controller(std::move(parts));
    controller.start();
    controller.start();
  }
  EXPECT_EQ(source->calls.load(), 1);
}

}  // namespace
}  // namespace kivo::test
