// Attachments into the editor and out of it, against a recording page: drops, pastes and cuts
// stored one batch after another, the attachment menu and its actions, with openers that only
// record what they were asked.
#include "editorhost/attachment_controller.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QMenu>
#include <QMessageBox>
#include <chrono>
#include <filesystem>
#include <fstream>

#include "app/app_test_support.h"
#include "app/editorhost/recording_page.h"
#include "app/notes_password.h"
#include "attachments/attachment_markdown.h"
#include "crypto/crypto_envelope.h"
#include "editorhost/qt_editor_bridge_controller.h"
#include "foundation/base64.h"
#include "foundation/log.h"
#include "privacy/locked_note_access.h"
#include "store/attachment_sweep.h"
#include "vault/note_vault.h"

namespace kivo {
namespace {
namespace fs = std::filesystem;
using Host = HostToEditorMessage;
using Kind = AttachmentController::Action::Kind;
using test::RecordingPage;
using namespace std::chrono_literals;

std::string read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::string argument(const Host::ApplyCommand& command, const std::string& key) {
  if (!command.args) return "<no arguments>";
  const auto it = command.args->find(key);
  if (it == command.args->end()) return "<missing>";
  if (const auto* text = std::get_if<std::string>(&it->second.value)) return *text;
  if (const auto* number = std::get_if<std::int64_t>(&it->second.value))
    return std::to_string(*number);
  return "<bool>";
}

bool logged(const ScopedLogCapture& log, const std::string& message) {
  for (const auto& entry : log.entries())
    if (entry.message == message) return true;
  return false;
}

// A library with a notes password, unlocked, and one editor over a recording page.
class AttachmentControllerTest : public test::EnvironmentTest {
 protected:
  AttachmentControllerTest() {
    test::storeNotesPassword(openDatabase());
    AppEnvironment::Inputs in = inputs(false);
    in.authenticator = std::make_shared<test::YesAuthenticator>();
    environment_ = std::make_unique<AppEnvironment>(in);
    std::optional<std::exception_ptr> unlocked;
    environment_->vault().unlock("pw", [&](std::exception_ptr error) { unlocked = error; });
    runUntilIdle();
    fs::create_directories(temp_.path() / "NoPage");

    controller_ = test::editorOnRecordingPage(*environment_, temp_.path() / "NoPage", page_);

    AttachmentController& a = attachments();
    a.open = [this](const fs::path& file) {
      opened_.push_back("open " + file.filename().string());
    };
    a.openWith = [this](const fs::path& file, const std::string& app) {
      opened_.push_back("openWith " + app + " " + file.filename().string());
    };
    a.preview = [this](const fs::path& file) {
      opened_.push_back("preview " + file.filename().string());
    };
    a.reveal = [this](const fs::path& file) {
      opened_.push_back("reveal " + file.filename().string());
    };
    a.refuseOpening = [this](const std::string& name) { opened_.push_back("refused " + name); };
    a.tooLarge = [this](const std::vector<std::string>& names) { tooLarge_.push_back(names); };
    a.settleHeldFiles = [this](std::function<void()> settle) { settles_.push_back(settle); };
    a.stored = [this](const std::string& id, const std::vector<std::string>& names) {
      storedCalls_.emplace_back(id, names);
    };
    a.applicationsFor = [this](const fs::path&) { return applications_; };
  }
  ~AttachmentControllerTest() override {
    controller_.reset();
    runUntilIdle();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }

  AttachmentController& attachments() { return controller_->attachments(); }
  void post(const nlohmann::json& message) { controller_->handleScriptMessage(message.dump()); }
  QtEditorBridgeController& show(const std::string& id) {
    controller_->showNote(id);
    post({{"type", "ready"}, {"version", 5}});
    return *controller_;
  }
  void settle() {
    for (int i = 0; i < 50; ++i) {
      attachments().waitForBatches();
      runUntilIdle();
    }
  }
  std::vector<Host::ApplyCommand> commands(EditorCommandName name) const {
    std::vector<Host::ApplyCommand> found;
    for (const auto& command : page_->all<Host::ApplyCommand>())
      if (command.name == name) found.push_back(command);
    return found;
  }
  // Two days older than the library's clock.
  void age(const fs::path& file) {
    fs::last_write_time(file, std::chrono::file_clock::from_sys(clock_.now() - 48h));
  }
  fs::path folder(const std::string& id) const { return paths_.attachmentsURL() / id; }
  fs::path attach(const std::string& id, const std::string& name, const std::string& bytes) {
    const std::string stored = attachments().store().addData(bytes, name, id);
    return folder(id) / stored;
  }
  nlohmann::json drop(const std::string& id, const std::string& insertId,
                      const std::vector<std::pair<std::string, std::string>>& files) {
    nlohmann::json items = nlohmann::json::array();
    for (const auto& [name, base64] : files)
      items.push_back({{"filename", name}, {"dataBase64", base64}});
    return {
        {"type", "insertAttachments"}, {"noteId", id}, {"insertId", insertId}, {"items", items}};
  }
  std::string lockedNote(const std::string& text) {
    const std::string id = insert(text);
    environment_->vault().access()->lockNote(id);
    return id;
  }
  AttachmentController::Target target(const std::string& id, const std::string& name,
                                      const std::string& source) const {
    return {id, name, 10, 10 + static_cast<std::int64_t>(source.size()), source};
  }
  static std::vector<std::string> titles(
      const std::vector<AttachmentController::MenuEntry>& items) {
    std::vector<std::string> out;
    for (const auto& [title, action] : items) out.push_back(title);
    return out;
  }

  std::shared_ptr<QtEditorBridgeController> controller_;
  RecordingPage* page_ = nullptr;
  std::vector<std::string> opened_;
  std::vector<std::vector<std::string>> tooLarge_;
  std::vector<std::function<void()>> settles_;
  std::vector<std::pair<std::string, std::vector<std::string>>> storedCalls_;
  std::vector<AttachmentController::Application> applications_;
};

// ---- drops

TEST_F(AttachmentControllerTest, DroppedFilesAreStoredInTheNotesFolderAndLinkedInDropOrder) {
  const std::string id = insert("Trip\n");
  show(id);
  post(drop(id, "drop-1",
            {{"b.pdf", base64Encode("%PDF-1.4 b")},
             {"broken.png", "aGVs\nbG8="},
             {"a.png", base64Encode("png a")}}));
  post(drop(id, "drop-2", {{"c.txt", base64Encode("c")}}));
  post(drop(id, "drop-3", {{"bad.png", "!!!!"}}));
  settle();

  EXPECT_EQ(read(folder(id) / "b.pdf"), "%PDF-1.4 b");
  EXPECT_EQ(read(folder(id) / "a.png"), "png a");
  EXPECT_FALSE(fs::exists(folder(id) / "broken.png"));
  const auto inserted = commands(EditorCommandName::insertText);
  ASSERT_EQ(inserted.size(), 3u);
  EXPECT_EQ(argument(inserted[0], "insertId"), "drop-1");
  EXPECT_EQ(argument(inserted[0], "text"),
            AttachmentMarkdown::link("b.pdf") + "\n" + AttachmentMarkdown::link("a.png"));
  EXPECT_EQ(argument(inserted[1], "insertId"), "drop-2");
  // Nothing stored still answers the drop, so that the page releases its place.
  EXPECT_EQ(argument(inserted[2], "insertId"), "drop-3");
  EXPECT_EQ(argument(inserted[2], "text"), "");
  ASSERT_EQ(storedCalls_.size(), 2u);
  EXPECT_EQ(storedCalls_[0].second, (std::vector<std::string>{"b.pdf", "a.png"}));
}

TEST_F(AttachmentControllerTest, ChosenFilesAreLinkedAtTheSelectionAndNothingIsSentWhenAllFail) {
  const std::string id = insert("Chosen\n");
  show(id);
  const fs::path outside = temp_.path() / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "big.bin") << std::string(70 * 1024, 'b');
  std::vector<std::vector<fs::path>> choices{{outside / "missing.pdf", outside / "big.bin"},
                                             {outside / "missing.pdf"}};
  attachments().chooseFiles = [&]() -> std::optional<std::vector<fs::path>> {
    auto next = choices.front();
    choices.erase(choices.begin());
    return next;
  };
  attachments().insertFile();
  settle();
  attachments().insertFile();
  settle();
  EXPECT_EQ(read(folder(id) / "big.bin").size(), 70u * 1024);
  const auto inserted = commands(EditorCommandName::insertText);
  ASSERT_EQ(inserted.size(), 1u);
  EXPECT_EQ(argument(inserted[0], "text"), AttachmentMarkdown::link("big.bin"));
  EXPECT_EQ(argument(inserted[0], "insertId"), "<missing>");
}

TEST_F(AttachmentControllerTest, ABatchFinishedAfterTheNoteWentAwayKeepsItsFilesAndInsertsNothing) {
  const std::string id = insert("One\n");
  const std::string other = insert("Two\n");
  show(id);
  post(drop(id, "drop-1", {{"kept.png", base64Encode("png")}}));
  attachments().waitForBatches();
  show(other);
  settle();
  EXPECT_TRUE(fs::exists(folder(id) / "kept.png"));
  EXPECT_TRUE(commands(EditorCommandName::insertText).empty());
  EXPECT_TRUE(storedCalls_.empty());
}

TEST_F(AttachmentControllerTest, LockedNotesTakeDropsEncryptedOnlyWhileTheNotesAreUnlocked) {
  const std::string id = lockedNote("Secret\n");
  show(id);
  post(drop(id, "drop-1", {{"scan.png", base64Encode("secret png")}}));
  settle();
  const auto inserted = commands(EditorCommandName::insertText);
  ASSERT_EQ(inserted.size(), 1u);
  EXPECT_EQ(argument(inserted[0], "text"), AttachmentMarkdown::link("scan.png"));
  // Only ciphertext reaches the disk.
  for (const auto& entry : fs::directory_iterator(folder(id))) {
    EXPECT_EQ(entry.path().extension(), ".mch");
    EXPECT_EQ(read(entry.path()).find("secret png"), std::string::npos);
  }

  bool locked = false;
  environment_->vault().lockNow([&] { locked = true; });
  runUntilIdle();
  ASSERT_TRUE(locked);
  const auto before = std::distance(fs::directory_iterator(folder(id)), {});
  ScopedLogCapture log;
  attachments().insertAttachments({{"late.png", base64Encode("late")}}, "drop-2", id);
  settle();
  EXPECT_TRUE(
      logged(log, "insertAttachments for note " + id + " ignored: not the editable note shown"));
  EXPECT_EQ(std::distance(fs::directory_iterator(folder(id)), {}), before);
  EXPECT_EQ(commands(EditorCommandName::insertText).size(), 1u);
}

TEST_F(AttachmentControllerTest, RefusedDropsAreNamedInTheAlert) {
  const std::string id = insert("Big\n");
  show(id);
  post({{"type", "attachmentsRefused"},
        {"noteId", id},
        {"filenames", nlohmann::json::array({"x.mov"})},
        {"reason", "tooLarge"}});
  ASSERT_EQ(tooLarge_.size(), 1u);
  EXPECT_EQ(tooLarge_[0], (std::vector<std::string>{"x.mov"}));

  const struct {
    std::vector<std::string> names;
    std::string message;
  } cases[] = {
      {{"x.mov"}, "“x.mov” is too large to drop or paste"},
      {{"a.mov", "b.mov"}, "These files are too large to drop or paste together"},
      {{}, "These files are too large to drop or paste together"},
  };
  for (const auto& c : cases) {
    const auto [message, informative] = AttachmentController::tooLargeTexts(c.names);
    EXPECT_EQ(message, c.message);
    EXPECT_EQ(informative,
              "Dropped and pasted files can be up to 50 MB each and 100 MB together. Use Format ▸ "
              "File… (Ctrl+Shift+V) for larger files.");
  }
}

TEST_F(AttachmentControllerTest, TheDesktopAlertsNameTheFiles) {
  AttachmentController desktop(AttachmentStore(paths_, environment_->database()));
  const auto shownBox = [] {
    for (QWidget* widget : QApplication::topLevelWidgets())
      if (auto* box = qobject_cast<QMessageBox*>(widget); box && box->isVisible()) return box;
    return static_cast<QMessageBox*>(nullptr);
  };
  desktop.tooLarge({"x.mov"});
  QMessageBox* box = shownBox();
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->text().toStdString(), "“x.mov” is too large to drop or paste");
  box->close();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  desktop.refuseOpening("run.desktop");
  box = shownBox();
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->text().toStdString(), "“run.desktop” can’t be opened from Kivo Notes");
  EXPECT_EQ(box->standardButtons(), QMessageBox::Ok);
  box->close();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// ---- pastes and cuts

TEST_F(AttachmentControllerTest, PastedLinksToOneFileCopyItOnceAndPointAtTheCopy) {
  const std::string source = insert("Source\n");
  const std::string target = insert("Target\n");
  attach(source, "pic.png", "png bytes");
  attach(target, "pic.png", "another picture already here");
  show(target);

  const std::string link = AttachmentMarkdown::link("pic.png");  // ![](pic.png)
  const std::string text = link + " and " + link + "\n" + link;
  const auto n = static_cast<std::int64_t>(link.size());
  post({{"type", "pasteAttachments"},
        {"noteId", target},
        {"insertId", "paste-1"},
        {"sourceNoteId", source},
        {"text", text},
        {"items",
         {{{"from", 0}, {"to", n}, {"filename", "pic.png"}},
          {{"from", n + 5}, {"to", 2 * n + 5}, {"filename", "pic.png"}},
          {{"from", 2 * n + 6}, {"to", 3 * n + 6}, {"filename", "pic.png"}}}}});
  settle();

  std::vector<std::string> files;
  for (const auto& entry : fs::directory_iterator(folder(target)))
    files.push_back(entry.path().filename().string());
  ASSERT_EQ(files.size(), 2u) << "one copy, beside the file already there";
  ASSERT_EQ(storedCalls_.size(), 1u);
  ASSERT_EQ(storedCalls_[0].second.size(), 1u);
  const std::string copy = storedCalls_[0].second[0];
  EXPECT_NE(copy, "pic.png");
  EXPECT_EQ(read(folder(target) / copy), "png bytes");
  const std::string relinked = AttachmentMarkdown::link(copy);
  const auto inserted = commands(EditorCommandName::insertText);
  ASSERT_EQ(inserted.size(), 1u);
  EXPECT_EQ(argument(inserted[0], "insertId"), "paste-1");
  EXPECT_EQ(argument(inserted[0], "text"), relinked + " and " + relinked + "\n" + relinked);
}

TEST_F(AttachmentControllerTest,
       PastesWithinANoteCopyNothingAndFromLockedOrMissingNotesInsertNothing) {
  const std::string shown = insert("Shown\n");
  const std::string locked = lockedNote("Locked\n");
  attach(shown, "pic.png", "png");
  show(shown);
  const std::string link = AttachmentMarkdown::link("pic.png");
  const nlohmann::json items = {
      {{"from", 0}, {"to", static_cast<std::int64_t>(link.size())}, {"filename", "pic.png"}}};
  const struct {
    std::string source;
    std::string expected;
    std::string log;
  } cases[] = {
      {shown, link, ""},
      {locked, "", "pasteAttachments from note " + locked + " refused: missing or locked"},
      {"0190aaaa-0000-7000-8000-000000000000", "",
       "pasteAttachments from note 0190aaaa-0000-7000-8000-000000000000 refused: missing or "
       "locked"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    ScopedLogCapture log;
    const std::string insertId = "paste-" + std::to_string(++n);
    post({{"type", "pasteAttachments"},
          {"noteId", shown},
          {"insertId", insertId},
          {"sourceNoteId", c.source},
          {"text", link},
          {"items", items}});
    settle();
    const auto inserted = commands(EditorCommandName::insertText);
    ASSERT_EQ(inserted.size(), static_cast<std::size_t>(n));
    EXPECT_EQ(argument(inserted.back(), "insertId"), insertId);
    EXPECT_EQ(argument(inserted.back(), "text"), c.expected);
    if (!c.log.empty()) {
      EXPECT_TRUE(logged(log, c.log));
    }
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(folder(shown)), {}), 1);
  EXPECT_TRUE(storedCalls_.empty());
}

TEST_F(AttachmentControllerTest, ACutFileOutlivesTheSweepForADayAndCanBePastedElsewhere) {
  const std::string id = insert("Cut from here\n");
  const std::string other = insert("Paste here\n");
  const fs::path file = attach(id, "cut.pdf", "%PDF cut");
  const fs::path idle = attach(id, "idle.pdf", "%PDF idle");
  show(id);
  post({{"type", "cutAttachments"}, {"noteId", id}, {"filenames", {"cut.pdf", "unknown.pdf"}}});
  ASSERT_EQ(settles_.size(), 1u);
  settles_[0]();
  // Both files are old and no text links them; only the cut one is held.
  for (const fs::path& f : {file, idle}) age(f);
  // The cut note's session is closed: an open one keeps the sweep away from the note.
  const auto session = controller_->session();
  show(other);
  environment_->closeSession(session, true);
  runUntilIdle();
  // Closing the session swept the note: the idle file went, the held one stayed.
  EXPECT_FALSE(fs::exists(idle));
  EXPECT_TRUE(fs::exists(file));
  EXPECT_TRUE(
      AttachmentSweep::sweepNoteAttachments(environment_->store(), id, {}, clock_.now() + 23h)
          .empty());
  EXPECT_TRUE(fs::exists(file));

  const std::string link = AttachmentMarkdown::link("cut.pdf");
  post(
      {{"type", "pasteAttachments"},
       {"noteId", other},
       {"insertId", "paste-1"},
       {"sourceNoteId", id},
       {"text", link},
       {"items",
        {{{"from", 0}, {"to", static_cast<std::int64_t>(link.size())}, {"filename", "cut.pdf"}}}}});
  settle();
  EXPECT_EQ(read(folder(other) / "cut.pdf"), "%PDF cut");

  // A day later the hold is over.
  EXPECT_EQ(
      AttachmentSweep::sweepNoteAttachments(environment_->store(), id, {}, clock_.now() + 25h),
      (std::vector<std::string>{"cut.pdf"}));
}

TEST_F(AttachmentControllerTest, CuttingNothingResolvableHoldsNothing) {
  const std::string id = insert("Plain\n");
  const std::string locked = lockedNote("Locked\n");
  show(id);
  post({{"type", "cutAttachments"},
        {"noteId", id},
        {"filenames", nlohmann::json::array({"nowhere.png"})}});
  attachments().cutAttachments({"anything.png"}, locked);
  EXPECT_TRUE(settles_.empty());
}

// ---- the menu

TEST_F(AttachmentControllerTest, TheMenuOffersWhatTheNoteAllows) {
  const std::string id = insert("Menu\n");
  const std::string readOnly = insert("Fixed\n");
  attach(id, "paper.pdf", "%PDF-1.4");
  attach(id, "photo.png", "png");
  attach(readOnly, "paper.pdf", "%PDF-1.4");
  environment_->store().setReadOnly(readOnly, true);
  applications_ = {{"viewer.desktop", "Viewer", ""}};
  const std::string pdf = "[paper.pdf](paper.pdf)";
  const std::string hidden = R"([paper.pdf](paper.pdf)<!-- {"preview":"false"} -->)";
  const std::string other = R"([paper.pdf](paper.pdf)<!-- {"preview":"yes"} -->)";
  using V = std::vector<std::string>;
  const struct {
    std::string note;
    AttachmentController::Target target;
    V titles;
  } cases[] = {
      {id, target(id, "paper.pdf", pdf),
       V{"Open", "Open With", "Show in Files", "Save As…", "Rename…", "Hide Preview", "Delete"}},
      {id, target(id, "paper.pdf", hidden),
       V{"Open", "Open With", "Show in Files", "Save As…", "Rename…", "Show Preview", "Delete"}},
      {id, target(id, "paper.pdf", other),
       V{"Open", "Open With", "Show in Files", "Save As…", "Rename…", "Hide Preview", "Delete"}},
      {id, target(id, "photo.png", "![](photo.png)"),
       V{"Open", "Open With", "Show in Files", "Save As…", "Rename…", "Delete"}},
      {id, target(id, "missing.png", "![](missing.png)"), V{}},
      {readOnly, target(readOnly, "paper.pdf", pdf),
       V{"Open", "Open With", "Show in Files", "Save As…"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target.source);
    show(c.note);
    EXPECT_EQ(titles(attachments().menuItems(c.target)), c.titles);
  }
  // Without an application for the file there is no submenu; with many, twelve.
  show(id);
  applications_.clear();
  EXPECT_EQ(titles(attachments().menuItems(target(id, "photo.png", "![](photo.png)"))),
            (V{"Open", "Show in Files", "Save As…", "Rename…", "Delete"}));
  for (int i = 0; i < 15; ++i)
    applications_.push_back(
        {"app" + std::to_string(i) + ".desktop", "App " + std::to_string(i), ""});
  std::unique_ptr<QMenu> menu(attachments().menu(target(id, "paper.pdf", pdf)));
  V built;
  for (QAction* action : menu->actions())
    built.push_back(action->isSeparator() ? "-" : action->text().toStdString());
  EXPECT_EQ(built, (V{"Open", "Open With", "Show in Files", "Save As…", "-", "Rename…",
                      "Hide Preview", "-", "Delete"}));
  ASSERT_NE(menu->actions()[1]->menu(), nullptr);
  EXPECT_EQ(menu->actions()[1]->menu()->actions().size(), 12);
  menu->actions()[1]->menu()->actions()[3]->trigger();
  EXPECT_EQ(opened_, (V{"openWith app3.desktop paper.pdf"}));
}

TEST_F(AttachmentControllerTest, LockedNotesOfferSaveAsAndDeleteOnlyWhileUnlocked) {
  const std::string id = lockedNote("Locked\n");
  show(id);
  post(drop(id, "drop-1", {{"scan.png", base64Encode("secret png")}}));
  settle();
  const auto t = target(id, "scan.png", "![](scan.png)");
  EXPECT_EQ(titles(attachments().menuItems(t)), (std::vector<std::string>{"Save As…", "Delete"}));

  const fs::path destination = temp_.path() / "decrypted.png";
  attachments().chooseDestination = [&](const std::string&) { return destination; };
  attachments().perform(AttachmentController::Action::of(Kind::saveAs), t);
  EXPECT_EQ(read(destination), "secret png");
  for (Kind kind : {Kind::open, Kind::reveal, Kind::rename})
    attachments().perform(AttachmentController::Action::of(kind), t);
  EXPECT_TRUE(opened_.empty());

  bool locked = false;
  environment_->vault().lockNow([&] { locked = true; });
  runUntilIdle();
  ASSERT_TRUE(locked);
  EXPECT_TRUE(attachments().menuItems(t).empty());
  std::unique_ptr<QMenu> menu(attachments().menu(t));
  EXPECT_TRUE(menu->actions().isEmpty());
}

// ---- the actions

TEST_F(AttachmentControllerTest, RenamePreviewAndDeleteRewriteTheLinkThroughThePage) {
  const std::string id = insert("Paper\n");
  attach(id, "paper.pdf", "%PDF-1.4");
  show(id);
  const std::string source = "[paper.pdf](paper.pdf)";
  const auto t = target(id, "paper.pdf", source);
  std::vector<std::string> asked;
  std::optional<std::string> answer = "  new name.pdf\t";
  attachments().askForName = [&](const std::string& current) {
    asked.push_back(current);
    return answer;
  };
  attachments().perform(AttachmentController::Action::of(Kind::rename), t);
  for (const std::optional<std::string>& nothing :
       std::vector<std::optional<std::string>>{std::nullopt, "", "   ", "paper.pdf"}) {
    answer = nothing;
    attachments().perform(AttachmentController::Action::of(Kind::rename), t);
  }
  attachments().perform(AttachmentController::Action::setPreview(false), t);
  attachments().perform(AttachmentController::Action::of(Kind::remove), t);

  EXPECT_EQ(asked.size(), 5u);
  EXPECT_EQ(asked[0], "paper.pdf");
  EXPECT_TRUE(fs::exists(folder(id) / "new name.pdf"));
  const auto replaced = commands(EditorCommandName::replaceRange);
  ASSERT_EQ(replaced.size(), 3u);
  for (const auto& command : replaced) {
    EXPECT_EQ(argument(command, "from"), "10");
    EXPECT_EQ(argument(command, "to"), std::to_string(10 + source.size()));
    EXPECT_EQ(argument(command, "expect"), source);
  }
  EXPECT_EQ(argument(replaced[0], "text"), "[new name.pdf](new%20name.pdf)");
  EXPECT_EQ(argument(replaced[1], "text"), R"([paper.pdf](paper.pdf)<!-- {"preview":"false"} -->)");
  EXPECT_EQ(argument(replaced[2], "text"), "");
}

TEST_F(AttachmentControllerTest, ADeletedLinkTakesItsFileWithTheSweepOnceTheTextIsCommitted) {
  const std::string link = AttachmentMarkdown::link("gone.png");
  const std::string id = insert(link + "\n");
  const fs::path file = attach(id, "gone.png", "png");
  QtEditorBridgeController& editor = show(id);
  attachments().perform(AttachmentController::Action::of(Kind::remove),
                        target(id, "gone.png", link));
  ASSERT_EQ(commands(EditorCommandName::replaceRange).size(), 1u);
  age(file);
  // Still linked: the page has not sent the edit yet.
  const auto session = editor.session();
  editor.closeNote();
  environment_->closeSession(session, true);
  runUntilIdle();
  EXPECT_TRUE(
      AttachmentSweep::sweepNoteAttachments(environment_->store(), id, {}, clock_.now() + 1h)
          .empty());
  // The page's edit, committed: the file goes.
  environment_->store().commitText(id, "\n", environment_->store().note(id)->revision, clock_.now(),
                                   false);
  EXPECT_EQ(AttachmentSweep::sweepNoteAttachments(environment_->store(), id, {}, clock_.now() + 1h),
            (std::vector<std::string>{"gone.png"}));
}

TEST_F(AttachmentControllerTest, OpeningFollowsTheOpeningRule) {
  const std::string id = insert("Files\n");
  attach(id, "photo.png", "\x89PNG\r\n\x1a\n");
  attach(id, "page.html", "<html><body>x</body></html>");
  attach(id, "run.desktop", "[Desktop Entry]\nExec=sh\n");
  show(id);
  using A = AttachmentController::Action;
  attachments().perform(A::of(Kind::open), target(id, "photo.png", "![](photo.png)"));
  attachments().perform(A::openWith("viewer.desktop"), target(id, "photo.png", "![](photo.png)"));
  attachments().perform(A::of(Kind::open), target(id, "page.html", "[page.html](page.html)"));
  attachments().openAttachmentLink("<run.desktop>", id);
  attachments().perform(A::of(Kind::reveal), target(id, "photo.png", "![](photo.png)"));
  post({{"type", "attachmentTap"},
        {"noteId", id},
        {"filename", "photo.png"},
        {"from", 0},
        {"to", 14},
        {"source", "![](photo.png)"}});
  EXPECT_EQ(opened_, (std::vector<std::string>{
                         "open photo.png", "openWith viewer.desktop photo.png", "preview page.html",
                         "reveal run.desktop", "refused run.desktop", "reveal photo.png",
                         "preview photo.png"}));
  const auto [message, informative] = AttachmentController::refusalTexts("run.desktop");
  EXPECT_EQ(message, "“run.desktop” can’t be opened from Kivo Notes");
  EXPECT_EQ(informative,
            "Only documents such as images, PDFs, text and office files open in their app. This "
            "file is shown in the file manager instead.");
}

TEST_F(AttachmentControllerTest, AttachmentLinksOpenByTheirDecodedNameInTheShownNoteOnly) {
  const std::string id = insert("Links\n");
  const std::string other = insert("Other\n");
  attach(id, "my photo.png", "\x89PNG\r\n\x1a\n");
  show(id);
  attachments().openAttachmentLink("<my%20photo.png>", id);
  attachments().openAttachmentLink("my%20photo.png", other);
  attachments().openAttachmentLink("missing.png", id);
  EXPECT_EQ(opened_, (std::vector<std::string>{"open my photo.png"}));
}

TEST_F(AttachmentControllerTest, SaveAsCopiesOrReplacesThroughAHiddenSibling) {
  const std::string id = insert("Save\n");
  attach(id, "paper.pdf", "%PDF new");
  show(id);
  const fs::path out = temp_.path() / "out";
  fs::create_directories(out);
  std::ofstream(out / "existing.pdf") << "old contents";
  for (const char* name : {"fresh.pdf", "existing.pdf"}) {
    SCOPED_TRACE(name);
    attachments().chooseDestination = [&](const std::string& suggested) {
      EXPECT_EQ(suggested, "paper.pdf");
      return out / name;
    };
    attachments().perform(AttachmentController::Action::of(Kind::saveAs),
                          target(id, "paper.pdf", "[paper.pdf](paper.pdf)"));
    EXPECT_EQ(read(out / name), "%PDF new");
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(out), {}), 2) << "no temporary file left";
}

}  // namespace
}  // namespace kivo
