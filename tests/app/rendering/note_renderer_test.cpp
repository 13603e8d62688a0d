// The off-screen renderer with the real export page and with small test pages, on a manual
// clock: turns in arrival order, step timeouts and their recoveries, crashes of the page.
#include "rendering/note_renderer.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <QApplication>
#include <QEventLoop>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/qt_main_executor.h"
#include "foundation/app_identity.h"
#include "foundation/clock.h"
#include "gettingstarted/getting_started_notes.h"
#include "test_support/temp_dir.h"

namespace kivo {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Checks NoteRenderer from the outside: a test sets one up over a page folder, queues renders and
// watches how they end. Two kinds of time run side by side. spinUntil and spinFor pump the Qt
// event loop against the real clock so that the page can answer, while advance moves the
// ManualClock that the renderer takes its timeouts from. renderAsync records each outcome in a
// Heard together with its arrival number, and the tests read these beside pageLoads, pageState and
// pendingSteps.
bool spinUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

// A wait that is meant to run out: the condition never holds, so the loop is pumped for the whole
// span and the false result is dropped.
void spinFor(std::chrono::milliseconds span) {
  spinUntil([] { return false; }, span);
}

// A page whose render answers by the note's text: "hang" never settles, "string" returns a
// string, "number" a number, "throw" throws, "shape" an object of the wrong shape; any other
// text renders as one paragraph.
constexpr const char* kScriptedPage = R"(<!doctype html>
<html><head><meta charset="utf-8"><script>
window.morvelinExport = { render: function (request) {
  switch (request.text) {
    case "hang": return new Promise(function () {});
    case "string": return "not a result";
    case "number": return 42;
    case "throw": throw new Error("the page broke");
    case "reject": return Promise.reject(new Error("the page refused"));
    case "shape": return { html: 5 };
  }
  return Promise.resolve({ html: "<p>" + request.text + "</p>",
                           headings: [{ level: 1, text: request.title, anchor: "h-1" }] });
} };
</script></head><body></body></html>)";

// Loads without an error but never defines window.morvelinExport, so the load succeeds and the
// page still does not become ready.
constexpr const char* kPageWithoutRenderer = R"(<!doctype html>
<html><head><meta charset="utf-8"></head><body>no renderer here</body></html>)";

// The id is the same for every request, which is why the asset addresses expected below contain
// NOTE-1.
RenderRequest note(std::string text, std::string title = "Note") {
  RenderRequest request;
  request.noteId = "NOTE-1";
  request.title = std::move(title);
  request.text = std::move(text);
  return request;
}

// The outcome of one asynchronous operation, once it arrived.
template <class T>
struct Heard {
  // Empty until the callback has run, which keeps "no answer yet" apart from an answer that is an
  // error.
  std::optional<NoteRenderer::Outcome<T>> outcome;
  // Numbered from 1 across all renders of the fixture, so 0 means that nothing arrived and the
  // smaller of two numbers finished first.
  int order = 0;
  bool arrived() const { return outcome.has_value(); }
  // Needs an outcome that has arrived; when that outcome is an error, std::get throws
  // std::bad_variant_access and the test fails there.
  const T& value() const { return std::get<T>(*outcome); }
  // Empty in three cases: nothing arrived yet, the render succeeded, or it failed with something
  // other than a RenderError. Only otherError() shows the message of a page's own exception.
  std::optional<RenderError::Kind> error() const {
    if (!outcome || !std::holds_alternative<std::exception_ptr>(*outcome)) return std::nullopt;
    try {
      // An exception_ptr cannot be looked into, so the exception is thrown again and sorted by the
      // type that catches it.
      std::rethrow_exception(std::get<std::exception_ptr>(*outcome));
    } catch (const RenderError& error) {
      return error.kind();
    } catch (...) {
    }
    return std::nullopt;
  }
  // Gives "" for a successful outcome too, because the exception std::get throws then ends in the
  // catch-all. An outcome must have arrived before the call.
  std::string otherError() const {
    try {
      std::rethrow_exception(std::get<std::exception_ptr>(*outcome));
    } catch (const PageScriptError& error) {
      return error.what();
    } catch (...) {
    }
    return "";
  }
};

class NoteRendererTest : public ::testing::Test {
 protected:
  // The executor takes the running application object, so a QCoreApplication must exist before the
  // fixture is built.
  NoteRendererTest() : main_(QCoreApplication::instance()) {}

  // Builds the fixture's renderer, on the given page or else on the application's own editor
  // resources. It has to be called before renderAsync, which uses renderer_ without creating it.
  NoteRenderer& renderer(std::optional<std::string> page = std::nullopt) {
    NoteRenderer::Options options;
    if (page) {
      fs::create_directories(temp_.path() / "Editor");
      // The unnamed stream is closed at the end of the statement, so the page is completely on
      // disk before the renderer can load it.
      std::ofstream(temp_.path() / "Editor" / "export.html") << *page;
      options.editorResources = temp_.path() / "Editor";
    } else {
      options.editorResources = coreResourceBundle().folder / "Editor";
    }
    options.libraryRoot = temp_.path() / "Library";
    options.clock = &clock_;
    options.main = &main_;
    renderer_ = std::make_unique<NoteRenderer>(std::move(options));
    return *renderer_;
  }

  Heard<RenderResult>& renderAsync(const RenderRequest& request,
                                   std::shared_ptr<RenderTask> task = nullptr) {
    // Each record has an allocation of its own: the reference given to the test and the pointer in
    // the callback stay valid when later renders make the vector grow.
    auto& heard = heard_.emplace_back(std::make_unique<Heard<RenderResult>>());
    Heard<RenderResult>* target = heard.get();
    renderer_->render(request, std::move(task), [this, target](auto outcome) {
      target->outcome = std::move(outcome);
      target->order = ++arrivals_;
    });
    return *target;
  }

  // Moves the manual clock in small steps, letting the page and the loop answer in between.
  void advance(Clock::Duration by, Clock::Duration stride = 500ms) {
    for (Clock::Duration done{0}; done < by; done += stride) {
      // The last step is cut to what remains, so the clock stops exactly at the target: 1200 ms in
      // strides of 500 ms moves by 500, 500 and 200. The timeout tests depend on this to stop just
      // short of a limit.
      clock_.advance(std::min(stride, by - done));
      spinFor(5ms);
    }
    spinFor(50ms);
  }

  test::TempDir temp_;
  // The executor and the clock are handed to the renderer as plain pointers. Being declared before
  // renderer_, they are destroyed after it.
  QtMainExecutor main_;
  ManualClock clock_;
  std::unique_ptr<NoteRenderer> renderer_;
  std::vector<std::unique_ptr<Heard<RenderResult>>> heard_;
  int arrivals_ = 0;
};

TEST_F(NoteRendererTest, ExportPageRendersTheNoteWithItsHeadingsInOrder) {
  NoteRenderer& r = renderer();
  RenderRequest request = note(
      "# Plans\n\nSome *words* and a [[Other note]] link.\n\n## Next steps\n\n- [x] done\n"
      "- [ ] open <b>bold?</b>\n\n### Details `code`\n\n```\nint x;\n```\n\n# Plans\n\n"
      "[the plan](Plan%20A.pdf)\n");
  // The text holds one wiki link and this list one entry for it: the address given here becomes
  // the href, while the link still reads "Other note".
  request.wikiLinks = {RenderWikiLink{"Other%20note.html"}};
  // The key is the decoded file name, "Plan A.pdf", although the note's text writes the link as
  // Plan%20A.pdf.
  request.attachmentSources = {{"Plan A.pdf", "morvelin-asset://attachment/NOTE-1/Plan%20A.pdf"}};
  request.theme = {{"--mv-color-bg", "#101010"}, {"--mv-color-text", "#e8e8e8"}};
  const Heard<RenderResult>& heard = renderAsync(request);
  ASSERT_TRUE(spinUntil([&] { return heard.arrived(); }));
  ASSERT_FALSE(heard.error());
  const RenderResult& result = heard.value();
  // rfind from position 0 can match only at the very start, so this tests for a prefix.
  EXPECT_EQ(result.html.rfind("<main class=\"mv-export\">", 0), 0u) << result.html;
  EXPECT_NE(result.html.find("<a class=\"mv-wikilink\" href=\"Other%20note.html\">Other note</a>"),
            std::string::npos)
      << result.html;
  // Markup of the note is text, never elements of the page.
  EXPECT_NE(result.html.find("&lt;b&gt;bold?&lt;/b&gt;"), std::string::npos);
  EXPECT_NE(result.html.find("<em>words</em>"), std::string::npos);
  // A file links to its source and shows its preview from the thumbnail cache.
  EXPECT_NE(result.html.find("<a class=\"mv-attachment\" href=\"morvelin-asset://attachment/"
                             "NOTE-1/Plan%20A.pdf\"><img class=\"mv-thumbnail\" alt=\"\" "
                             "src=\"morvelin-asset://thumbnail/NOTE-1/Plan%20A.pdf\">the plan</a>"),
            std::string::npos)
      << result.html;
  // Anchors count the headings in document order, so the two called Plans stay apart as h-1 and
  // h-4. The title of the third is its plain text, without the backquotes around code.
  const std::vector<RenderedHeading> expected{{1, "Plans", "h-1"},
                                              {2, "Next steps", "h-2"},
                                              {3, "Details code", "h-3"},
                                              {1, "Plans", "h-4"}};
  EXPECT_EQ(result.headings, expected);
  EXPECT_EQ(r.pageState(), NoteRenderer::PageState::ready);
  // For a person to look at: the laid-out note as it prints.
  spinFor(300ms);
  r.webView()->grab().save(QString(KIVO_TEST_OUTPUT) + "/export-page.png");
}

// An exported HTML file is a document of its own: it names its encoding and its title and
// carries its style, so that a browser falling back to a locale's encoding or without the
// application shows it as the export page does. The getting-started notes pass the validator,
// and so does a note with every extra of the note format (which they do not use), whose math
// carries its fonts.
TEST_F(NoteRendererTest, TheStandaloneDocumentIsValidHTMLWithItsEncodingTitleAndStyle) {
  NoteRenderer& r = renderer();
  std::vector<GettingStartedNote> notes = GettingStartedNotes::load();
  notes.push_back({});
  notes.back().title = "Café menu";
  notes.back().text = "# Café menu\n\nCrème brûlée & <tea>\n";
  notes.push_back({});
  notes.back().title = "Extras";
  notes.back().text =
      "---\nstatus: draft\n---\n# Extras\n\n==Marked==, ==\U0001F534red==, ~underlined~ and #two "
      "words# tags.\n\n> [!TIP] Keep it short\n> One line a day.\n\nInline $e^{i\\pi} = -1$ and\n"
      "$$\n\\frac{1}{3}\n$$\n";
  // Two notes were added by hand above, so a count below three means that load() returned none and
  // the loop would check only those two.
  ASSERT_GE(notes.size(), 3u);
  for (const GettingStartedNote& each : notes) {
    const std::string& title = each.title;
    RenderRequest request = note(each.text, title);
    request.theme = {{"--mv-color-bg", "#fdf6e3"}, {"--mv-color-text", "#202020"}};
    // An explicit size to look for: it has to come back as --mv-export-font-size: 19px in the
    // document's inline style.
    request.typography.fontSize = 19;
    SCOPED_TRACE(title);
    const Heard<RenderResult>& heard = renderAsync(request);
    ASSERT_TRUE(spinUntil([&] { return heard.arrived(); }));
    ASSERT_FALSE(heard.error());
    ASSERT_TRUE(heard.value().document.has_value());
    const std::string& document = *heard.value().document;
    EXPECT_EQ(document.rfind("<!DOCTYPE html>\n<html lang=\"en\" data-appearance=\"light\">\n"
                             "<head>\n<meta charset=\"utf-8\">\n",
                             0),
              0u)
        << document.substr(0, 200);
    // A title with one of these characters has to be escaped in HTML and would not be found
    // literally, so only the others are compared.
    if (title.find_first_of("&<>") == std::string::npos) {
      EXPECT_NE(document.find("<title>" + title + "</title>"), std::string::npos);
    }
    // The page's own HTML; its formulas are drawn by KaTeX as well, a form the copy that other
    // programs take leaves out for want of KaTeX's style sheet.
    const std::string& fragment = heard.value().html;
    if (fragment.find("<math") == std::string::npos) {
      EXPECT_NE(document.find(fragment), std::string::npos) << "the page's own HTML";
    } else {
      EXPECT_NE(document.find("katex-html"), std::string::npos);
      EXPECT_EQ(fragment.find("katex-html"), std::string::npos);
    }
    EXPECT_NE(document.find("main.mv-export"), std::string::npos) << "the style sheet inline";
    EXPECT_NE(document.find("--mv-color-bg: #fdf6e3"), std::string::npos)
        << "with the theme: " << document.substr(document.find("</style>") - 300, 300);
    EXPECT_NE(document.find("--mv-export-font-size: 19px"), std::string::npos) << "and the type";
    // A linked style sheet would be missing as soon as the file is moved away from the
    // application.
    EXPECT_EQ(document.find("<link"), std::string::npos) << "nothing loaded from elsewhere";
    if (title == "Extras") {
      for (const char* shown :
           {"<mark class=\"mv-highlight mv-highlight-plain\">Marked</mark>",
            "<mark class=\"mv-highlight mv-highlight-red\">red</mark>",
            "<u class=\"mv-underline\">underlined</u>", "<span class=\"mv-tag\">#two words#</span>",
            "<blockquote class=\"mv-callout mv-callout-tip\">", "<span class=\"katex\">",
            "<pre class=\"mv-front-matter\"><code>status: draft</code></pre>",
            "src: url(\"data:font/woff2;base64,"})
        EXPECT_NE(document.find(shown), std::string::npos) << shown;
      // For a person to look at: the note as the application prints it, and as a file.
      std::ofstream(std::string(KIVO_TEST_OUTPUT) + "/export-extras.html", std::ios::binary)
          << document;
      spinFor(300ms);
      r.webView()->grab().save(QString(KIVO_TEST_OUTPUT) + "/export-extras.png");
    }
    const fs::path file = temp_.path() / "page.html";
    // Binary mode keeps the renderer's bytes as they are, and the stream is closed before tidy
    // opens the file. Each note overwrites the file of the one before.
    std::ofstream(file, std::ios::binary) << document;
    const std::string report = (temp_.path() / "tidy.txt").string();
    // An empty element is valid HTML (the formulas' struts are empty spans): only tidy would
    // drop them.
    const std::string command = std::string(KIVO_TIDY) +
                                " -errors -q -utf8 --drop-empty-elements no '" + file.string() +
                                "' > '" + report + "' 2>&1";
    // std::system returns a wait status rather than an exit code, hence WIFEXITED and WEXITSTATUS
    // below. The redirection brings both of tidy's output streams into the report.
    const int status = std::system(command.c_str());
    std::ifstream in(report);
    const std::string said((std::istreambuf_iterator<char>(in)), {});
    // 1 is warnings only; 2 is errors.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) < 2) << said;
    // Stricter than the status: a single warning exits with 1 and passes the line above, but its
    // text in the report fails here.
    EXPECT_EQ(said, "");
  }
}

TEST_F(NoteRendererTest, OperationsTakeTurnsInArrivalOrderAndACancelledWaiterLeavesTheQueue) {
  NoteRenderer& r = renderer(std::string(kScriptedPage));
  auto second = std::make_shared<RenderTask>();
  Heard<RenderResult>& a = renderAsync(note("first"));
  Heard<RenderResult>& b = renderAsync(note("second"), second);
  Heard<RenderResult>& c = renderAsync(note("third"));
  // The first render already has the turn, so only the second and the third are counted as
  // waiting.
  EXPECT_EQ(r.waitingForTurn(), 2u);
  // Cancelled while it waits, the second render never reaches the page, so the page need not be
  // reloaded as it is when a running call is cancelled.
  second->cancel();
  ASSERT_TRUE(spinUntil([&] { return a.arrived() && b.arrived() && c.arrived(); }));
  EXPECT_EQ(b.error(), RenderError::Kind::cancelled);
  ASSERT_FALSE(a.error());
  ASSERT_FALSE(c.error());
  EXPECT_EQ(a.value().html, "<p>first</p>");
  EXPECT_EQ(c.value().html, "<p>third</p>");
  // Only the two finished renders are compared; when the cancelled one answers is left open.
  EXPECT_LT(a.order, c.order);
  // The page was loaded once; the later operations found it ready.
  EXPECT_EQ(r.pageLoads(), 1);
  const Heard<RenderResult>& d = renderAsync(note("fourth"));
  ASSERT_TRUE(spinUntil([&] { return d.arrived(); }));
  EXPECT_EQ(d.value().html, "<p>fourth</p>");
  EXPECT_EQ(r.pageLoads(), 1);
  EXPECT_FALSE(r.isBusy());
  EXPECT_EQ(r.pendingSteps(), 0u);
}

TEST_F(NoteRendererTest, RepliesThatAreNoResultAreInvalidAndPageErrorsPassThrough) {
  renderer(std::string(kScriptedPage));
  struct Case {
    const char* text;
    // Empty for an error that the page itself raised; its message is then compared through
    // otherError().
    std::optional<RenderError::Kind> kind;
    const char* message;
  };
  const Case cases[] = {
      {"string", RenderError::Kind::invalidResult, ""},
      {"number", RenderError::Kind::invalidResult, ""},
      {"shape", RenderError::Kind::invalidResult, ""},
      {"throw", std::nullopt, "the page broke"},
      {"reject", std::nullopt, "the page refused"},
  };
  for (const Case& c : cases) {
    const Heard<RenderResult>& heard = renderAsync(note(c.text));
    ASSERT_TRUE(spinUntil([&] { return heard.arrived(); })) << c.text;
    EXPECT_EQ(heard.error(), c.kind) << c.text;
    if (!c.kind) {
      EXPECT_EQ(heard.otherError(), c.message) << c.text;
    }
  }
  // None of them cost the page.
  EXPECT_EQ(renderer_->pageLoads(), 1);
  // A bad reply still shows that the page answers, unlike a call that never settles, so the page
  // stays in use for the next case.
  EXPECT_EQ(renderer_->pageState(), NoteRenderer::PageState::ready);
}

TEST_F(NoteRendererTest, APageWithoutItsRendererTimesOutTheFirstCallerAndIsLeftIdle) {
  NoteRenderer& r = renderer(std::string(kPageWithoutRenderer));
  const Heard<RenderResult>& heard = renderAsync(note("anything"));
  // The load itself finishes at once; the readiness polls go on while the clock moves.
  ASSERT_TRUE(spinUntil([&] { return r.pageState() == NoteRenderer::PageState::loading; }));
  // Real time for the load to finish, so that the readiness polls are running before the manual
  // clock moves.
  spinFor(300ms);
  // 199 steps of 100 ms stop at 19.9 s, just short of the limit; the single step after the check
  // reaches 20 s. Both sides of the limit are tested this way.
  advance(19900ms, 100ms);
  EXPECT_FALSE(heard.arrived());
  advance(100ms, 100ms);
  ASSERT_TRUE(spinUntil([&] { return heard.arrived(); }));
  EXPECT_EQ(heard.error(), RenderError::Kind::timedOut);
  // Idle and not loading: after a failed load the renderer does not try again by itself but waits
  // for the next operation.
  EXPECT_EQ(r.pageState(), NoteRenderer::PageState::idle);
  EXPECT_FALSE(r.isBusy());
  // The next operation loads the page again.
  renderAsync(note("again"));
  // The new load is counted during the call to render, so nothing has to be pumped first. That
  // second render is left unanswered.
  EXPECT_EQ(r.pageLoads(), 2);
}

TEST_F(NoteRendererTest, ARenderThatNeverSettlesTimesOutAndReloadsThePage) {
  NoteRenderer& r = renderer(std::string(kScriptedPage));
  // With the page loaded by a first render, the one pending step further down is the render call
  // itself and not the wait for the page, which has the shorter limit of 20 s.
  const Heard<RenderResult>& warm = renderAsync(note("warm"));
  ASSERT_TRUE(spinUntil([&] { return warm.arrived(); }));
  const Heard<RenderResult>& heard = renderAsync(note("hang"));
  ASSERT_TRUE(spinUntil([&] { return r.pendingSteps() == 1; }));
  spinFor(200ms);
  // 17 steps of 7 s reach 119 s without an answer; one more second reaches the limit of 120 s.
  advance(119s, 7s);
  EXPECT_FALSE(heard.arrived());
  advance(1s, 1s);
  ASSERT_TRUE(spinUntil([&] { return heard.arrived(); }));
  EXPECT_EQ(heard.error(), RenderError::Kind::timedOut);
  // The second load comes with the timeout itself, before anyone asks for another render: a call
  // that hangs in the page cannot be taken back, so the page is replaced.
  EXPECT_EQ(r.pageLoads(), 2);
  const Heard<RenderResult>& next = renderAsync(note("after"));
  ASSERT_TRUE(spinUntil([&] { return next.arrived(); }));
  EXPECT_EQ(next.value().html, "<p>after</p>");
}

TEST_F(NoteRendererTest, CancellingARenderCallReloadsThePageAndDropsTheLateReply) {
  NoteRenderer& r = renderer(std::string(kScriptedPage));
  auto task = std::make_shared<RenderTask>();
  const Heard<RenderResult>& heard = renderAsync(note("hang"), task);
  // Both conditions matter: with the page ready, the pending step is the render call. A cancel
  // during the load is the other case, which keeps the load running.
  ASSERT_TRUE(spinUntil(
      [&] { return r.pageState() == NoteRenderer::PageState::ready && r.pendingSteps() == 1; }));
  task->cancel();
  ASSERT_TRUE(spinUntil([&] { return heard.arrived(); }));
  EXPECT_EQ(heard.error(), RenderError::Kind::cancelled);
  // The reload follows the cancel at once, without the clock having moved.
  EXPECT_EQ(r.pageLoads(), 2);
  EXPECT_EQ(r.pendingSteps(), 0u);
  const Heard<RenderResult>& next = renderAsync(note("after"));
  ASSERT_TRUE(spinUntil([&] { return next.arrived(); }));
  EXPECT_EQ(next.value().html, "<p>after</p>");
  // The abandoned call's timer finds nothing to give up.
  advance(std::chrono::seconds(121), std::chrono::seconds(11));
  // The 121 s pass the render limit of 120 s, counted from the abandoned call. A third load would
  // mean that its timer still acted on the new page.
  EXPECT_EQ(r.pageLoads(), 2);
}

TEST_F(NoteRendererTest, KillingThePageDuringARenderFailsItAsCrashedAndTheNextOneWorks) {
  NoteRenderer& r = renderer(std::string(kScriptedPage));
  const Heard<RenderResult>& heard = renderAsync(note("hang"));
  ASSERT_TRUE(spinUntil(
      [&] { return r.pageState() == NoteRenderer::PageState::ready && r.pendingSteps() == 1; }));
  const qint64 pid = r.webView()->page()->renderProcessPid();
  // A pid of 0 would make kill signal the test's own process group, and a negative one other
  // groups of processes, so the test must stop here without a real pid.
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
  ASSERT_TRUE(spinUntil([&] { return heard.arrived(); }));
  EXPECT_EQ(heard.error(), RenderError::Kind::pageCrashed);
  const Heard<RenderResult>& next = renderAsync(note("after the crash"));
  ASSERT_TRUE(spinUntil([&] { return next.arrived(); }));
  ASSERT_FALSE(next.error());
  EXPECT_EQ(next.value().html, "<p>after the crash</p>");
  // One load at the start and one after the crash; the killed page is not loaded more often than
  // that.
  EXPECT_EQ(r.pageLoads(), 2);
}

TEST_F(NoteRendererTest, CancellingDuringThePageWaitLeavesTheLoadRunningForTheNextCaller) {
  NoteRenderer& r = renderer(std::string(kScriptedPage));
  auto task = std::make_shared<RenderTask>();
  const Heard<RenderResult>& cancelled = renderAsync(note("first"), task);
  // No event has been processed since the render was started, so the page is still loading when
  // the cancel comes.
  task->cancel();
  ASSERT_TRUE(spinUntil([&] { return cancelled.arrived(); }));
  EXPECT_EQ(cancelled.error(), RenderError::Kind::cancelled);
  const Heard<RenderResult>& next = renderAsync(note("second"));
  ASSERT_TRUE(spinUntil([&] { return next.arrived(); }));
  EXPECT_EQ(next.value().html, "<p>second</p>");
  // One load serves both callers; a cancel that dropped it would make this 2.
  EXPECT_EQ(r.pageLoads(), 1);
}

TEST_F(NoteRendererTest, NavigationsAwayFromTheExportPageAreRefused) {
  NoteRenderer& r = renderer(std::string(kScriptedPage));
  const Heard<RenderResult>& warm = renderAsync(note("warm"));
  ASSERT_TRUE(spinUntil([&] { return warm.arrived(); }));
  // A web address, another page of the application's own scheme, and a file named export.html
  // under another host: neither the right scheme nor the right file name is enough to be let
  // through.
  for (const char* address : {"https://example.com/", "morvelin-asset://editor/index.html",
                              "morvelin-asset://attachment/NOTE-1/export.html"}) {
    r.webView()->page()->runJavaScript(QString("location.href = '%1';").arg(address));
    // A refusal gives nothing to wait for, so a navigation gets 300 ms in which it would show.
    spinFor(300ms);
    EXPECT_EQ(r.webView()->page()->url(), exportPageURL()) << address;
    EXPECT_EQ(r.pageState(), NoteRenderer::PageState::ready) << address;
  }
  EXPECT_EQ(r.pageLoads(), 1);
}

}  // namespace
}  // namespace kivo
