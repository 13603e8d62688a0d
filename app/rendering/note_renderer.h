#pragma once

#include <QLocale>
#include <QObject>
#include <QPageLayout>
#include <QPointer>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>
#include <QWidget>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "attachments/attachment_store.h"
#include "editor/render_request.h"
#include "exporting/export_renderer.h"
#include "foundation/clock.h"
#include "foundation/main_executor.h"

class QPrinter;

namespace kivo {

class AssetSchemeHandler;
struct AssetSources;
class RenderChannelObject;

// "morvelin-asset://editor/export.html"
const QUrl& exportPageURL();

// The locale whose paper a printed document uses: LC_ALL, else LC_PAPER, else LANG, as the C
// library reads them; "C" when none is set.
QLocale paperLocale();
// The page of a printed or saved document: Letter in the United States and Canada, A4
// elsewhere, portrait, with the margins of a printed document.
QPageLayout documentPageLayout(const QLocale& locale);
// A document's margins, millimetres: top and bottom, left and right.
inline constexpr double documentMarginVertical = 20;
inline constexpr double documentMarginHorizontal = 18;

// An error the page's own script raised (a throw or a rejected promise), as the page put it.
class PageScriptError : public Error {
 public:
  explicit PageScriptError(std::string message) : Error(std::move(message)) {}
};

// The calling side of one renderer operation: cancelling it ends the operation with
// RenderError cancelled wherever it stands. Main thread only.
class RenderTask {
 public:
  void cancel();
  bool isCancelled() const noexcept { return cancelled_; }

 private:
  friend class NoteRenderer;
  bool cancelled_ = false;
  std::function<void()> onCancel_;
};

// One hidden web page that turns notes into HTML, PDF files and printouts, one operation at a
// time in the order they arrive. Every wait for the page is a step with a timeout and a
// recovery; a hung or crashed page is reloaded and the next operation finds it again.
// Everything runs on the main thread.
class NoteRenderer final : public QObject, public ExportRenderer {
  Q_OBJECT
 public:
  struct Timeouts {
    Clock::Duration pageLoad = std::chrono::seconds(20);
    Clock::Duration render = std::chrono::seconds(120);
    Clock::Duration pdf = std::chrono::seconds(180);
  };
  enum class PageState { idle, loading, ready };
  enum class Recovery { stopLoading, reloadPage };

  struct Options {
    std::filesystem::path editorResources;       // the folder holding "export.html"
    std::filesystem::path libraryRoot;           // its "Thumbnails" folder holds the previews
    std::optional<AttachmentStore> attachments;  // none: attachments are not served
    Clock* clock = nullptr;                      // required
    MainExecutor* main = nullptr;                // required
    Timeouts timeouts;
  };

  template <class T>
  using Outcome = std::variant<T, std::exception_ptr>;

  explicit NoteRenderer(Options options);
  ~NoteRenderer() override;
  NoteRenderer(const NoteRenderer&) = delete;
  NoteRenderer& operator=(const NoteRenderer&) = delete;

  // The operations; `done` is called once on the main thread, never before the call returns.
  void render(const RenderRequest& request, std::shared_ptr<RenderTask> task,
              std::function<void(Outcome<RenderResult>)> done);
  // The page count of the written file.
  void writePDF(const RenderRequest& request, const std::filesystem::path& file,
                std::function<bool()> proceed, std::shared_ptr<RenderTask> task,
                std::function<void(Outcome<std::int64_t>)> done);
  // Asks for a printer in a dialog modal to `window` (or free-standing), then prints; false when
  // the dialog was dismissed or printing failed.
  void print(const RenderRequest& request, QWidget* window, std::function<bool()> proceed,
             std::shared_ptr<RenderTask> task, std::function<void(Outcome<bool>)> done);

  // The same, waiting with the event loop turning.
  RenderResult render(const RenderRequest& request) override;
  void writePDF(const RenderRequest& request, const std::filesystem::path& file,
                const std::function<bool()>& proceed) override;
  std::int64_t writePDFCountingPages(const RenderRequest& request,
                                     const std::filesystem::path& file,
                                     const std::function<bool()>& proceed);

  // Where the print dialog is asked for a printer; tests answer it themselves. By default a
  // QPrintDialog, window-modal on `window` when there is one.
  std::function<void(QWidget* window, QPrinter& printer, std::function<void(bool accepted)>)>
      askForPrinter;

  PageState pageState() const noexcept { return pageState_; }
  std::int64_t pageLoads() const noexcept { return pageLoads_; }
  bool isBusy() const noexcept { return isBusy_; }
  std::size_t pendingSteps() const noexcept { return pending_.size(); }
  std::size_t waitingForTurn() const noexcept { return waitingForTurn_.size(); }
  const Timeouts& timeouts() const noexcept { return timeouts_; }
  QWebEngineView* webView() const noexcept { return view_; }
  // The folder work files are made in: $XDG_RUNTIME_DIR, else the user's cache folder.
  static std::filesystem::path workFolderParent();

  // Tells the renderer that the page's report for a render call came in.
  void pageReported(const QString& requestId, const QString& kind, const QString& payload);

 private:
  struct Answer {
    enum class Kind { json, completed, done } kind = Kind::done;
    std::string json;
    bool success = false;
  };
  using StepDone = std::function<void(Outcome<Answer>)>;
  struct Step {
    StepDone done;
    Recovery recovery = Recovery::reloadPage;
    Timer timer;
    std::shared_ptr<RenderTask> task;
  };
  struct TurnWaiter {
    std::uint64_t id = 0;
    std::function<void(std::exception_ptr)> resume;
  };

  void takeTurn(const std::shared_ptr<RenderTask>& task,
                std::function<void(std::exception_ptr)> then);
  void cancelWaitForTurn(std::uint64_t id);
  void finishTurn();

  void renderInPage(const RenderRequest& request, std::shared_ptr<RenderTask> task,
                    std::function<void(Outcome<RenderResult>)> done);
  void step(std::optional<Clock::Duration> timeout, Recovery recovery,
            std::shared_ptr<RenderTask> task, const std::function<void(std::uint64_t)>& body,
            StepDone done);
  void finish(Step step, Outcome<Answer> outcome);
  // Ends the open step of `id` with `outcome`; false when it had already ended.
  bool answer(std::uint64_t id, Outcome<Answer> outcome);
  void giveUp(std::uint64_t id, const RenderError& error);

  void loadPage();
  void loadStarted();
  void loadEnded(bool ok, const QString& error);
  void confirmRenderer(std::uint64_t navigation, Clock::Duration deadline);
  void finishPageWaiters(const Outcome<Answer>& outcome);
  void pageEnded();
  void runRenderScript(std::uint64_t id, const std::string& requestJSON);
  void pdfWritten(const QString& path, bool success);
  void printEnded(bool success);
  void waitForPageOutput();

  Options options_;
  Timeouts timeouts_;
  // Whether a print dialog chose the paper yet; before that the default printer's paper rules.
  bool printedBefore_ = false;
  Clock& clock_;
  MainExecutor& main_;
  std::shared_ptr<AssetSources> sources_;
  QPointer<QWebEngineProfile> profile_;
  QPointer<QWidget> window_;
  QPointer<QWebEngineView> view_;
  QPointer<QWebEnginePage> page_;
  RenderChannelObject* channelObject_ = nullptr;

  PageState pageState_ = PageState::idle;
  std::uint64_t currentNavigation_ = 0;  // 0: none
  std::uint64_t lastNavigation_ = 0;
  std::uint64_t startedNavigations_ = 0;
  std::int64_t pageLoads_ = 0;
  bool isBusy_ = false;
  std::deque<TurnWaiter> waitingForTurn_;
  std::map<std::uint64_t, Step> pending_;
  std::vector<std::uint64_t> pageWaiters_;
  // Running print operations: the PDF file being printed, or "" for the printer, to its step.
  std::map<std::string, std::uint64_t> operations_;
  std::uint64_t nextId_ = 0;
};

}  // namespace kivo
