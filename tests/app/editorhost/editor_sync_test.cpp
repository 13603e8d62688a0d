// The editor and its note in step, against a recording page and the manual clock: commands,
// reloads and checksums, confirmed clears, freezing, look and settings, completions.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QVBoxLayout>
#include <QWidget>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "app/app_test_support.h"
#include "app/editorhost/recording_page.h"
#include "app/notes_password.h"
#include "crypto/digest.h"
#include "editorhost/qt_editor_bridge_controller.h"
#include "foundation/log.h"
#include "store/settings.h"

namespace kivo {
namespace {
namespace fs = std::filesystem;
using Host = HostToEditorMessage;
using test::RecordingPage;
using namespace std::chrono_literals;

// Matches the whole message exactly and ignores the level. Tests that care about the level or
// about how often a line appears use log.count with part of the text instead.
bool logged(const ScopedLogCapture& log, const std::string& message) {
  for (const auto& entry : log.entries())
    if (entry.message == message) return true;
  return false;
}

// Drives a real controller against a page that only records what it is sent. The test plays the
// page's part: post() feeds in the messages a page would send, answer() and answerAll() on the
// recording page settle the host's messages, and advance() lets time pass. With answersAtOnce set,
// as it is at the start, the host's messages succeed immediately; tests clear it to hold an answer
// back and look at the state in between.
class EditorSyncTest : public test::EnvironmentTest {
 protected:
  // NoPage is created empty and later passed as the editor's resource directory, so the controller
  // finds no page files there and the recording page is its sole partner.
  EditorSyncTest() {
    make();
    fs::create_directories(temp_.path() / "NoPage");
  }
  // The controller goes first, while the environment it was made from is still alive; the base
  // class tears that down afterwards. The idle run then lets work already posted finish before the
  // deferred deletes are flushed.
  ~EditorSyncTest() override {
    controller_.reset();
    runUntilIdle();
    // Replaced web views go with Qt's deferred deletes, which no loop runs here.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }

  // Built on first use, so the checksum interval counts only in the call that creates the
  // controller and is ignored afterwards. A test that wants another interval, or none, must call
  // this before any helper that reaches the controller, such as shown() or post().
  QtEditorBridgeController& controller(std::optional<std::chrono::milliseconds> checksum = 5s) {
    if (!controller_) {
      auto page = std::make_unique<RecordingPage>();
      // The raw pointer has to be taken before the page is moved into the options, since ownership
      // passes to the controller there.
      page_ = page.get();
      QtEditorBridgeController::Options options;
      options.page = std::move(page);
      options.editorResources = temp_.path() / "NoPage";
      options.checksumInterval = checksum;
      controller_ = QtEditorBridgeController::make(*environment_, std::move(options));
      // The web view exists only once the controller has been made, so the page learns of it
      // afterwards.
      page_->setWebView(controller_->webView());
    }
    return *controller_;
  }

  // Drops the reply that handleScriptMessage returns. A test that checks the reply, as the one for
  // recoveryText does, calls handleScriptMessage itself.
  void post(const nlohmann::json& message) { controller().handleScriptMessage(message.dump()); }
  // Stands for a freshly loaded document reporting in. Sent a second time it counts as a new
  // document: a freeze still waiting on the old one ends, and the shown note is loaded into the
  // page again.
  void ready() { post({{"type", "ready"}, {"version", 5}}); }
  // A shown, ready note the page has taken.
  QtEditorBridgeController& shown(const std::string& id) {
    QtEditorBridgeController& editor = controller();
    // The note is chosen before the page is ready, so its load goes out when ready() arrives and
    // is answered on the spot if answersAtOnce is set.
    editor.showNote(id);
    ready();
    return editor;
  }
  void typeInPage(const std::string& id, const std::string& txId) {
    auto& editor = controller();
    // Builds the batch from the session's current state, so it applies cleanly and is acked. The
    // change set keeps the whole text and inserts one "x" at its end: for "Alpha\n", 6 units long,
    // it is [6,[0,"x"]], giving "Alpha\nx" one revision later. The length comes from size(), which
    // counts bytes, so the note's text must be ASCII for it to equal the editor's own count.
    const std::int64_t revision = editor.session()->revision();
    const std::int64_t length = static_cast<std::int64_t>(editor.session()->text().size());
    post({{"type", "changes"},
          {"noteId", id},
          {"txId", txId},
          {"baseRevision", revision},
          {"revision", revision + 1},
          {"changeSet", nlohmann::json::array({length, nlohmann::json::array({0, "x"})})}});
  }
  // Moving the clock makes timers due; the idle run afterwards carries out what they posted to the
  // main thread. Without it a check right after the call could see the state from before the
  // timeout.
  void advance(Clock::Duration by) {
    clock_.advance(by);
    runUntilIdle();
  }
  // The completion worker's answers, once they are back on the main thread.
  void settleCompletions() {
    // The order matters: the worker posts its answer to the main thread when it is done, so an
    // idle run before the wait could find nothing to deliver.
    controller().waitForCompletions();
    runUntilIdle();
  }

  // Shared so that a test can hold a weak_ptr to it and prove that no timer, callback or worker
  // keeps the controller alive.
  std::shared_ptr<QtEditorBridgeController> controller_;
  // Borrowed: the page belongs to the controller, so this dangles once controller_ is reset, until
  // controller() builds the next pair.
  RecordingPage* page_ = nullptr;
};

// ---- commands

TEST_F(EditorSyncTest, ReadOnlyNotesTakeOnlyTheCommandsThatChangeNoText) {
  const std::string id = insert("Fixed\n");
  // Set before the note is shown, so the controller knows it as read-only from its first load.
  environment_->store().setReadOnly(id, true);
  QtEditorBridgeController& editor = controller();
  editor.showNote(id);
  editor.runCommand(EditorCommandName::find);  // before ready: dropped, not kept
  ready();
  EXPECT_TRUE(page_->all<Host::ApplyCommand>().empty());

  using C = EditorCommandName;
  for (C name :
       {C::bold, C::toggleFold, C::findNext, C::findPrevious, C::find, C::findAndReplace,
        C::openLink, C::copyTable, C::foldAll, C::unfoldAll, C::insertText, C::pasteCode}) {
    SCOPED_TRACE(std::string(wireName(name)));
    const std::size_t before = page_->count<Host::ApplyCommand>();
    editor.runCommand(name);
    // The bool adds 0 or 1 to the count: an allowed command sends exactly one message and a
    // refused one sends none.
    EXPECT_EQ(page_->count<Host::ApplyCommand>(), before + (editor.isAllowedWhileReadOnly(name)));
  }
  // The loop compares the controller with its own rule, so a wrong rule would agree with itself
  // there. The fixed total catches that: of the twelve commands tried, nine must have reached the
  // page.
  EXPECT_EQ(page_->count<Host::ApplyCommand>(), 9u);
}

TEST_F(EditorSyncTest, RequestsBeforeReadyWaitForThePageAndTheSameNote) {
  const std::string a = insert("# One\n");
  const std::string b = insert("# Two\n");
  QtEditorBridgeController& editor = controller();
  editor.showNote(a);
  // None of these four can be sent yet. Each kind of request is kept for the ready page, and a
  // newer one replaces an older one of its kind: of the ranges 1 to 2 and 2 to 4 only the second
  // arrives.
  editor.scrollToHeading(3);
  editor.selectRange(1, 2);
  editor.selectRange(2, 4);
  editor.focusEditor();
  ready();
  EXPECT_EQ(page_->all<Host::ScrollToHeading>(), (std::vector<Host::ScrollToHeading>{{a, 3}}));
  EXPECT_EQ(page_->all<Host::SelectRange>(), (std::vector<Host::SelectRange>{{a, 2, 4}}));
  EXPECT_EQ(page_->count<Host::Focus>(), 1u);

  // Asked for one note, flushed after another was shown: dropped.
  editor.webContentProcessDidTerminate();
  // scrollToHeading takes no note id, so the request belongs to the note shown at the time of the
  // call, here the first one. Showing the second note before the page is ready makes it stale.
  editor.scrollToHeading(1);
  editor.showNote(b);
  // A highlight names its note itself, and this one names the note that is no longer shown.
  editor.highlightSearch(a, "one", {"one"});
  ready();
  // Still the single scroll from the first half of the test; the second request added none.
  EXPECT_EQ(page_->count<Host::ScrollToHeading>(), 1u);
  EXPECT_TRUE(page_->all<Host::SearchHighlight>().empty());
  editor.highlightSearch(b, "two", {"two"});
  EXPECT_EQ(page_->all<Host::SearchHighlight>(),
            (std::vector<Host::SearchHighlight>{{b, "two", {"two"}}}));

  // The clipboard is shared by the whole process, so it is emptied first instead of relying on
  // what it held before. With no text to paste, no command is sent.
  QApplication::clipboard()->clear();
  editor.pasteCode(QApplication::clipboard());
  EXPECT_TRUE(page_->all<Host::ApplyCommand>().empty());
  QApplication::clipboard()->setText(QStringLiteral("int x;"));
  editor.pasteCode(QApplication::clipboard());
  const auto pasted = page_->all<Host::ApplyCommand>();
  ASSERT_EQ(pasted.size(), 1u);
  EXPECT_EQ(pasted[0].name, EditorCommandName::pasteCode);
  EXPECT_EQ(pasted[0].args, (CommandArguments{{"text", CommandArgument::ofString("int x;")}}));

  // A focus asked for before the page was ready is forgotten when the note closes.
  editor.webContentProcessDidTerminate();
  editor.focusEditor();
  editor.closeNote();
  // The first half already sent one focus, so the test compares with the count at this point and
  // not with zero.
  const std::size_t focuses = page_->count<Host::Focus>();
  ready();
  EXPECT_EQ(page_->count<Host::Focus>(), focuses);
}

TEST_F(EditorSyncTest, EveryFailedCommandIsLoggedWithItsOwnLine) {
  const std::string id = insert("# Heading\n");
  QtEditorBridgeController& editor = shown(id);
  // Turned off after shown(), so the note's own load has been answered and only the five requests
  // below are open when answerAll fails them together.
  page_->answersAtOnce = false;
  ScopedLogCapture log;
  editor.focusEditor();
  editor.scrollToHeading(0);
  editor.selectRange(0, 1);
  editor.runCommand(EditorCommandName::bold);
  editor.highlightSearch(id, "head", {"head"});
  page_->answerAll("gone");
  for (const char* line :
       {"focus failed: gone", "scrollToHeading failed: gone", "selectRange failed: gone",
        "applyCommand bold failed: gone", "searchHighlight failed: gone"})
    EXPECT_TRUE(logged(log, line)) << line;

  // A failed external change loads the note again.
  const std::size_t loads = page_->count<Host::LoadNote>();
  // An empty change set on the current revision is enough: what counts is the failed answer, after
  // which the host cannot know which text the page holds.
  editor.deliverExternalChange(id, editor.session()->revision(), ChangeSet{});
  // Answers only the newest message, which is the external change just delivered.
  page_->answer(page_->sent.size() - 1, "gone");
  EXPECT_TRUE(logged(log, "applyExternalChange failed: gone"));
  EXPECT_EQ(page_->count<Host::LoadNote>(), loads + 1);
}

// ---- reloads and checksums

TEST_F(EditorSyncTest, TheSixthReloadWithoutAnAckIsRefusedUntilABatchIsAcked) {
  const std::string id = insert("Alpha\n");
  QtEditorBridgeController& editor = shown(id);
  // Taken after the note was shown: that first load does not count towards the five reloads
  // allowed without an ack.
  const std::size_t loads = page_->count<Host::LoadNote>();
  ScopedLogCapture log;
  // The first five calls each send a load, and the sixth is refused, so the count below grows by 5
  // and not by 6.
  for (int i = 0; i < 6; ++i) editor.reloadNote("test");
  EXPECT_EQ(page_->count<Host::LoadNote>(), loads + 5);
  EXPECT_TRUE(logged(log, "not reloading note " + id + " again (test): 5 reloads without an ack"));
  EXPECT_EQ(log.count(LogLevel::fault, "not reloading note"), 1u);
  // The page keeps what it was refused; the person is told and may retry.
  EXPECT_EQ(editor.status().recoveryError(),
            std::optional<std::string>(QtEditorBridgeController::editorStopped));
  EXPECT_FALSE(editor.status().isEditable());

  // The editor has stopped, yet a batch from the page is still taken. Its ack shows that page and
  // session agree again and sets the count back to 0, which is why the next reload goes through.
  typeInPage(id, "tx-ack");
  EXPECT_EQ(editor.reloadsWithoutAck(), 0);
  editor.reloadNote("after the ack");
  EXPECT_EQ(page_->count<Host::LoadNote>(), loads + 6);
  EXPECT_TRUE(logged(log, "reloading note " + id + ": after the ack"));

  // A load still on its way: nothing more, nothing counted.
  page_->answersAtOnce = false;
  editor.reloadNote("one");
  editor.reloadNote("two");
  EXPECT_EQ(page_->count<Host::LoadNote>(), loads + 7);
  // "after the ack" made it 1 and "one" made it 2. "two" came while the load for "one" was still
  // open, so it neither sent a load nor raised the count.
  EXPECT_EQ(editor.reloadsWithoutAck(), 2);
}

TEST_F(EditorSyncTest, OnlyAChangedPageIsAskedForItsChecksumAndADriftedOneIsReloaded) {
  const std::string id = insert("Alpha\n");
  QtEditorBridgeController& editor = shown(id);
  // Two full intervals pass with no typing since the load, so there is nothing to compare and no
  // question is sent.
  advance(5s);
  advance(5s);
  EXPECT_EQ(page_->count<Host::RequestChecksum>(), 0u);  // idle

  typeInPage(id, "tx-1");
  advance(5s);
  ASSERT_EQ(page_->count<Host::RequestChecksum>(), 1u);
  advance(5s);
  EXPECT_EQ(page_->count<Host::RequestChecksum>(), 1u);  // nothing changed since

  // Answers the newest question, whatever note and digest the test wants to claim. The request id
  // has to match, or the controller could not pair the answer with its question.
  const auto answer = [&](const std::string& noteId, const std::string& sha) {
    const std::string requestId = page_->all<Host::RequestChecksum>().back().requestId;
    post({{"type", "checksum"}, {"requestId", requestId}, {"noteId", noteId}, {"sha256", sha}});
  };
  const std::size_t loads = page_->count<Host::LoadNote>();
  ScopedLogCapture log;
  answer(id, sha256Hex(editor.session()->text()));  // in step
  EXPECT_EQ(page_->count<Host::LoadNote>(), loads);

  // One way a checksum answer can arrive, and whether it must lead to a reload.
  struct Case {
    const char* what;
    std::function<void()> between;  // after the question, before the answer
    std::string noteId;
    bool reloads;
  };
  // All three get the same digest, which differs from the session's. In the first, typing after
  // the question moved the session past the revision asked about, so a difference proves nothing.
  // In the second the answer names a note that was not asked about. Only in the third do note and
  // revision both still fit, and only there is the page known to have drifted.
  const Case cases[] = {
      {"typed since", [&] { typeInPage(id, "tx-late"); }, id, false},
      {"another note", [] {}, "other", false},
      {"drifted", [] {}, id, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Without a change since the last question the interval would ask nothing, and there would be
    // no new request id to answer.
    typeInPage(id, std::string("tx-") + c.what);
    advance(5s);
    c.between();
    const std::size_t before = page_->count<Host::LoadNote>();
    answer(c.noteId, std::string(64, '0'));
    EXPECT_EQ(page_->count<Host::LoadNote>(), before + (c.reloads ? 1 : 0));
  }
  EXPECT_TRUE(logged(log, "checksum mismatch for note " + id + " at revision " +
                              std::to_string(editor.session()->revision()) + "; reloading"));
  // One line for three mismatching digests: the first two cases must not even report a mismatch.
  EXPECT_EQ(log.count(LogLevel::error, "checksum mismatch"), 1u);
}

TEST_F(EditorSyncTest, WithoutAnIntervalNoChecksumIsEverAsked) {
  const std::string id = insert("Alpha\n");
  // Has to come before shown(), which would otherwise create the controller with the default
  // interval of 5 seconds.
  controller(std::nullopt);
  shown(id);
  typeInPage(id, "tx-1");
  // Twelve times the default interval, with a change waiting to be checked.
  advance(60s);
  EXPECT_EQ(page_->count<Host::RequestChecksum>(), 0u);
}

// ---- confirmed clears of locked notes

TEST_F(EditorSyncTest, AConfirmedClearEndsTheWaitAtOnce) {
  const std::string id = insert("Secret\n");
  QtEditorBridgeController& editor = shown(id);
  auto session = editor.session();
  editor.detachSession(session, true);
  // The page answered the placeholder load inside detachSession, so the clear is already settled
  // here.
  EXPECT_EQ(editor.pendingClears(), 0);
  // Clearing is done by loading a note with no id and no text over the locked one, not by a
  // message of its own.
  const auto placeholder = page_->all<Host::LoadNote>().back();
  EXPECT_EQ(placeholder.noteId, "");
  EXPECT_EQ(placeholder.text, "");
  bool cleared = false;
  // With no clear pending the callback runs inside the call, which is why the next line can check
  // it without an idle run.
  editor.waitUntilCleared([&] { cleared = true; });
  EXPECT_TRUE(cleared);
  advance(3s);  // the watchdog was stopped with the answer
  EXPECT_EQ(editor.failClosedResets(), 0);

  // A page that is not ready holds no text: nothing is sent, nothing waits.
  editor.webContentProcessDidTerminate();
  // The note is shown again, but the page has not reported ready since its process ended, so its
  // text was never sent to this document.
  editor.showNote(id);
  const std::size_t sent = page_->sent.size();
  editor.detachSession(editor.session(), true);
  EXPECT_EQ(page_->sent.size(), sent);
  EXPECT_EQ(editor.pendingClears(), 0);
}

TEST_F(EditorSyncTest, AnUnconfirmedClearResetsThePageAndTheWaitEndsWithTheReload) {
  const std::string id = insert("Secret\n");
  QtEditorBridgeController& editor = shown(id);
  page_->answersAtOnce = false;
  // With no outcome set, the recording page parks each reload's callback in reloadWaiters, and the
  // test decides when, or whether, the reload commits.
  page_->reloadOutcome.reset();
  // A checksum question still open ends without a reload.
  typeInPage(id, "tx-1");
  advance(5s);
  ASSERT_EQ(editor.checksumRequestCount(), 1u);
  std::optional<std::optional<FrozenForClose>> frozen;
  // A second open question, to show that neither it nor the checksum survives the reset.
  editor.freezeForClose(id, [&](std::optional<FrozenForClose> answer) { frozen = answer; });

  ScopedLogCapture log;
  editor.detachSession(editor.session(), true);
  bool cleared = false;
  editor.waitUntilCleared([&] { cleared = true; });
  // The clear's limit is 2 seconds: nothing happens at 1999 ms, and the reset comes with the next
  // millisecond. That is earlier than a freeze's own limit of 3 seconds, so the empty answer
  // checked below does not come from the freeze timing out.
  advance(1999ms);
  EXPECT_EQ(editor.failClosedResets(), 0);
  advance(1ms);
  EXPECT_TRUE(
      logged(log, "the editor page did not confirm clearing a locked note; replacing the page"));
  EXPECT_EQ(editor.failClosedResets(), 1);
  EXPECT_FALSE(editor.isEditorReady());
  EXPECT_EQ(editor.checksumRequestCount(), 0u);
  ASSERT_TRUE(frozen);
  EXPECT_FALSE(*frozen);
  // The reset alone does not end the wait. Until a fresh document has committed, the old one may
  // still show the locked text.
  EXPECT_FALSE(cleared);
  EXPECT_EQ(page_->reloads, 1);

  // The late answer of the placeholder changes nothing; the reload's commit ends the wait.
  const std::size_t loads = page_->count<Host::LoadNote>();
  page_->answerAll();
  EXPECT_EQ(editor.failClosedResets(), 1);
  EXPECT_EQ(page_->count<Host::LoadNote>(), loads);
  EXPECT_FALSE(cleared);
  ASSERT_EQ(page_->reloadWaiters.size(), 1u);
  // The exchange empties the list before the callback runs, so the same waiter cannot be called
  // twice. The argument true reports that the new document has committed.
  std::exchange(page_->reloadWaiters, {})[0](true);
  EXPECT_TRUE(cleared);
  EXPECT_EQ(editor.webViewReplacements(), 0);
  EXPECT_EQ(editor.pendingClears(), 0);
}

// A page that refuses the clear (it could not hand over the note's text, say) still shows the
// note: it is reset like one that never answered, and the wait ends with the reset's reload.
TEST_F(EditorSyncTest, AClearThePageRefusesResetsThePage) {
  const std::string id = insert("Secret\n");
  QtEditorBridgeController& editor = shown(id);
  page_->answersAtOnce = false;
  page_->reloadOutcome.reset();
  ScopedLogCapture log;
  editor.detachSession(editor.session(), true);
  bool cleared = false;
  editor.waitUntilCleared([&] { cleared = true; });
  // Makes sure that the newest message really is the clear, since the refusal below goes to
  // whatever was sent last.
  const auto* clear = std::get_if<Host::LoadNote>(&page_->sent.back().message.payload);
  ASSERT_NE(clear, nullptr);
  ASSERT_EQ(clear->noteId, "");
  // No time has passed: a refusal brings the reset at once, without waiting for the 2 second
  // limit.
  page_->answer(page_->sent.size() - 1,
                "Reload blocked: the text of note " + id + " could not be handed over");
  EXPECT_TRUE(
      logged(log, "the editor page did not confirm clearing a locked note; replacing the page"));
  EXPECT_EQ(editor.failClosedResets(), 1);
  EXPECT_FALSE(editor.isEditorReady());
  EXPECT_EQ(page_->reloads, 1);
  EXPECT_FALSE(cleared);
  // The clear stays pending through the reset and is settled only by the reload's commit.
  EXPECT_EQ(editor.pendingClears(), 1);

  ASSERT_EQ(page_->reloadWaiters.size(), 1u);
  std::exchange(page_->reloadWaiters, {})[0](true);
  EXPECT_TRUE(cleared);
  EXPECT_EQ(editor.pendingClears(), 0);
  advance(3s);  // neither the clear's watchdog nor the commit's is left to fire
  EXPECT_EQ(editor.failClosedResets(), 1);
  EXPECT_EQ(editor.webViewReplacements(), 0);
}

TEST_F(EditorSyncTest, AResetWhoseReloadNeverCommitsReplacesTheWebView) {
  const std::string id = insert("Secret\n");
  // The view sits in a real layout so that the test can see whether its replacement takes over the
  // same place.
  auto host = std::make_unique<QWidget>();
  auto* layout = new QVBoxLayout(host.get());
  QtEditorBridgeController& editor = shown(id);
  // Kept only to compare addresses. Once the view has been replaced it may be awaiting deletion
  // and must not be used.
  KivoNotesWebView* first = editor.webView();
  layout->addWidget(first);
  std::vector<std::pair<KivoNotesWebView*, KivoNotesWebView*>> replaced;
  editor.onWebViewReplaced = [&](KivoNotesWebView* old, KivoNotesWebView* now) {
    replaced.emplace_back(old, now);
  };
  page_->answersAtOnce = false;
  page_->reloadOutcome.reset();
  ScopedLogCapture log;
  editor.detachSession(editor.session(), true);
  bool cleared = false;
  editor.waitUntilCleared([&] { cleared = true; });
  // Two limits of 2 seconds run one after the other, so a silent page delays the lock by 4 seconds
  // at most: the first ends in a reset, the second in a new web view. A new view has never held
  // the note's text, so the wait can end there without any commit.
  advance(2s);  // the clear's watchdog: the reset
  EXPECT_FALSE(cleared);
  advance(2s);  // the commit's watchdog: a new web view
  EXPECT_TRUE(cleared);
  EXPECT_TRUE(
      logged(log, "the editor page did not commit a fresh document; replacing the web view"));
  EXPECT_EQ(editor.webViewReplacements(), 1);
  ASSERT_EQ(replaced.size(), 1u);
  EXPECT_EQ(replaced[0].first, first);
  EXPECT_EQ(replaced[0].second, editor.webView());
  EXPECT_NE(editor.webView(), first);
  // The page has to be pointed at the new view as well, or later messages would go to the retired
  // one.
  EXPECT_EQ(page_->webView(), editor.webView());
  // Index 0 is the slot the old view had: the replacement is put there by the controller, not by
  // onWebViewReplaced, which only records the pair in this test.
  EXPECT_EQ(layout->indexOf(editor.webView()), 0);
  EXPECT_FALSE(editor.isEditorReady());
  // The retired reload's late answer does nothing more.
  std::exchange(page_->reloadWaiters, {});
  EXPECT_EQ(editor.webViewReplacements(), 1);
}

// The note shown again while the page still holds typing it could not send: the page hands the
// text over as it takes the load before, the session takes it as the page's edit (no copy), and
// the answer names the new revision. The note's own load waits for that load, so it carries the
// handed-over text. A load of the note sent again before more handed-over text carries the older
// text, so once the page has answered it, it is asked for its checksum and loaded again only
// when it took that older text.
TEST_F(EditorSyncTest, TypingHandedOverFromTheSessionsRevisionIsThePagesEdit) {
  const std::string x = insert("Alpha\n");
  const std::string y = insert("Beta\n");
  QtEditorBridgeController& editor = shown(x);
  typeInPage(x, "tx-1");
  const std::string acked = editor.session()->text();
  // Text that cannot be merged could be rescued as a copy of the note; counting the rows shows
  // whether that happened.
  const auto notes = [&] {
    return test::scalar<std::int64_t>(environment_->database(), "SELECT count(*) FROM note");
  };
  const auto before = notes();
  // Keeps the load of the second note open, so the first note's load has to queue behind it.
  page_->answersAtOnce = false;
  environment_->setOpenNotes({y}, this);
  editor.showNote(y);
  environment_->setOpenNotes({x}, this);
  editor.showNote(x);
  ASSERT_EQ(page_->all<Host::LoadNote>().back().noteId, y) << "a load sent before the last one";
  EXPECT_FALSE(editor.webView()->takesKeys) << "keys for a pane that has not loaded its note";

  // Revision 1 is the one left by tx-1, so the text builds on exactly what the session has. It is
  // taken as an ordinary edit and the reply names revision 2.
  const auto [reply, error] = controller().handleScriptMessage(nlohmann::json{
      {"type", "recoveryText"},
      {"noteId", x},
      {"baseRevision", 1},
      {"text", acked + " and more"}}.dump());
  EXPECT_EQ(reply, (nlohmann::json{{"status", "acked"}, {"revision", 2}}));
  EXPECT_EQ(editor.session()->text(), acked + " and more");
  EXPECT_EQ(notes(), before) << "a copy of the note was made";
  // Settles the second note's load. Only now does the first note's load go out, and it reads the
  // session's text at this moment, with the handed-over words in it.
  page_->answerAll();
  ASSERT_EQ(page_->all<Host::LoadNote>().back().noteId, x);
  EXPECT_EQ(page_->all<Host::LoadNote>().back().text, acked + " and more");
  page_->answerAll();
  EXPECT_TRUE(editor.webView()->takesKeys);

  // The session's revision, which each handed-over text raises by one: 2 for the first pass, 3 for
  // the second.
  std::int64_t base = 2;
  for (const bool keptItsText : {true, false}) {
    SCOPED_TRACE(keptItsText);
    // This load carries the text as it is now. The recoveryText that follows moves the session on
    // while the load is still open, so the load is out of date before the page answers it.
    editor.reloadNote("test");
    const std::string older = editor.session()->text();
    post({{"type", "recoveryText"}, {"noteId", x}, {"baseRevision", base}, {"text", older + "!"}});
    ++base;
    const std::size_t checks = page_->count<Host::RequestChecksum>();
    const std::size_t loads = page_->count<Host::LoadNote>();
    page_->answerAll();
    ASSERT_EQ(page_->count<Host::RequestChecksum>(), checks + 1);
    // What the page claims to hold. In the first pass it kept its own newer text, which equals the
    // session's, so no load follows. In the second it took the older text from the load, and one
    // more load brings it up to date.
    const std::string text = keptItsText ? editor.session()->text() : older;
    post({{"type", "checksum"},
          {"requestId", page_->all<Host::RequestChecksum>().back().requestId},
          {"noteId", x},
          {"sha256", sha256Hex(text)}});
    EXPECT_EQ(page_->count<Host::LoadNote>(), loads + (keptItsText ? 0 : 1));
    page_->answerAll();
  }
  // Each pass added one "!". The load sent by the second pass's reload had only the first; the
  // last one, sent after the checksum, has both.
  EXPECT_EQ(page_->all<Host::LoadNote>().back().text, acked + " and more!!");
}

// A load or an external change the page never answers: the host can no longer tell what the
// page shows, and keys reach no page until it knows. A page that answers the next message was
// only slow: the note is loaded into it again, which keeps what it holds. One that answers
// nothing is loaded again and shows the note as its session has it. Twice more without an
// answer and the status says the editor stopped, until Retry starts it again.
TEST_F(EditorSyncTest, APageThatStopsAnsweringIsLoadedAgainAndSaysSoWhenItStaysSilent) {
  const std::string id = insert("Alpha\n");
  QtEditorBridgeController& editor = shown(id);
  const auto lastLoad = [&] { return page_->all<Host::LoadNote>().back(); };
  // The page misses the answer of its last message and, when `alive`, answers the next.
  const auto missAnAnswer = [&](bool alive) {
    // A missing answer reaches the controller as an error with this particular text. It reacts by
    // asking for a checksum, used here as a probe to tell a slow page from a dead one. The second
    // answer settles the probe: no error means that the page is alive.
    page_->answer(page_->sent.size() - 1, std::string(kPageDidNotAnswer));
    EXPECT_FALSE(editor.webView()->takesKeys);
    EXPECT_FALSE(editor.status().isEditable());
    ASSERT_TRUE(std::holds_alternative<Host::RequestChecksum>(page_->sent.back().message.payload));
    page_->answer(page_->sent.size() - 1,
                  alive ? std::nullopt : std::optional<std::string>(kPageDidNotAnswer));
  };

  {
    // The acked batch sets the count of reloads without an ack to 0, so the limit of five plays no
    // part here.
    typeInPage(id, "tx-slow");
    const int reloads = page_->reloads;
    const std::size_t loads = page_->count<Host::LoadNote>();
    page_->answersAtOnce = false;
    editor.reloadNote("test");
    ScopedLogCapture log;
    missAnAnswer(true);
    EXPECT_TRUE(logged(log, "the editor page answered late; loading the note again"));
    EXPECT_EQ(page_->reloads, reloads);
    // One load from reloadNote and one after the late answer. The document itself is not loaded
    // again.
    EXPECT_EQ(page_->count<Host::LoadNote>(), loads + 2);
    // Keys are let through as soon as the page has shown that it lives; the second load is still
    // unanswered at this point.
    EXPECT_TRUE(editor.webView()->takesKeys);
    EXPECT_TRUE(editor.status().isEditable());
    page_->answerAll();
    page_->answersAtOnce = true;
  }

  // The two kinds of message whose missing answer leaves the page's text in doubt.
  const std::function<void()> silences[] = {
      [&] { editor.reloadNote("test"); },
      [&] { editor.deliverExternalChange(id, editor.session()->revision(), ChangeSet{}); },
  };
  for (const auto& silence : silences) {
    // The number of messages sent so far grows from pass to pass, which keeps the transaction ids
    // distinct.
    typeInPage(id, "tx-" + std::to_string(page_->sent.size()));
    const std::string acked = editor.session()->text();
    const int reloads = page_->reloads;
    page_->answersAtOnce = false;
    silence();
    ScopedLogCapture log;
    missAnAnswer(false);
    EXPECT_TRUE(logged(log, "the editor page stopped answering; loading it again"));
    // Loading the page anew is a different path from reloading the note: reloadNote's line must
    // not appear.
    EXPECT_EQ(log.count(LogLevel::notice, "reloading note"), 0u);
    EXPECT_EQ(page_->reloads, reloads + 1);
    EXPECT_FALSE(editor.isEditorReady());
    EXPECT_FALSE(editor.status().isEditable());
    EXPECT_FALSE(editor.webView()->takesKeys);
    // What was under way to the old document is dropped, as no answer to it can come any more.
    EXPECT_FALSE(editor.hasPendingDeliveries(id));

    page_->answersAtOnce = true;
    // The new document reports in and is given the session's text, including the typing acked
    // before the silence. Its answer also sets the count of unanswered restarts back to 0.
    ready();
    EXPECT_EQ(lastLoad().noteId, id);
    EXPECT_EQ(lastLoad().text, acked);
    EXPECT_TRUE(editor.status().isEditable());
    EXPECT_TRUE(editor.webView()->takesKeys);
    EXPECT_EQ(editor.unansweredRestarts(), 0);
    EXPECT_FALSE(editor.status().recoveryError());
  }

  // Loaded again, it neither reports ready nor answers: the editor says it stopped.
  page_->answersAtOnce = false;
  editor.reloadNote("test");
  missAnAnswer(false);
  advance(9999ms);
  // Two page loads from the passes above and one from the silence just now. The new document then
  // has 10 seconds to report ready: at 9999 ms nothing has changed, and the next millisecond
  // brings the fourth load.
  EXPECT_EQ(page_->reloads, 3);
  advance(1ms);
  EXPECT_EQ(page_->reloads, 4);
  ScopedLogCapture log;
  // The fourth load gets its 10 seconds too. After that the editor gives up instead of loading a
  // fifth time, and the 60 seconds further down show that no timer goes on trying.
  advance(10s);
  EXPECT_EQ(page_->reloads, 4);
  EXPECT_TRUE(logged(log, "the editor page still does not answer; the editor stopped"));
  EXPECT_EQ(editor.status().recoveryError(),
            std::optional<std::string>(QtEditorBridgeController::editorStopped));
  EXPECT_FALSE(editor.webView()->takesKeys);
  advance(60s);
  EXPECT_EQ(page_->reloads, 4);

  editor.retryAfterRecoveryError();
  // Retry loads the page at once and clears the error before the page has answered. Editing stays
  // off until the new document is ready.
  EXPECT_EQ(page_->reloads, 5);
  EXPECT_FALSE(editor.status().recoveryError());
  page_->answersAtOnce = true;
  ready();
  EXPECT_TRUE(editor.status().isEditable());
  EXPECT_TRUE(editor.webView()->takesKeys);
}

TEST_F(EditorSyncTest, DiscardingTakesEffectOnlyForTheTextItWasAskedAbout) {
  const std::string id = insert("Alpha\n");
  QtEditorBridgeController& editor = shown(id);
  editor.retryAfterRecoveryError();  // no recovery error: nothing
  EXPECT_EQ(editor.reloadsWithoutAck(), 0);
  // An error that begins with "Reload blocked:" says that the page refused a load and still holds
  // text of its own. It sets the recovery error and makes a discard token available.
  post({{"type", "error"}, {"message", "Reload blocked: kept"}});
  const auto stale = editor.browserDiscardToken();
  ASSERT_TRUE(stale);
  // The reload changes the state the token was issued for, so a discard confirmed against the old
  // token must leave the page's text alone.
  editor.reloadNote("another document");
  editor.discardBrowserText(*stale);
  EXPECT_EQ(editor.webViewReplacements(), 0);
  EXPECT_TRUE(editor.status().recoveryError());

  const auto token = editor.browserDiscardToken();
  editor.discardBrowserText(*token);
  // Discarding gives up the whole document, so the page's unsent text goes with the old web view.
  EXPECT_EQ(editor.webViewReplacements(), 1);
  EXPECT_FALSE(editor.status().recoveryError());

  post({{"type", "ready"}, {"version", 5}});
  post({{"type", "error"}, {"message", "Reload blocked: again"}});
  const std::size_t loads = page_->count<Host::LoadNote>();
  editor.retryAfterRecoveryError();
  EXPECT_FALSE(editor.status().recoveryError());
  // Retry keeps the web view and sends the note once more, leaving the page free to refuse again.
  EXPECT_EQ(page_->count<Host::LoadNote>(), loads + 1);
}

// A library with a notes password, unlocked.
class EditorLockTest : public EditorSyncTest {
 protected:
  EditorLockTest() {
    // The base constructor has already opened a library. It is closed here so that the password
    // can be written straight to the database; no controller exists yet that could still refer to
    // the old environment.
    environment_.reset();
    {
      // The inner scope closes this connection before make() opens the library again.
      AppDatabase db = openDatabase();
      test::storeNotesPassword(db);
    }
    make(false);
    std::optional<std::exception_ptr> unlocked;
    // The callback writes to a local variable, so the idle run has to finish the unlock before the
    // constructor returns.
    environment_->vault().unlock("pw", [&](std::exception_ptr error) { unlocked = error; });
    runUntilIdle();
  }
};

TEST_F(EditorLockTest, LockingTheShownNoteEmptiesThePageWithinTheClearTimeout) {
  struct Case {
    const char* what;
    bool pageConfirms;
  };
  for (const Case& c : {Case{"the page confirms", true}, Case{"the page never does", false}}) {
    SCOPED_TRACE(c.what);
    const std::string id = insert("Secret words\n");
    QtEditorBridgeController& editor = controller();
    editor.showNote(id);
    ready();
    // Set after ready(), so the load of the secret text is answered in both cases and the page
    // really holds it when the lock begins.
    page_->answersAtOnce = c.pageConfirms;
    // Doubles as the index of the first message sent after the lock starts, which is how the test
    // proves that nothing goes out ahead of the clear.
    const std::size_t sent = page_->sent.size();
    ScopedLogCapture log;
    std::optional<NoteLockOutcome> outcome;
    environment_->lockNotes({id}, [&](NoteLockOutcome o, std::exception_ptr) { outcome = o; });
    runUntilIdle();
    // The clear is the first thing the page hears, and it holds no text.
    ASSERT_GT(page_->sent.size(), sent);
    const auto* clear = std::get_if<Host::LoadNote>(&page_->sent[sent].message.payload);
    ASSERT_NE(clear, nullptr);
    EXPECT_EQ(clear->noteId, "");
    EXPECT_EQ(clear->text, "");
    if (!c.pageConfirms) {
      EXPECT_FALSE(outcome);  // waits for the clear
      advance(2s);
      EXPECT_TRUE(logged(
          log, "the editor page did not confirm clearing a locked note; replacing the page"));
      post({{"type", "ready"}, {"version", 5}});  // the reset page
    }
    // Both ways end in the same outcome: the note is locked whether or not the page cooperates.
    // Only the number of resets tells them apart.
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->locked, std::vector<std::string>{id});
    EXPECT_EQ(editor.failClosedResets(), c.pageConfirms ? 0 : 1);
    EXPECT_EQ(editor.pendingClears(), 0);
    page_->answersAtOnce = true;
    page_->answerAll();
    // The next pass starts with a controller and a page of its own, so its reset count begins at 0
    // again.
    controller_.reset();
    runUntilIdle();
  }
}

// ---- freezing before a window closes

TEST_F(EditorSyncTest, AFreezeEndsOnceWithTheAnswerOrWithNone) {
  const std::string id = insert("Alpha\n");
  const std::string other = insert("Other\n");
  QtEditorBridgeController& editor = shown(id);
  // Held by the callbacks too: a freeze still waiting ends with the controller.
  auto held = std::make_shared<std::vector<std::optional<FrozenForClose>>>();
  auto& results = *held;
  const auto collect = [held](std::optional<FrozenForClose> r) { held->push_back(r); };

  // A freeze for a note that is not shown ends inside the call with no result, and the page is not
  // asked.
  editor.freezeForClose(other, collect);  // not the shown note
  ASSERT_EQ(results.size(), 1u);
  EXPECT_FALSE(results[0]);
  EXPECT_TRUE(page_->all<Host::FreezeForClose>().empty());

  // Plays the page's answer. The digest is given only on success and the reason only on failure.
  const auto reply = [&](const std::string& requestId, const std::string& noteId, bool ok) {
    nlohmann::json m{{"type", "frozenForClose"},
                     {"requestId", requestId},
                     {"noteId", noteId},
                     {"ok", ok},
                     {"editedSinceLoad", false}};
    if (ok) m["sha256"] = sha256Hex("Alpha\n");
    if (!ok) m["reason"] = "halted";
    post(m);
  };
  editor.freezeForClose(id, collect);
  const std::string first = page_->all<Host::FreezeForClose>().back().requestId;
  // One freeze can wait at a time: the first callback gets its empty result right here, before the
  // page has answered either question.
  editor.freezeForClose(id, collect);  // supersedes the first
  ASSERT_EQ(results.size(), 2u);
  EXPECT_FALSE(results[1]);
  const std::string second = page_->all<Host::FreezeForClose>().back().requestId;
  EXPECT_NE(first, second);
  // The request id tells the questions apart. Without that check this answer would settle the
  // second freeze with a result meant for the first.
  reply(first, id, true);  // an answer to the earlier question
  EXPECT_EQ(results.size(), 2u);
  reply(second, id, true);
  ASSERT_EQ(results.size(), 3u);
  ASSERT_TRUE(results[2]);
  EXPECT_EQ(results[2]->sha256, sha256Hex("Alpha\n"));

  // One way a waiting freeze can end without a result.
  struct Case {
    const char* what;
    std::function<void(const std::string& requestId)> end;
  };
  ScopedLogCapture log;
  const Case cases[] = {
      {"timeout", [&](const std::string&) { advance(3s); }},
      {"a new document", [&](const std::string&) { ready(); }},
      {"not frozen", [&](const std::string& r) { reply(r, id, false); }},
      {"another note", [&](const std::string& r) { reply(r, other, true); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t before = results.size();
    editor.freezeForClose(id, collect);
    // One millisecond short of the 3 second limit, so the freeze is still open. The three cases
    // that end it by a message do so just before the timer is due, and the 5 seconds afterwards
    // show that the timer does not call back a second time.
    advance(2999ms);
    EXPECT_EQ(results.size(), before);
    c.end(page_->all<Host::FreezeForClose>().back().requestId);
    ASSERT_EQ(results.size(), before + 1);
    EXPECT_FALSE(results.back());
    advance(5s);
    EXPECT_EQ(results.size(), before + 1);
  }
  EXPECT_EQ(log.count(LogLevel::error,
                      "frozenForClose for note " + other + " answers a question about " + id),
            1u);
}

TEST_F(EditorSyncTest, AClosedEditorEndsItsWaitsAndStopsItsTimers) {
  const std::string id = insert("Alpha\n");
  QtEditorBridgeController& editor = shown(id);
  page_->answersAtOnce = false;
  // Leaves a change the checksum loop would ask about, so that a loop outliving the controller
  // would have work to do.
  typeInPage(id, "tx-1");
  auto frozen = std::make_shared<std::vector<std::optional<FrozenForClose>>>();
  editor.freezeForClose(id, [frozen](std::optional<FrozenForClose> r) { frozen->push_back(r); });
  // Hands work to the completion worker, which may still be busy when the controller goes.
  editor.answerCompletions({id, "late", CompletionKind::emoji, "smile", std::nullopt});
  std::weak_ptr<QtEditorBridgeController> weak = controller_;
  controller_.reset();
  // Reset dropped the last strong reference: neither the freeze nor the worker nor a timer may
  // hold another, or the controller would live on.
  EXPECT_TRUE(weak.expired());
  ASSERT_EQ(frozen->size(), 1u);
  EXPECT_FALSE(frozen->front());
  advance(30s);  // no checksum loop, freeze timer or completion is left to run
  EXPECT_EQ(frozen->size(), 1u);
}

TEST_F(EditorSyncTest, ConfirmingTheSyncAsksThePageOnlyWhenItCanTell) {
  const std::string id = insert("Alpha\n");
  QtEditorBridgeController& editor = controller();
  std::vector<bool> results;
  const auto collect = [&](bool inSync) { results.push_back(inSync); };
  // With no note shown nothing can differ, so the answer is yes at once.
  editor.confirmInSync(collect);  // nothing shown
  EXPECT_EQ(results, std::vector<bool>{true});

  shown(id);
  page_->answersAtOnce = false;
  editor.deliverExternalChange(id, editor.session()->revision(), ChangeSet{});
  // The external change is still unanswered, so the page's text is in doubt. The answer is no at
  // once, without asking for a checksum whose result could not be relied on.
  editor.confirmInSync(collect);
  EXPECT_EQ(results, (std::vector<bool>{true, false}));
  EXPECT_TRUE(page_->all<Host::RequestChecksum>().empty());
  page_->answerAll();
  page_->answersAtOnce = true;

  const auto answer = [&](const std::string& sha) {
    post({{"type", "checksum"},
          {"requestId", page_->all<Host::RequestChecksum>().back().requestId},
          {"noteId", id},
          {"sha256", sha}});
  };
  // Three questions with three ends: the digest of the session's text gives true, that of a text
  // with an extra "x" gives false, and no answer within 2 seconds gives false. The right digest
  // arriving after that adds no fourth result.
  editor.confirmInSync(collect);
  answer(sha256Hex("Alpha\n"));
  editor.confirmInSync(collect);
  answer(sha256Hex("Alpha\nx"));
  editor.confirmInSync(collect);
  advance(2s);
  answer(sha256Hex("Alpha\n"));  // too late
  EXPECT_EQ(results, (std::vector<bool>{true, false, true, false, false}));
}

// ---- look and settings

TEST_F(EditorSyncTest, TheBootScriptPaintsTheLookBeforeThePageDoes) {
  EditorLook look;
  look.appearance = EditorAppearance::dark;
  look.backgroundHex = "#1d1b1a";
  // The entry named "color" is a plain CSS property, not one of the page's "--mv-" variables, and
  // has to be left out of the script.
  look.theme = {{"--mv-color-bg", "#1d1b1a"}, {"color", "red"}, {"--mv-color-text", "#e9e4de"}};
  const std::string boot = bootScript(look);
  EXPECT_NE(boot.find("  r.style.colorScheme=\"dark\";"), std::string::npos);
  EXPECT_NE(boot.find("  r.style.backgroundColor=\"#1d1b1a\";"), std::string::npos);
  EXPECT_NE(boot.find("\"--mv-color-bg\":\"#1d1b1a\""), std::string::npos);
  EXPECT_EQ(boot.find("\"color\""), std::string::npos);
  EXPECT_NE(boot.find("  s.id=\"mv-boot\";"), std::string::npos);
  EXPECT_NE(boot.find("s.textContent=\"html,body{background-color:#1d1b1a}html "
                      ".cm-editor{background-color:#1d1b1a}\";"),
            std::string::npos);
  // The wrapper keeps the script's variables out of the page's global scope.
  EXPECT_EQ(boot.substr(0, 13), "(function(){\n");
  EXPECT_EQ(boot.substr(boot.size() - 6), "\n})();");

  look.appearance = EditorAppearance::light;
  // A color name is not a hex value. It is replaced by the light theme's #ffffff and does not
  // reach the CSS text.
  look.backgroundHex = "white";
  const std::string settle = settleScript(look);
  EXPECT_NE(settle.find("  r.style.colorScheme=\"light\";"), std::string::npos);
  EXPECT_NE(settle.find("  r.style.backgroundColor=\"#ffffff\";"), std::string::npos);
  // The settle script looks up the style element by the id the boot script gave it, so the two
  // must agree on "mv-boot".
  EXPECT_NE(settle.find("  var b=document.getElementById(\"mv-boot\");"), std::string::npos);
  EXPECT_NE(bootScript(look).find("background-color:#ffffff}"), std::string::npos);
}

TEST_F(EditorSyncTest, ThePageGetsOnlyTheSettingsItLacks) {
  const std::string id = insert("Alpha\n");
  QtEditorBridgeController& editor = shown(id);
  EXPECT_TRUE(page_->all<Host::SetSettings>().empty());  // a default page is up to date

  EditorLook look = editor.currentLook();
  look.theme = {{"--mv-color-bg", "#102030"}};
  editor.applyLook(look);
  ASSERT_EQ(page_->count<Host::SetSettings>(), 1u);
  // Comparing with a value that has only the theme set also proves that all other fields were left
  // out.
  EditorSettings onlyTheme;
  onlyTheme.theme = look.theme;
  EXPECT_EQ(page_->all<Host::SetSettings>().back().settings, onlyTheme);
  // The same look again differs in nothing from what the page has, so no message is sent.
  editor.applyLook(look);
  EXPECT_EQ(page_->count<Host::SetSettings>(), 1u);

  ScopedLogCapture log;
  // One font name fails by its quote character, one by its length of 101, and one of exactly 100
  // characters is the longest that passes. A bad name drops that one font; the rest of the look is
  // still sent.
  look.typography.fontText = "Bad\"Name";
  look.typography.fontHeading = std::string(101, 'a');
  look.typography.fontCode = std::string(100, 'c');
  look.appearance = EditorAppearance::dark;
  editor.applyLook(look);
  const EditorSettings sent = page_->all<Host::SetSettings>().back().settings;
  ASSERT_TRUE(sent.typography);
  EXPECT_FALSE(sent.typography->fontText);
  EXPECT_FALSE(sent.typography->fontHeading);
  EXPECT_EQ(sent.typography->fontCode, std::string(100, 'c'));
  EXPECT_EQ(sent.appearance, EditorAppearance::dark);
  // The theme is the one already sent, so the field is absent. Absent means unchanged, not empty.
  EXPECT_FALSE(sent.theme);
  EXPECT_TRUE(logged(log, "font dropped: fontText is not a valid family name (8 UTF-16 units)"));
  EXPECT_TRUE(
      logged(log, "font dropped: fontHeading is not a valid family name (101 UTF-16 units)"));
  EXPECT_EQ(log.count(LogLevel::error, "font dropped"), 2u);
  // The log names the field and the length, but must not contain the rejected font name itself.
  for (const auto& entry : log.entries()) EXPECT_EQ(entry.message.find("Bad"), std::string::npos);

  // No typography and no theme after some: every field absent, an empty theme.
  look.typography = EditorTypography{};
  look.theme = {};
  editor.applyLook(look);
  const EditorSettings cleared = page_->all<Host::SetSettings>().back().settings;
  // Here the fields are present but empty, which tells the page to clear what it has. Had they
  // been left out, the old font and colors would stay.
  EXPECT_EQ(cleared.typography, EditorTypography{});
  EXPECT_EQ(cleared.theme, (std::map<std::string, std::string>{}));
}

TEST_F(EditorSyncTest, StoredSettingsAndZoomFollowTheLibrary) {
  const std::string id = insert("Alpha\n");
  QtEditorBridgeController& editor = shown(id);
  const int seen = editor.settingsSnapshotsSeen();
  Settings settings(environment_->database());
  settings.setHideMarkdown(false);
  // Stored settings come back through the library's observation, which the manual clock does not
  // drive. The loop therefore waits in real time, for 200 rounds of 2 ms, and stops as soon as a
  // new snapshot has been seen.
  for (int i = 0; i < 200 && editor.settingsSnapshotsSeen() == seen; ++i) {
    runUntilIdle();
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_GT(editor.settingsSnapshotsSeen(), seen);
  EditorSettings onlyFlag;
  onlyFlag.hideMarkdown = false;
  EXPECT_EQ(page_->all<Host::SetSettings>().back().settings, onlyFlag);

  const int zooms = editor.zoomChanges();
  for (double zoom : {1.3, 1.26, 2.5}) {
    // Each value is waited for before the next is stored, so that the controller sees all three
    // and not just the last.
    const int before = editor.settingsSnapshotsSeen();
    settings.setEditorZoom(zoom);
    for (int i = 0; i < 200 && editor.settingsSnapshotsSeen() == before; ++i) {
      runUntilIdle();
      std::this_thread::sleep_for(2ms);
    }
  }
  // Values are snapped to a step and held within a range: 1.3 becomes 1.25, 1.26 becomes 1.25
  // again, and 2.5 stops at 2.0. That makes two changes for three stored values.
  EXPECT_EQ(editor.zoom(), 2.0);
  EXPECT_EQ(editor.webView()->page()->zoomFactor(), 2.0);
  EXPECT_EQ(editor.zoomChanges(), zooms + 2);  // 1.26 snaps to the 1.25 already set
  // Still the one message for hideMarkdown: zoom is applied to the web page by the host and is not
  // sent as an editor setting.
  EXPECT_EQ(page_->count<Host::SetSettings>(), 1u);
}

// ---- completions

class EditorCompletionTest : public EditorSyncTest {
 protected:
  CompletionRequest request(const std::string& noteId, const std::string& requestId,
                            CompletionKind kind, const std::string& query) {
    return CompletionRequest{noteId, requestId, kind, query, std::nullopt};
  }
};

TEST_F(EditorCompletionTest, OnlyTheNewestRequestIsAnswered) {
  insert("Projects #projects\n");
  insert("Prose #prose\n");
  const std::string id = insert("Draft\n");
  QtEditorBridgeController& editor = shown(id);
  editor.answerCompletions(request(id, "r1", CompletionKind::tag, "pro"));
  // Asked before the first answer could return to the main thread. The newer request takes its
  // place, and "r1" gets no message at all, not even an empty one.
  editor.answerCompletions(request(id, "r2", CompletionKind::tag, "pro"));
  settleCompletions();
  const auto results = page_->all<Host::CompletionResults>();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].requestId, "r2");
  // Collected in a map because the order of the items is not under test. Each insert text brings
  // the "#" and a trailing space, so typing can go on right after the tag.
  std::map<std::string, std::string> inserts;
  for (const auto& item : results[0].items) inserts[item.label] = item.insert;
  EXPECT_EQ(inserts,
            (std::map<std::string, std::string>{{"projects", "#projects "}, {"prose", "#prose "}}));

  // Through the page's own message too.
  post({{"type", "requestCompletions"},
        {"noteId", id},
        {"requestId", "r3"},
        {"kind", "emoji"},
        {"query", "smil"}});
  settleCompletions();
  ASSERT_EQ(page_->count<Host::CompletionResults>(), 2u);
  EXPECT_EQ(page_->all<Host::CompletionResults>().back().requestId, "r3");
  EXPECT_FALSE(page_->all<Host::CompletionResults>().back().items.empty());
}

TEST_F(EditorCompletionTest, OffOrForAnotherNoteTheAnswerIsEmptyAtOnce) {
  insert("Projects #projects\n");
  const std::string id = insert("Draft\n");
  const std::string other = insert("Other\n");
  QtEditorBridgeController& editor = shown(id);
  editor.answerCompletions(request(other, "elsewhere", CompletionKind::tag, "pro"));
  auto results = page_->all<Host::CompletionResults>();
  ASSERT_EQ(results.size(), 1u);  // answered before any worker ran
  EXPECT_EQ(results[0], (Host::CompletionResults{"elsewhere", {}}));

  Settings(environment_->database()).setAutocomplete(false);
  // Waits in real time until the changed setting has come back from the library; until then the
  // controller would still offer completions.
  for (int i = 0; i < 200 && editor.editorSettings().autocomplete != false; ++i) {
    runUntilIdle();
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_EQ(editor.editorSettings().autocomplete, false);
  // Each request is answered inside the call. The rule that only the newest gets an answer applies
  // to work handed to the worker, so here both are answered.
  for (const char* requestId : {"off-1", "off-2"}) {
    editor.answerCompletions(request(id, requestId, CompletionKind::tag, "pro"));
    EXPECT_EQ(page_->all<Host::CompletionResults>().back(),
              (Host::CompletionResults{requestId, {}}));
  }
  settleCompletions();
  // One answer for the other note and two while completions are off. Settling first shows that no
  // worker adds a late one.
  EXPECT_EQ(page_->count<Host::CompletionResults>(), 3u);
}

TEST_F(EditorCompletionTest, AnUnreadableLibraryAnswersEmptyAndLogsTheKind) {
  const std::string id = insert("Draft\n");
  QtEditorBridgeController& editor = shown(id);
  // Makes the tag query fail in the database. The page must still get an answer for its request,
  // so the failure turns into an empty list and one logged error.
  test::exec(environment_->database(), "DROP TABLE tag");
  ScopedLogCapture log;
  editor.answerCompletions(request(id, "broken", CompletionKind::tag, "pro"));
  settleCompletions();
  ASSERT_EQ(page_->count<Host::CompletionResults>(), 1u);
  EXPECT_EQ(page_->all<Host::CompletionResults>().back(), (Host::CompletionResults{"broken", {}}));
  EXPECT_EQ(log.count(LogLevel::error, "completions (tag) failed: "), 1u);
}

}  // namespace
}  // namespace kivo
