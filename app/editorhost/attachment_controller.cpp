#include "editorhost/attachment_controller.h"

#include <QIcon>
#include <QMenu>
#include <QString>
#include <QUuid>
#include <algorithm>
#include <chrono>
#include <set>
#include <system_error>

#include "attachments/attachment_markdown.h"
#include "crypto/crypto_error.h"
#include "crypto/note_privacy_error.h"
#include "editorhost/opening_rule.h"
#include "editorhost/qt_editor_bridge_controller.h"
#include "foundation/base64.h"
#include "foundation/log.h"
#include "privacy/locked_note_access.h"
#include "vault/note_vault.h"
#include "vault/privacy_error_code.h"

namespace kivo {
namespace fs = std::filesystem;

namespace {

// The reason of a failed store: a privacy code for locked notes, never their details.
std::string storeFailure(const std::exception& error) {
  if (dynamic_cast<const NotePrivacyError*>(&error) || dynamic_cast<const CryptoError*>(&error))
    return privacyErrorCode(error);
  return error.what();
}

std::string lowered(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::string extensionOf(const std::string& name) {
  const auto dot = name.rfind('.');
  return dot == std::string::npos ? std::string() : lowered(name.substr(dot + 1));
}

// Spaces and tabs only: a line break in a name is refused by the store.
std::string trimmedBlanks(const std::string& text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

// Percent-decoding of a link destination; nothing when it does not decode to UTF-8.
std::optional<std::string> percentDecoded(const std::string& text) {
  const auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size() || hex(text[i + 1]) < 0 || hex(text[i + 2]) < 0) return std::nullopt;
    out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
    i += 2;
  }
  const QByteArray bytes(out.data(), static_cast<qsizetype>(out.size()));
  if (QString::fromUtf8(bytes).toUtf8() != bytes) return std::nullopt;
  return out;
}

}  // namespace

ClosureMenuItem::ClosureMenuItem(const QString& title, std::function<void()> handler,
                                 QObject* parent)
    : QAction(title, parent), handler_(std::move(handler)) {
  QObject::connect(this, &QAction::triggered, this, [this] {
    if (handler_) handler_();
  });
}

AttachmentController::AttachmentController(AttachmentStore store)
    : store_(std::move(store)), self_(std::make_shared<AttachmentController*>(this)) {
  // One batch at a time: the pool never runs two, and the queue starts the next only after
  // the previous one was answered on the main thread.
  pool_.setMaxThreadCount(1);
  installDefaults();
}

AttachmentController::~AttachmentController() {
  self_.reset();
  // A batch already storing finishes; its text goes nowhere.
  pool_.waitForDone();
}

std::string AttachmentController::Sink::addData(std::string_view bytes, const std::string& name,
                                                const std::string& noteId) const {
  if (locked) return locked->addAttachmentData(bytes, name, noteId);
  return plain->addData(bytes, name, noteId);
}

std::string AttachmentController::Sink::addFile(const fs::path& file,
                                                const std::string& noteId) const {
  if (locked) return locked->addAttachmentFile(file, noteId);
  return plain->addFile(file, noteId);
}

bool AttachmentController::isEditableNoteShown(const std::string& noteId) const {
  auto shown = editor.lock();
  if (!shown || !shown->session()) return false;
  return shown->session()->noteId() == noteId && shown->status().isEditable();
}

bool AttachmentController::noteIsLocked(const std::string& noteId) const {
  if (!notes) return false;
  try {
    const auto note = notes->note(noteId);
    return note && note->isLocked;
  } catch (const std::exception&) {
    return false;
  }
}

std::shared_ptr<LockedNoteAccess> AttachmentController::lockedAccess() const {
  if (!lockedAttachments || !vault) return nullptr;
  return vault->access();
}

std::optional<AttachmentController::Sink> AttachmentController::sinkForNote(
    const std::string& noteId) const {
  if (!noteIsLocked(noteId)) return Sink{store_, nullptr};
  if (auto access = lockedAccess()) return Sink{std::nullopt, std::move(access)};
  return std::nullopt;  // a locked note takes no attachments while the notes are locked
}

// ---- the queue

void AttachmentController::enqueue(const std::string& noteId, std::optional<std::string> insertId,
                                   std::function<Stored()> work) {
  queue_.push_back({noteId, std::move(insertId), std::move(work)});
  if (!storing_) startNext();
}

void AttachmentController::startNext() {
  if (queue_.empty() || !main) {
    storing_ = false;
    return;
  }
  storing_ = true;
  auto batch = std::make_shared<Batch>(std::move(queue_.front()));
  queue_.pop_front();
  std::weak_ptr<AttachmentController*> weak = self_;
  MainExecutor* executor = main;
  pool_.start([batch, weak, executor] {
    auto result = std::make_shared<Stored>(batch->work());
    executor->post([batch, weak, result] {
      if (auto self = weak.lock()) (*self)->finish(*batch, std::move(*result));
    });
  });
}

void AttachmentController::finish(const Batch& batch, Stored result) {
  // The editor may show another note by now, or this one read-only: the files stay stored.
  if (isEditableNoteShown(batch.noteId)) {
    if (batch.insertId || !result.text.empty()) {
      CommandArguments arguments{{"text", CommandArgument::ofString(result.text)}};
      if (batch.insertId) arguments["insertId"] = CommandArgument::ofString(*batch.insertId);
      if (auto shown = editor.lock()) shown->runCommand(EditorCommandName::insertText, arguments);
    }
    if (!result.names.empty() && stored) stored(batch.noteId, result.names);
  }
  startNext();
}

void AttachmentController::waitForBatches() { pool_.waitForDone(); }

// ---- the four ways in

void AttachmentController::insertAttachments(const std::vector<AttachmentUpload>& items,
                                             const std::string& insertId,
                                             const std::string& noteId) {
  std::optional<Sink> sink;
  if (isEditableNoteShown(noteId)) sink = sinkForNote(noteId);
  if (!sink) {
    Log::of("editor").error("insertAttachments for note " + noteId +
                      " ignored: not the editable note shown");
    return;
  }
  enqueue(noteId, insertId, [sink = *sink, items, noteId]() {
    Stored result;
    for (const AttachmentUpload& item : items) {
      const std::optional<std::string> bytes = base64Decode(item.dataBase64);
      if (!bytes) {
        Log::of("editor").error("note " + noteId + ": attachment with invalid base64 skipped");
        continue;
      }
      try {
        result.names.push_back(sink.addData(*bytes, item.filename, noteId));
      } catch (const std::exception& error) {
        Log::of("editor").error("note " + noteId + ": attachment not stored: " + storeFailure(error));
      }
    }
    for (const std::string& name : result.names)
      result.text += (result.text.empty() ? "" : "\n") + AttachmentMarkdown::link(name);
    return result;
  });
}

void AttachmentController::insertFile() {
  auto shown = editor.lock();
  if (!shown || !shown->session()) return;
  const std::string noteId = shown->session()->noteId();
  if (!isEditableNoteShown(noteId) || !chooseFiles) return;
  const auto files = chooseFiles();
  if (!files || files->empty()) return;
  insertFiles(*files, noteId);
}

void AttachmentController::insertFiles(const std::vector<fs::path>& files,
                                       const std::string& noteId) {
  if (!isEditableNoteShown(noteId)) return;
  const std::optional<Sink> sink = sinkForNote(noteId);
  if (!sink) return;
  // No size limit here: the store streams the copy.
  enqueue(noteId, std::nullopt, [sink = *sink, files, noteId]() {
    Stored result;
    for (const fs::path& file : files) {
      try {
        result.names.push_back(sink.addFile(file, noteId));
      } catch (const std::exception& error) {
        Log::of("editor").error("note " + noteId + ": attachment not stored: " + storeFailure(error));
      }
    }
    for (const std::string& name : result.names)
      result.text += (result.text.empty() ? "" : "\n") + AttachmentMarkdown::link(name);
    return result;
  });
}

void AttachmentController::pasteAttachments(const std::string& text,
                                            const std::vector<PastedAttachment>& items,
                                            const std::string& sourceNoteId,
                                            const std::string& insertId,
                                            const std::string& noteId) {
  if (!isEditableNoteShown(noteId)) return;
  if (noteIsLocked(noteId)) {
    Log::of("editor").error("pasteAttachments into locked note " + noteId + " refused");
    return cancelInsert(insertId);
  }
  if (sourceNoteId == noteId) {
    enqueue(noteId, insertId, [text] { return Stored{text, {}}; });
    return;
  }
  bool readable = false;
  if (notes) {
    try {
      const auto source = notes->note(sourceNoteId);
      readable = source && !source->isLocked;
    } catch (const std::exception&) {
      readable = false;
    }
  }
  if (!readable) {
    Log::of("editor").error("pasteAttachments from note " + sourceNoteId + " refused: missing or locked");
    return cancelInsert(insertId);
  }
  enqueue(noteId, insertId, [store = store_, text, items, sourceNoteId, noteId] {
    // Each file is copied once however often the text links it.
    std::map<std::string, std::string> copies;
    for (const PastedAttachment& item : items) {
      if (copies.count(item.filename)) continue;
      try {
        copies[item.filename] = store.copyFile(item.filename, sourceNoteId, noteId);
      } catch (const std::exception& error) {
        Log::of("editor").error("note " + noteId + ": attachment not stored: " + storeFailure(error));
      }
    }
    std::vector<AttachmentMarkdown::Occurrence> links;
    for (const PastedAttachment& item : items) links.push_back({item.from, item.to, item.filename});
    Stored result{AttachmentMarkdown::rewrite(text, links, copies), {}};
    for (const auto& [from, to] : copies) result.names.push_back(to);
    return result;
  });
}

void AttachmentController::cancelInsert(const std::string& insertId) {
  if (auto shown = editor.lock())
    shown->runCommand(EditorCommandName::insertText,
                      CommandArguments{{"text", CommandArgument::ofString("")},
                                       {"insertId", CommandArgument::ofString(insertId)}});
}

void AttachmentController::cutAttachments(const std::vector<std::string>& filenames,
                                          const std::string& noteId) {
  auto shown = editor.lock();
  if (!shown || !shown->session() || shown->session()->noteId() != noteId || !notes) return;
  std::vector<std::string> held;
  for (const std::string& name : filenames) {
    const auto file = store_.fileURL(name, noteId);
    if (!file) continue;  // unknown names, and every file of a locked note
    std::error_code ignored;
    fs::last_write_time(*file, fs::file_time_type::clock::now(), ignored);
    held.push_back(file->filename().string());
  }
  if (held.empty()) return;
  notes->retention().hold(held, noteId,
                          clock ? clock->now() : Timestamp(std::chrono::system_clock::now()));
  // Bound to the clipboard's change count once the cut has reached the clipboard.
  std::weak_ptr<AttachmentController*> weak = self_;
  if (settleHeldFiles)
    settleHeldFiles([weak] {
      if (auto self = weak.lock(); self && (*self)->notes) (*self)->notes->retention().stampHolds();
    });
}

// ---- the menu

std::vector<AttachmentController::MenuEntry> AttachmentController::menuItems(
    const Target& target) const {
  if (noteIsLocked(target.noteId)) return lockedMenuItems(target);
  const auto file = store_.fileURL(target.filename, target.noteId);
  if (!file) return {};
  const bool editable = isEditableNoteShown(target.noteId);
  using K = Action::Kind;
  std::vector<MenuEntry> entries{{"Open", Action::of(K::open)}};
  if (applicationsFor && !applicationsFor(*file).empty()) entries.push_back({"Open With", {}});
  entries.push_back({"Show in Files", Action::of(K::reveal)});
  entries.push_back({"Save As…", Action::of(K::saveAs)});
  if (editable) {
    entries.push_back({"Rename…", Action::of(K::rename)});
    if (extensionOf(target.filename) == "pdf") {
      const auto options = AttachmentMarkdown::metadata(target.source);
      const auto preview = options.find("preview");
      if (preview != options.end() && preview->second == "false")
        entries.push_back({"Show Preview", Action::setPreview(true)});
      else
        entries.push_back({"Hide Preview", Action::setPreview(false)});
    }
    entries.push_back({"Delete", Action::of(K::remove)});
  }
  return entries;
}

std::vector<AttachmentController::MenuEntry> AttachmentController::lockedMenuItems(
    const Target& target) const {
  if (!lockedAccess()) return {};
  std::vector<MenuEntry> entries{{"Save As…", Action::of(Action::Kind::saveAs)}};
  if (isEditableNoteShown(target.noteId))
    entries.push_back({"Delete", Action::of(Action::Kind::remove)});
  return entries;
}

QMenu* AttachmentController::menu(const Target& target) {
  auto* built = new QMenu;
  const auto file = store_.fileURL(target.filename, target.noteId);
  if (!file && !noteIsLocked(target.noteId)) return built;
  std::weak_ptr<AttachmentController*> weak = self_;
  const auto run = [weak, target](Action action) {
    return [weak, target, action] {
      if (auto self = weak.lock()) (*self)->perform(action, target);
    };
  };
  for (const auto& [title, action] : menuItems(target)) {
    const QString text = QString::fromStdString(title);
    if (!action) {
      QMenu* submenu = built->addMenu(text);
      std::vector<Application> applications = applicationsFor(*file);
      if (applications.size() > 12) applications.resize(12);
      for (const Application& application : applications) {
        auto* item = new ClosureMenuItem(QString::fromStdString(application.name),
                                         run(Action::openWith(application.id)), submenu);
        const QString icon = QString::fromStdString(application.icon);
        if (!icon.isEmpty()) item->setIcon(QIcon::fromTheme(icon, QIcon(icon)).pixmap(16, 16));
        submenu->addAction(item);
      }
      continue;
    }
    if (title == "Rename…" || title == "Delete") built->addSeparator();
    built->addAction(new ClosureMenuItem(text, run(*action), built));
  }
  return built;
}

// ---- the actions

void AttachmentController::perform(const Action& action, const Target& target) {
  if (noteIsLocked(target.noteId)) return performLocked(action, target);
  const auto file = store_.fileURL(target.filename, target.noteId);
  if (!file) return;
  using K = Action::Kind;
  switch (action.kind) {
    case K::setPreview: {
      if (!isEditableNoteShown(target.noteId)) return;
      const auto text = AttachmentMarkdown::settingMetadata(target.source, "preview",
                                                            action.show ? "true" : "false");
      if (text) replaceLink(target, *text);
      return;
    }
    case K::reveal:
      if (reveal) reveal(*file);
      return;
    case K::rename: {
      if (!isEditableNoteShown(target.noteId)) return;
      if (!AttachmentMarkdown::retarget(target.source, target.filename) || !askForName) return;
      const auto answer = askForName(target.filename);
      if (!answer) return;
      const std::string wanted = trimmedBlanks(*answer);
      if (wanted.empty() || wanted == target.filename) return;
      std::string storedName;
      try {
        // The old name stays until the sweep finds the text no longer links it, so that an
        // undo of the rename still finds its file.
        storedName = store_.addRenamedCopy(target.filename, wanted, target.noteId);
      } catch (const std::exception& error) {
        Log::of("editor").error("note " + target.noteId + ": attachment not renamed: " + error.what());
        return;
      }
      if (const auto text = AttachmentMarkdown::retarget(target.source, storedName))
        replaceLink(target, *text);
      return;
    }
    case K::saveAs: {
      if (!chooseDestination) return;
      const auto destination = chooseDestination(target.filename);
      if (destination) saveCopy(*file, *destination);
      return;
    }
    case K::remove:
      // The file goes with the sweep once the committed text no longer links it.
      if (isEditableNoteShown(target.noteId)) replaceLink(target, "");
      return;
    case K::open:
    case K::openWith:
      switch (openingVerdict(*file)) {
        case OpeningVerdict::inApp:
          if (action.kind == K::open) {
            if (open) open(*file);
          } else if (openWith) {
            openWith(*file, action.application);
          }
          return;
        case OpeningVerdict::inQuickLook:
          if (preview) preview(*file);
          return;
        case OpeningVerdict::inFinder:
          if (reveal) reveal(*file);
          if (refuseOpening) refuseOpening(target.filename);
          return;
      }
      return;
  }
}

void AttachmentController::performLocked(const Action& action, const Target& target) {
  using K = Action::Kind;
  if (action.kind == K::remove) {
    if (isEditableNoteShown(target.noteId)) replaceLink(target, "");
    return;
  }
  if (action.kind != K::saveAs || !lockedAttachments || !chooseDestination) return;
  const auto destination = chooseDestination(target.filename);
  if (!destination) return;
  const auto access = lockedAccess();
  if (!access) return;
  try {
    // Decrypted through a temporary sibling, renamed over the destination when complete.
    access->decryptAttachmentToFile(target.filename, target.noteId, *destination);
  } catch (const std::exception& error) {
    Log::of("editor").error("attachment of a locked note not saved: " + privacyErrorCode(error));
  }
}

void AttachmentController::saveCopy(const fs::path& file, const fs::path& destination) {
  std::error_code error;
  if (fs::exists(fs::symlink_status(destination))) {
    // Never a half-written file under the destination's name.
    const fs::path temporary =
        destination.parent_path() /
        ("." + QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString() + "-" +
         destination.filename().string());
    if (fs::copy_file(file, temporary, error)) fs::rename(temporary, destination, error);
    if (error) fs::remove(temporary);
  } else {
    fs::copy_file(file, destination, error);
  }
  if (error) Log::of("editor").error("attachment not saved: " + error.message());
}

void AttachmentController::replaceLink(const Target& target, const std::string& text) {
  if (auto shown = editor.lock())
    shown->runCommand(EditorCommandName::replaceRange,
                      CommandArguments{{"from", CommandArgument::ofInt(target.from)},
                                       {"to", CommandArgument::ofInt(target.to)},
                                       {"expect", CommandArgument::ofString(target.source)},
                                       {"text", CommandArgument::ofString(text)}});
}

void AttachmentController::showQuickLook(const std::string& noteId, const std::string& filename) {
  if (noteIsLocked(noteId)) return;  // its file is encrypted
  auto shown = editor.lock();
  if (!shown || !shown->session() || shown->session()->noteId() != noteId) return;
  if (const auto file = store_.fileURL(filename, noteId); file && preview) preview(*file);
}

void AttachmentController::openAttachmentLink(const std::string& destination,
                                              const std::string& noteId) {
  std::string name = destination;
  if (name.size() >= 2 && name.front() == '<' && name.back() == '>')
    name = name.substr(1, name.size() - 2);
  name = percentDecoded(name).value_or(name);
  if (noteIsLocked(noteId)) return;
  auto shown = editor.lock();
  if (!shown || !shown->session() || shown->session()->noteId() != noteId) return;
  if (!store_.fileURL(name, noteId)) return;
  perform(Action::of(Action::Kind::open), Target{noteId, name, 0, 0, ""});
}

std::pair<std::string, std::string> AttachmentController::tooLargeTexts(
    const std::vector<std::string>& names) {
  std::string message = names.size() == 1 ? "“" + names.front() + "” is too large to drop or paste"
                                          : "These files are too large to drop or paste together";
  return {message,
          "Dropped and pasted files can be up to 50 MB each and 100 MB together. Use Format ▸ "
          "File… (Ctrl+Shift+V) for larger files."};
}

std::pair<std::string, std::string> AttachmentController::refusalTexts(
    const std::string& filename) {
  return {"“" + filename + "” can’t be opened from Kivo Notes",
          "Only documents such as images, PDFs, text and office files open in their app. This "
          "file is shown in the file manager instead."};
}

}  // namespace kivo
