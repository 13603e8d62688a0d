/*
 * Plays the page's side of the editor bridge: JSON messages go into a real controller, and the
 * tests look at the reply, at the messages a recording page was sent, at the journal file and at
 * the stored text. Two moments matter throughout, the page's ready message, before which no note
 * is loaded, and the answer to a load or an external change, which a test can hold back to keep a
 * delivery pending. Stored text is read after the clock has moved and the main queue has run. The
 * tests at the end check navigation, software drawing and zoom steps as plain functions.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/app_test_support.h"
#include "app/editorhost/recording_page.h"
#include "app/notes_password.h"
#include "editorhost/qt_editor_bridge_controller.h"
#include "foundation/log.h"
#include "store/settings.h"

namespace kivo {
namespace {
namespace fs = std::filesystem;
using Host = HostToEditorMessage;

using test::RecordingPage;

class BridgeControllerTest : public test::EnvironmentTest {
 protected:
  // Makes the environment but no editor yet. A test can therefore write settings and notes first,
  // and the first call of controller() or post() creates the editor.
  BridgeControllerTest() {
    make();
    fs::create_directories(temp_.path() / "NoPage");
  }
  ~BridgeControllerTest() override {
    // Released before the queue is drained, so work the editor left behind runs while the
    // environment is still there.
    controller_.reset();
    main_.runUntilIdle();
  }

  QtEditorBridgeController& controller() {
    if (!controller_) {
      auto page = std::make_unique<RecordingPage>();
      // The options take over ownership in a moment, so the plain pointer has to be taken before
      // the move.
      page_ = page.get();
      QtEditorBridgeController::Options options;
      options.page = std::move(page);
      // An empty page folder: the real page never loads, the recording page stands in.
      options.editorResources = temp_.path() / "NoPage";
      options.openExternally = [this](const QUrl& url) { opened_.push_back(url); };
      controller_ = QtEditorBridgeController::make(*environment_, std::move(options));
      // The web view exists only once the controller does, so the page gets it afterwards.
      page_->setWebView(controller_->webView());
    }
    return *controller_;
  }

  // Takes the raw body so that a test can also send text that isn't JSON. The pair holds the reply
  // and, if the message was refused, an error text.
  std::pair<nlohmann::json, std::optional<std::string>> post(const std::string& body) {
    return controller().handleScriptMessage(body);
  }
  std::pair<nlohmann::json, std::optional<std::string>> post(const nlohmann::json& message) {
    return post(message.dump());
  }
  // Version 5 is the host's own version, so by default no mismatch is logged.
  void ready(int version = 5) { post(nlohmann::json{{"type", "ready"}, {"version", version}}); }

  // A batch leads from one revision to the next, so the new revision is derived from the base and
  // can't be set wrong by accident.
  static nlohmann::json changes(const std::string& noteId, const std::string& txId,
                                std::int64_t base, const nlohmann::json& changeSet) {
    return {{"type", "changes"},    {"noteId", noteId},     {"txId", txId},
            {"baseRevision", base}, {"revision", base + 1}, {"changeSet", changeSet}};
  }
  // Inserts `text` (one line) after `length` UTF-16 units, in the protocol's form.
  static nlohmann::json appendSet(std::int64_t length, const std::string& text) {
    // With 6 and "x", "Alpha\n" becomes "Alpha\nx": keep 6 units, then delete none and insert one
    // line. To fit, the length has to be that of the whole note.
    return nlohmann::json::array({length, nlohmann::json::array({0, text})});
  }

  // Gives an empty string when the note has no journal file yet, which is what the tests for
  // refused messages rely on.
  std::string journalText(const std::string& noteId) {
    std::ifstream in(paths_.journalURL() / (noteId + ".jsonl"));
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::shared_ptr<QtEditorBridgeController> controller_;
  // Owned by the controller and null until controller() has run once.
  RecordingPage* page_ = nullptr;
  std::vector<QUrl> opened_;
};

TEST_F(BridgeControllerTest, ANewEditorShowsNothingUntilThePageIsReady) {
  // Saved before the editor is made, so the ready message finds a setting that differs from what a
  // fresh page assumes.
  Settings(environment_->database()).setHideMarkdown(false);
  QtEditorBridgeController& editor = controller();
  EXPECT_FALSE(editor.status().isEditable());
  EXPECT_FALSE(editor.status().showsNote());
  EXPECT_FALSE(editor.status().selection());
  EXPECT_FALSE(editor.status().formatState());
  EXPECT_FALSE(editor.status().lockedNoteId());
  EXPECT_FALSE(editor.status().recoveryError());
  EXPECT_FALSE(editor.isEditorReady());
  ASSERT_NE(editor.webView(), nullptr);

  const std::string id = insert("Alpha\n");
  editor.showNote(id);
  EXPECT_TRUE(page_->all<Host::LoadNote>().empty());  // the page is not ready yet
  // The session is opened as soon as the note is shown, although its text can't be delivered yet.
  EXPECT_EQ(environment_->existingSession(id), editor.session());

  ScopedLogCapture log;
  // An older version is logged but accepted: the editor becomes ready and loads the note as usual.
  ready(4);
  EXPECT_TRUE(editor.isEditorReady());
  bool versionLogged = false;
  for (const auto& entry : log.entries())
    versionLogged |= entry.message == "editor bridge version 4 != host 5";
  EXPECT_TRUE(versionLogged);
  const auto loads = page_->all<Host::LoadNote>();
  // Exactly one load, the one that had to wait for the page.
  ASSERT_EQ(loads.size(), 1u);
  EXPECT_EQ(loads[0].noteId, id);
  EXPECT_EQ(loads[0].text, "Alpha\n");
  EXPECT_FALSE(loads[0].readOnly);
  EXPECT_FALSE(loads[0].scrollTop);
  EXPECT_TRUE(editor.status().isEditable());
  EXPECT_TRUE(editor.status().showsNote());
  // Only the settings a fresh page lacks travel at ready; the page is then known to hold them.
  const auto settings = page_->all<Host::SetSettings>();
  ASSERT_EQ(settings.size(), 1u);
  EditorSettings expected;
  expected.hideMarkdown = false;
  EXPECT_EQ(settings[0].settings, expected);
  EXPECT_EQ(editor.pageSettings().hideMarkdown, false);
  // This setting wasn't part of the message, yet the host knows its value on the page.
  EXPECT_EQ(editor.pageSettings().showHeadingLevels, true);
}

TEST_F(BridgeControllerTest, AChangeIsAcknowledgedOnlyOnceItIsJournaled) {
  const std::string id = insert("Alpha\n");
  QtEditorBridgeController& editor = controller();
  editor.showNote(id);
  ready();
  const std::int64_t revision = editor.session()->revision();

  std::vector<std::string> order;
  // Runs when the reply is decided but not yet returned. If the transaction is in the journal file
  // at that moment, an acknowledgement can't be given for text that would be lost in a crash.
  editor.beforeReply = [&](const EditorToHostMessage&, const nlohmann::json& reply) {
    if (journalText(id).find("tx-1") != std::string::npos) order.push_back("journaled");
    order.push_back(reply.at("status").get<std::string>());
  };
  auto [reply, error] = post(changes(id, "tx-1", revision, appendSet(6, "x")));
  EXPECT_FALSE(error);
  EXPECT_EQ(reply, (nlohmann::json{{"status", "acked"}, {"revision", revision + 1}}));
  // The exact list also shows that the hook ran once for the one batch.
  EXPECT_EQ(order, (std::vector<std::string>{"journaled", "acked"}));
  EXPECT_TRUE(editor.changedSinceChecksum());

  // The page repeats a batch when it missed the reply. The transaction id is recognised, the
  // revision stays at one above the base, and the stored text below ends in a single "x".
  auto [again, againError] = post(changes(id, "tx-1", revision, appendSet(6, "x")));
  EXPECT_EQ(again, (nlohmann::json{{"status", "duplicate"}, {"revision", revision + 1}}));

  // The store is written later than the journal. A second on the clock and a drained queue bring
  // the text there.
  clock_.advance(std::chrono::seconds(1));
  main_.runUntilIdle();
  EXPECT_EQ(storedText(id), "Alpha\nx");
}

TEST_F(BridgeControllerTest, RefusedBatchesAnswerNeedsFullTextAndWriteNothing) {
  const std::string shown = insert("Shown\n");
  // Never shown, so no session exists for it and the refusal has to name revision 0.
  const std::string other = insert("Other\n");
  QtEditorBridgeController& editor = controller();
  editor.showNote(shown);
  ready();
  // Stays the same through all the refusals below, which is checked at the end.
  const std::int64_t revision = editor.session()->revision();

  // No session anywhere.
  EXPECT_EQ(post(changes(other, "a", 0, appendSet(6, "x"))).first,
            (nlohmann::json{{"status", "needsFullText"}, {"currentRevision", 0}}));

  // Edits frozen while a restore runs.
  inside().editsFrozen() = true;
  // This batch fits the text and the revision, so nothing but the freeze can be the reason for the
  // refusal. The reply still names the current revision.
  EXPECT_EQ(post(changes(shown, "b", revision, appendSet(6, "x"))).first,
            (nlohmann::json{{"status", "needsFullText"}, {"currentRevision", revision}}));
  EXPECT_TRUE(editor.refusedWhileFrozen());
  inside().editsFrozen() = false;

  // A load still on its way: refused, no second load asked for.
  page_->answersAtOnce = false;
  // Since answers are now held back, this load stays open until it is answered by hand. The page
  // is about to get the full text anyway, so another load would be of no use.
  editor.reloadNote("test");
  const std::size_t loads = page_->all<Host::LoadNote>().size();
  EXPECT_EQ(post(changes(shown, "c", revision, appendSet(6, "x"))).first.at("status"),
            "needsFullText");
  EXPECT_EQ(page_->all<Host::LoadNote>().size(), loads);
  // The last message sent is the load from above. Answering it ends the wait, so the next refusal
  // has a cause of its own.
  page_->answer(page_->sent.size() - 1);

  // An external change still on its way: refused, and the note is loaded again.
  editor.deliverExternalChange(shown, revision, ChangeSet{});
  EXPECT_EQ(post(changes(shown, "d", revision, appendSet(6, "x"))).first.at("status"),
            "needsFullText");
  // Unlike a load, a pending external change doesn't bring the full text, so the refusal has to
  // ask for one.
  EXPECT_EQ(page_->all<Host::LoadNote>().size(), loads + 1);
  page_->answersAtOnce = true;
  // Answers whatever was sent so far, and the size is read again in each round so that messages
  // sent meanwhile are included.
  for (std::size_t i = 0; i < page_->sent.size(); ++i) page_->answer(i);

  EXPECT_EQ(editor.session()->revision(), revision);
  // Searched with its quotes, because a bare d could turn up anywhere in the journal.
  EXPECT_EQ(journalText(shown).find("\"d\""), std::string::npos);
}

TEST_F(BridgeControllerTest, NotesThatMayNotChangeLoadReadOnly) {
  const std::string plain = insert("Plain\n");
  const std::string trashed = insert("Trashed\n");
  const std::string archived = insert("Archived\n");
  const std::string readOnly = insert("Read only\n");
  environment_->store().trash({trashed}, clock_.now());
  environment_->store().archive({archived}, clock_.now());
  environment_->store().setReadOnly(readOnly, true);
  QtEditorBridgeController& editor = controller();
  ready();

  struct Case {
    std::string id;
    bool readOnly;
  };
  // The editable note comes last, which also shows that the read-only state of the notes before it
  // doesn't stick to the editor.
  for (const Case& c :
       {Case{trashed, true}, Case{archived, true}, Case{readOnly, true}, Case{plain, false}}) {
    SCOPED_TRACE(c.id);
    editor.showNote(c.id);
    const auto load = page_->all<Host::LoadNote>().back();
    EXPECT_EQ(load.noteId, c.id);
    EXPECT_EQ(load.readOnly, c.readOnly);
    EXPECT_EQ(editor.status().isEditable(), !c.readOnly);
    EXPECT_EQ(editor.readOnlyLoaded().count(c.id), c.readOnly ? 1u : 0u);
    if (!c.readOnly) continue;
    const std::int64_t revision = editor.session()->revision();
    const std::string before = storedText(c.id);
    const std::size_t loads = page_->all<Host::LoadNote>().size();
    // The id is part of the transaction id, so the refusal can't be mistaken for a duplicate from
    // an earlier case.
    EXPECT_EQ(post(changes(c.id, "ro-" + c.id, revision, appendSet(1, "x"))).first.at("status"),
              "needsFullText");
    EXPECT_EQ(page_->all<Host::LoadNote>().size(), loads + 1);  // reloaded
    // Gives a delayed save the time to happen. Without this step an unchanged store would prove
    // nothing.
    clock_.advance(std::chrono::seconds(1));
    main_.runUntilIdle();
    EXPECT_EQ(storedText(c.id), before);
  }
}

// Batches that fit the note's text, as a page sends them: for a note loaded read-only they never
// reach its session; the note shown here is loaded again, another editor's note is left alone.
TEST_F(BridgeControllerTest, BatchesForANoteLoadedReadOnlyNeverReachItsSession) {
  const std::string trashed = insert("Trashed\n");
  const std::string readOnly = insert("Read only\n");
  const std::string plain = insert("Plain\n");
  environment_->store().trash({trashed}, clock_.now());
  environment_->store().setReadOnly(readOnly, true);
  QtEditorBridgeController& editor = controller();
  ready();
  // Covers the whole text, so the change set would apply and only the read-only state stands in
  // its way. The byte size equals the number of UTF-16 units because the notes are ASCII.
  const auto fitting = [](const NoteSession& session) {
    return appendSet(static_cast<std::int64_t>(session.text().size()), "x");
  };
  for (const std::string& id : {trashed, readOnly}) {
    SCOPED_TRACE(id);
    editor.showNote(id);
    ASSERT_EQ(editor.readOnlyLoaded().count(id), 1u);
    // Held on its own so that the same session can be examined after the refusal and the reload.
    const std::shared_ptr<NoteSession> session = editor.session();
    const std::int64_t revision = session->revision();
    const std::string text = session->text();
    const std::size_t loads = page_->count<Host::LoadNote>();
    const std::string txId = "ro-" + id;
    EXPECT_EQ(post(changes(id, txId, revision, fitting(*session))).first,
              (nlohmann::json{{"status", "needsFullText"}, {"currentRevision", revision}}));
    ASSERT_EQ(page_->count<Host::LoadNote>(), loads + 1);
    EXPECT_TRUE(page_->all<Host::LoadNote>().back().readOnly);
    EXPECT_EQ(session->revision(), revision);
    EXPECT_EQ(session->text(), text);
    EXPECT_EQ(journalText(id).find(txId), std::string::npos);
  }

  editor.showNote(plain);
  // The session of the trashed note is still there although the editor has moved on to another
  // note.
  const std::shared_ptr<NoteSession> elsewhere = environment_->existingSession(trashed);
  ASSERT_NE(elsewhere, nullptr);
  const std::int64_t revision = elsewhere->revision();
  const std::size_t loads = page_->count<Host::LoadNote>();
  EXPECT_EQ(post(changes(trashed, "ro-elsewhere", revision, fitting(*elsewhere))).first,
            (nlohmann::json{{"status", "needsFullText"}, {"currentRevision", revision}}));
  // A load would replace the note that is being shown, so this refusal leaves the page alone.
  EXPECT_EQ(page_->count<Host::LoadNote>(), loads);
  EXPECT_EQ(elsewhere->text(), "Trashed\n");

  clock_.advance(std::chrono::seconds(1));
  main_.runUntilIdle();
  EXPECT_EQ(storedText(trashed), "Trashed\n");
  EXPECT_EQ(storedText(readOnly), "Read only\n");
}

TEST_F(BridgeControllerTest, BadBodiesAreRefusedAndChangeNothing) {
  const std::string id = insert("Alpha\n");
  QtEditorBridgeController& editor = controller();
  editor.showNote(id);
  ready();
  const std::int64_t revision = editor.session()->revision();
  const std::size_t sent = page_->sent.size();
  // The bodies fail at different depths: text that isn't JSON, JSON that isn't an object, a known
  // type without its fields, an unknown type, no type, and last a complete message whose change
  // set isn't an array. All of them get the same error and a null reply, not a request for the
  // full text.
  for (const std::string& body :
       {std::string("hello"), std::string("\"hello\""), std::string("[1,2]"),
        std::string(R"({"type":"changes"})"), std::string(R"({"type":"teleport"})"),
        std::string(R"({"version":5})"), changes(id, "t", revision, "not a change set").dump()}) {
    SCOPED_TRACE(body);
    auto [reply, error] = post(body);
    EXPECT_TRUE(reply.is_null());
    EXPECT_EQ(error, "invalid bridge message");
  }
  EXPECT_EQ(editor.session()->revision(), revision);
  EXPECT_EQ(page_->sent.size(), sent);
  EXPECT_EQ(journalText(id), "");
}

TEST_F(BridgeControllerTest, PageErrorsReloadUnlessTheReloadWasBlocked) {
  const std::string id = insert("Alpha\n");
  QtEditorBridgeController& editor = controller();
  editor.showNote(id);
  ready();
  // Counted after the first load, so only reloads show up in the differences below.
  const std::size_t loads = page_->all<Host::LoadNote>().size();
  // The beginning "Reload blocked:" means that the page holds text it couldn't hand over. A reload
  // would overwrite it, so the error is shown and the page is left as it is.
  post(nlohmann::json{{"type", "error"}, {"message", "Reload blocked: no answer"}});
  EXPECT_EQ(editor.status().recoveryError(),
            "Editing paused because unsaved text could not be preserved. Keep this note open and "
            "retry after resolving the storage or unlock problem.");
  EXPECT_EQ(page_->all<Host::LoadNote>().size(), loads);
  const auto token = editor.browserDiscardToken();
  ASSERT_TRUE(token);
  EXPECT_EQ(token->noteID, id);
  // Asking again gives the same token as long as the page keeps its document.
  EXPECT_EQ(editor.browserDiscardToken(), token);

  post(nlohmann::json{{"type", "error"}, {"message", "TypeError: x is undefined"}});
  // The page got its document again: the earlier token no longer names its text.
  EXPECT_NE(editor.browserDiscardToken(), token);
  EXPECT_EQ(page_->all<Host::LoadNote>().size(), loads + 1);
  EXPECT_EQ(editor.reloadsWithoutAck(), 1);
  // Reloads stop after five without an acknowledgement.
  for (int i = 0; i < 8; ++i) post(nlohmann::json{{"type", "error"}, {"message", "again"}});
  EXPECT_EQ(page_->all<Host::LoadNote>().size(), loads + 5);
}

TEST_F(BridgeControllerTest, SelectionsAreRememberedPerNote) {
  const std::string a = insert("Note A\n");
  const std::string b = insert("Note B\n");
  QtEditorBridgeController& editor = controller();
  ready();
  editor.showNote(a);
  post(nlohmann::json{{"type", "selectionChanged"}, {"noteId", a}, {"anchor", 2}, {"head", 4}});
  EXPECT_EQ(editor.status().selection(), (SelectionRange{2, 4}));
  editor.showNote(b);
  // Nothing was selected in this note yet, and the selection of the first one must not show
  // through.
  EXPECT_FALSE(editor.status().selection());
  editor.showNote(a);
  EXPECT_EQ(editor.status().selection(), (SelectionRange{2, 4}));
  EXPECT_EQ(page_->all<Host::LoadNote>().back().selection, (SelectionRange{2, 4}));

  // Showing the shown note only stores the caret.
  const std::size_t sent = page_->sent.size();
  editor.showNote(a, 1);
  EXPECT_EQ(page_->sent.size(), sent);
  EXPECT_EQ(editor.lastSelection().at(a), (SelectionRange{1, 1}));

  // The page is sent an empty read-only note without an id, so the text of the closed note doesn't
  // stay in it.
  editor.closeNote();
  EXPECT_FALSE(editor.session());
  EXPECT_FALSE(editor.status().showsNote());
  const auto placeholder = page_->all<Host::LoadNote>().back();
  EXPECT_EQ(placeholder.noteId, "");
  EXPECT_EQ(placeholder.text, "");
  EXPECT_TRUE(placeholder.readOnly);
}

TEST_F(BridgeControllerTest, AnswersFromBeforeTheLastReadyDoNotCount) {
  const std::string id = insert("Alpha\n");
  QtEditorBridgeController& editor = controller();
  editor.showNote(id);
  // Set before the ready message, so the load it causes is left unanswered.
  page_->answersAtOnce = false;
  ready();
  // The load is the last message sent, and its position is kept so that it can be answered late.
  const std::size_t first = page_->sent.size() - 1;
  EXPECT_TRUE(editor.hasPendingDeliveries(id));
  ready();  // the page loaded again: counting starts over
  EXPECT_TRUE(editor.hasPendingDeliveries(id));
  // This answer belongs to the page before its reload. If it counted, the host would take the
  // newer load as arrived while it is still under way.
  page_->answer(first);
  EXPECT_TRUE(editor.hasPendingDeliveries(id));
  page_->answer(page_->sent.size() - 1);
  EXPECT_FALSE(editor.hasPendingDeliveries(id));
}

TEST_F(BridgeControllerTest, ACrashedPageEndsEveryWaitAndLoadsAgain) {
  const std::string id = insert("Alpha\n");
  QtEditorBridgeController& editor = controller();
  editor.showNote(id);
  page_->answersAtOnce = false;
  ready();
  // Has to grow with the crash, because the document it stood for is gone.
  const auto generation = editor.discardDocumentGeneration();
  ScopedLogCapture log;
  // The open load will never be answered by a dead page, so the wait is dropped here. Otherwise
  // the note would stay pending for good.
  editor.webContentProcessDidTerminate();
  EXPECT_FALSE(editor.isEditorReady());
  EXPECT_FALSE(editor.status().showsNote());
  EXPECT_FALSE(editor.status().isEditable());
  EXPECT_FALSE(editor.hasPendingDeliveries(id));
  EXPECT_GT(editor.discardDocumentGeneration(), generation);
  bool logged = false;
  for (const auto& entry : log.entries())
    logged |= entry.message == "editor web content process terminated; reloading";
  EXPECT_TRUE(logged);
  EXPECT_EQ(editor.session()->noteId(), id);  // the session stays for the next ready
  ready();
  EXPECT_EQ(page_->all<Host::LoadNote>().back().text, "Alpha\n");
}

// A library with a notes password, unlocked until the test locks the notes.
class LockedNoteEditorTest : public BridgeControllerTest {
 protected:
  LockedNoteEditorTest() {
    // The password is written straight to the database, so the environment has to let go of it
    // first. The inner block closes that second connection before the environment is made again.
    environment_.reset();
    {
      AppDatabase db = openDatabase();
      test::storeNotesPassword(db);
    }
    make(false);
    unlock();
  }
  void unlock() {
    // The outer optional tells whether the callback ran at all, apart from the error it was given.
    // The callback may come through the main queue, hence the drain before the check.
    std::optional<std::exception_ptr> unlocked;
    environment_->vault().unlock("pw", [&](std::exception_ptr error) { unlocked = error; });
    runUntilIdle();
    ASSERT_TRUE(unlocked.has_value());
  }
};

TEST_F(LockedNoteEditorTest, ALockedNoteWaitsForTheUnlockWithoutASession) {
  const std::string plain = insert("Plain\n");
  const std::string secret = insert("Secret words\n");
  environment_->vault().access()->lockNote(secret);
  // Locking the note needs an open vault, so the vault is closed only afterwards.
  environment_->vault().relock();
  runUntilIdle();
  QtEditorBridgeController& editor = controller();
  ready();
  // Gives the editor a session first, so the test can see it dropped when the locked note is
  // chosen.
  editor.showNote(plain);
  ASSERT_TRUE(editor.session());

  editor.showNote(secret);
  EXPECT_EQ(editor.status().lockedNoteId(), secret);
  EXPECT_FALSE(editor.session());
  EXPECT_FALSE(environment_->existingSession(secret));
  EXPECT_FALSE(editor.status().showsNote());
  // Looks through each load since the start, as the text must not have reached the page at any
  // time.
  for (const auto& load : page_->all<Host::LoadNote>())
    EXPECT_EQ(load.text.find("Secret"), std::string::npos);

  unlock();
  // Called after the unlock has finished. It opens the note that was waiting, with a session and a
  // load like any other.
  editor.openLockedNoteAfterUnlock();
  EXPECT_FALSE(editor.status().lockedNoteId());
  ASSERT_TRUE(editor.session());
  EXPECT_EQ(editor.session()->noteId(), secret);
  EXPECT_EQ(page_->all<Host::LoadNote>().back().text, "Secret words\n");
  EXPECT_TRUE(editor.status().isEditable());
}

TEST(BridgeChannel, AnEditorThatIsGoneAnswersEveryPost) {
  BridgeChannelObject bridge;
  // An empty target stands for a controller that no longer exists. The post is still answered,
  // with a null reply and an error, so the page isn't left waiting.
  bridge.target = [] { return std::optional<BridgeChannelObject::Handler>(); };
  const QJsonObject answer = bridge.post(QStringLiteral(R"({"type":"ready","version":5})"));
  EXPECT_TRUE(answer.value("reply").isNull());
  EXPECT_EQ(answer.value("error").toString(), QStringLiteral("editor host is gone"));
}

TEST(NavigationPolicy, OnlyThePageStaysAndClickedWebLinksLeave) {
  struct Case {
    const char* url;
    bool linkClicked;
    bool mainFrame;
    NavigationDecision decision;
    bool opened;
  };
  // Only addresses with the editor host stay, whatever their path, and QUrl lowers the case of
  // scheme and host before they are compared. Web addresses leave for the browser just when a link
  // was clicked in the main frame. A redirect, a link in a subframe, a file, a mail address or an
  // empty address is cancelled and opened nowhere.
  const Case cases[] = {
      {"morvelin-asset://editor/index.html", false, true, NavigationDecision::allow, false},
      {"MORVELIN-ASSET://EDITOR/other.html", true, true, NavigationDecision::allow, false},
      {"morvelin-asset://attachment/n/a.png", true, true, NavigationDecision::cancel, false},
      {"https://example.org/", true, true, NavigationDecision::cancel, true},
      {"http://example.org/", true, true, NavigationDecision::cancel, true},
      {"https://example.org/", false, true, NavigationDecision::cancel, false},
      {"https://example.org/", true, false, NavigationDecision::cancel, false},
      {"file:///etc/passwd", true, true, NavigationDecision::cancel, false},
      {"mailto:someone@example.org", true, true, NavigationDecision::cancel, false},
      {"about:blank", true, true, NavigationDecision::cancel, false},
      {"", true, true, NavigationDecision::cancel, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    std::vector<QUrl> opened;
    EXPECT_EQ(decideNavigation(QUrl(c.url), c.linkClicked, c.mainFrame,
                               [&](const QUrl& url) { opened.push_back(url); }),
              c.decision);
    EXPECT_EQ(opened.size(), c.opened ? 1u : 0u);
  }
}

TEST(SoftwareDrawing, OnlyAMachineWithoutAGPUOrAskingForSoftwareGetsIt) {
  struct Case {
    const char* name;
    std::vector<const char*> devices;  // files under /dev; a name ending in / is a folder
    // Null stands for a variable that isn't set. Of the values tried, "1" asks for software, while
    // "0" and an empty string don't.
    const char* alwaysSoftware;
    bool software;
  };
  const Case cases[] = {
      {"no GPU device", {"null", "tty0"}, nullptr, true},
      {"an empty DRM folder", {"dri/"}, nullptr, true},
      {"a DRM render node", {"dri/renderD128"}, nullptr, false},
      {"a DRM card alone", {"dri/card0"}, nullptr, false},
      {"NVIDIA's driver", {"nvidia0", "nvidiactl"}, nullptr, false},
      {"NVIDIA's control node alone", {"nvidiactl"}, nullptr, false},
      {"a GPU, software asked for", {"dri/renderD128"}, "1", true},
      {"a GPU, software not asked for", {"dri/renderD128"}, "0", false},
      {"a GPU, the variable empty", {"dri/renderD128"}, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case, so device files from one case can't count in the next.
    test::TempDir dev;
    for (const std::string name : c.devices) {
      if (name.ends_with('/')) {
        fs::create_directories(dev.path() / name);
      } else {
        // Opening a stream doesn't create folders, so the parent, such as dri, has to be there
        // first. The stream is never written to, as the mere presence of the file is enough.
        fs::create_directories((dev.path() / name).parent_path());
        std::ofstream(dev.path() / name);
      }
    }
    EXPECT_EQ(openGLIsSoftwareOnly(dev.path(), c.alwaysSoftware), c.software);
  }
}

// A value between two steps goes to the nearer one, so 1.3 becomes 1.25. Beyond the ends the
// outermost steps hold, 0.8 and 2.0. NaN is no nearer to one step than to another and falls back
// to 1.0.
TEST(EditorZoom, SnapsToTheNearestStep) {
  EXPECT_EQ(snapEditorZoom(1.0), 1.0);
  EXPECT_EQ(snapEditorZoom(1.3), 1.25);
  EXPECT_EQ(snapEditorZoom(5.0), 2.0);
  EXPECT_EQ(snapEditorZoom(0.1), 0.8);
  EXPECT_EQ(snapEditorZoom(std::nan("")), 1.0);
}

}  // namespace
}  // namespace kivo
