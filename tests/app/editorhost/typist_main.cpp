// Types a scripted stream of edits into one note through the real editor host and page until it
// is killed. Writes to its log, before each reply leaves for the page, "acked <hex text>" with
// the note's text as acknowledged, before each batch goes to the session "pending <hex text>"
// with the text it would make, and after each step "state <hex text>" with the page's text.
#include <fcntl.h>
#include <unistd.h>

#include <QApplication>
#include <QEventLoop>
#include <QVBoxLayout>
#include <QWebEngineScript>
#include <QWidget>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>

#include "common/qt_main_executor.h"
#include "editorhost/qt_editor_bridge_controller.h"
#include "foundation/background_worker.h"
#include "foundation/text_offsets.h"
#include "vault/vault_key_cache.h"

namespace {

// Hex keeps a record on one line whatever the note holds: a newline becomes "0a" and "é" becomes
// "c3a9". The bytes are read as unsigned, since a negative char would index outside the digits.
std::string hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// The line and its newline go out in one unbuffered write; a short or failed write aborts instead
// of leaving a damaged record behind.
void append(int fd, const std::string& line) {
  const std::string text = line + "\n";
  // A killed process loses nothing it wrote; only the order of lines matters here.
  if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::abort();
}

// Runs the Qt event loop while it waits, so the bridge's callbacks, and with them the log hooks
// set in main, fire from inside this call.
bool spinUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  return true;
}

// The page answers asynchronously, so the result arrives only while spinUntil processes events. No
// answer within ten seconds gives nullopt, which differs from an empty text.
std::optional<std::string> runScript(QWebEnginePage* page, const QString& script) {
  std::optional<QString> result;
  page->runJavaScript(script, QWebEngineScript::MainWorld,
                      [&](const QVariant& value) { result = value.toString(); });
  spinUntil([&] { return result.has_value(); }, std::chrono::seconds(10));
  if (!result) return std::nullopt;
  return result->toStdString();
}

}  // namespace

int main(int argc, char** argv) {
  // Exit codes tell the failures apart: 2 for bad arguments or a log that can't be opened, 3 for a
  // note that wasn't shown in time, 4 for a page that didn't answer a step.
  if (argc != 5) return 2;
  const std::filesystem::path library = argv[1];
  const std::string noteId = argv[2];
  const int log = ::open(argv[3], O_WRONLY | O_CREAT | O_APPEND, 0600);
  // The same seed draws the same steps again: the standard fixes this generator's output, and
  // plain remainders are used below.
  std::mt19937 random(static_cast<unsigned>(std::strtoul(argv[4], nullptr, 10)));
  if (log < 0) return 2;

  kivo::AssetSchemeHandler::registerScheme();
  // Qt reads this attribute when the application object is constructed, so it has to be set before
  // that.
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication application(argc, argv);
  kivo::QtMainExecutor main(&application);
  kivo::ThreadWorker worker;
  kivo::AppEnvironment::Inputs inputs;
  inputs.paths = kivo::AppPaths{library};
  inputs.vaultKeyCache = std::make_shared<kivo::InMemoryVaultKeyCache>();
  inputs.notifierFolder = library.parent_path() / "notify";
  // The environment gets plain pointers, so the executor and the worker are declared before it and
  // outlive it.
  inputs.main = &main;
  inputs.worker = &worker;
  kivo::AppEnvironment environment(std::move(inputs));

  auto editor = kivo::QtEditorBridgeController::make(environment, {});
  QWidget window;
  auto* layout = new QVBoxLayout(&window);
  layout->addWidget(editor->webView());
  window.resize(640, 480);
  window.show();
  // The hooks capture the editor by reference; a copied shared pointer stored inside the
  // controller would keep it alive for good.
  editor->beforeReply = [&](const kivo::EditorToHostMessage& message, const nlohmann::json& reply) {
    if (std::holds_alternative<kivo::EditorToHostMessage::Changes>(message.payload) &&
        reply.value("status", "") == "acked")
      append(log, "acked " + hex(editor->session()->text()));
  };
  // Logged ahead of the session's own change, so a kill between "pending" and "acked" still leaves
  // a record of a text the note may hold.
  editor->beforeApply = [&](const kivo::EditorToHostMessage::Changes& changes,
                            const kivo::NoteSession& session) {
    try {
      append(log, "pending " + hex(changes.changeSet.apply(session.text())));
    } catch (const std::exception&) {
      // A batch that does not fit is refused by the session; nothing of it can survive.
    }
  };
  const auto start = environment.openSession(noteId);
  // The caret goes to the end of the text, counted in UTF-16 units and not bytes: "a😀" has 5 bytes
  // but offset 3.
  editor->showNote(noteId, kivo::TextOffsets::utf16Offset(
                               static_cast<std::int64_t>(start->text().size()), start->text()));
  if (!spinUntil(
          [&] {
            return editor->isEditorReady() && editor->status().showsNote() &&
                   !editor->hasPendingDeliveries(noteId);
          },
          std::chrono::seconds(60)))
    return 3;
  editor->focusEditor();
  QWebEnginePage* page = editor->webView()->page();
  append(log, "shown " + hex(start->text()));

  static const char* pastes[] = {"pasted line\n", "two words ", "# Heading\n\n- item\n"};
  static const char* emoji[] = {"😀", "🎉", "é", "日本"};
  for (int step = 0; step < 2000; ++step) {
    // Of ten values, 0 to 5 type a letter, 6 pastes, 7 inserts non-ASCII text, and 8 and 9 delete.
    const int kind = static_cast<int>(random() % 10);
    QString command;
    if (kind < 6) {
      const char letter = static_cast<char>('a' + random() % 26);
      command = QStringLiteral("document.execCommand('insertText', false, %1)")
                    .arg(QString::fromStdString(nlohmann::json(std::string(1, letter)).dump()));
    } else if (kind == 6) {
      // Dumping as JSON yields a quoted, escaped script literal, so a line break in the paste
      // can't end the string early.
      command = QStringLiteral("document.execCommand('insertText', false, %1)")
                    .arg(QString::fromStdString(nlohmann::json(pastes[random() % 3]).dump()));
    } else if (kind == 7) {
      command = QStringLiteral("document.execCommand('insertText', false, %1)")
                    .arg(QString::fromStdString(nlohmann::json(emoji[random() % 4]).dump()));
    } else {
      command = QStringLiteral("document.execCommand('delete', false)");
    }
    // Edit and read share one script, so the text returned already includes this step.
    const auto text = runScript(
        page,
        QStringLiteral("(function(){%1;return window.__morvelin.inspect().text;})()").arg(command));
    if (!text) return 4;
    append(log, "state " + hex(*text));
  }
  return 0;
}
