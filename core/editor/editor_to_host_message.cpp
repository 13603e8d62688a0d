#include "editor/editor_to_host_message.h"

#include <array>
#include <cmath>
#include <utility>

#include "editor/editor_bridge.h"
#include "editor/editor_decoding_error.h"

namespace kivo {

namespace {

using Message = EditorToHostMessage;
using Kind = EditorDecodingError::Kind;

constexpr std::array<std::string_view, std::variant_size_v<Message::Payload>> kTypeNames{
    "ready",
    "changes",
    "recoveryText",
    "scrollChanged",
    "selectionChanged",
    "checksum",
    "error",
    "frozenForClose",
    "headingMenu",
    "tableMenu",
    "calloutMenu",
    "foldState",
    "formatState",
    "openLink",
    "editLinkRequest",
    "insertAttachments",
    "pasteAttachments",
    "attachmentsRefused",
    "cutAttachments",
    "quickLook",
    "attachmentTap",
    "attachmentMenu",
    "copyText",
    "requestCompletions"};

constexpr std::size_t kSha256HexLength = 64;

// Reads the keys of one message object, each under its MessageKeys name. Every failure names the
// key in the error's coding path.
class Reader {
 public:
  explicit Reader(const nlohmann::json& object) : object_(object) {}

  const nlohmann::json* find(MessageKeys key) const {
    auto it = object_.find(keyName(key));
    return it == object_.end() || it->is_null() ? nullptr : &*it;
  }

  const nlohmann::json& require(MessageKeys key) const {
    return detail::requireMember(object_, keyName(key).data());
  }

  const std::string& string(MessageKeys key) const {
    return detail::requireStringRef(object_, keyName(key).data());
  }

  std::optional<std::string> optionalString(MessageKeys key) const {
    if (!find(key)) return std::nullopt;
    return string(key);
  }

  // Only JSON integers that fit in 64 bits; 2.5 or 1e3 are refused, never rounded.
  std::int64_t integer(MessageKeys key) const {
    return detail::requireIntMember(object_, keyName(key).data());
  }

  std::optional<std::int64_t> optionalInteger(MessageKeys key) const {
    if (!find(key)) return std::nullopt;
    return integer(key);
  }

  double number(MessageKeys key) const {
    return detail::requireNumberMember(object_, keyName(key).data());
  }

  bool boolean(MessageKeys key) const {
    return detail::requireBoolMember(object_, keyName(key).data());
  }

  const nlohmann::json& array(MessageKeys key) const {
    const auto& value = require(key);
    if (!value.is_array()) mismatch(key, "an array");
    return value;
  }

  // A value with its own decoding; its errors get this key in front of their path.
  template <typename Decode>
  auto nested(MessageKeys key, Decode&& decode) const {
    const auto& value = require(key);
    return detail::decodeNested(keyName(key), [&] { return decode(value); });
  }

  template <typename Decode>
  auto optionalNested(MessageKeys key, Decode&& decode) const
      -> std::optional<decltype(decode(std::declval<const nlohmann::json&>()))> {
    const auto* value = find(key);
    if (!value) return std::nullopt;
    return detail::decodeNested(keyName(key), [&] { return decode(*value); });
  }

  // An array whose elements each decode with `decode`; an element's error carries its index.
  template <typename Decode>
  auto list(MessageKeys key, Decode&& decode) const {
    const auto& values = array(key);
    std::vector<decltype(decode(values.front()))> result;
    result.reserve(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
      result.push_back(detail::decodeNested(keyName(key), [&] {
        return detail::decodeNested(std::to_string(i), [&] { return decode(values[i]); });
      }));
    }
    return result;
  }

  std::vector<std::string> strings(MessageKeys key) const {
    return list(key, [](const nlohmann::json& value) -> std::string {
      if (!value.is_string()) {
        throw EditorDecodingError(Kind::typeMismatch, "", "expected a string");
      }
      return value.get<std::string>();
    });
  }

  // A menu, panel or request identifier the host answers under: never empty.
  std::string menuId() const {
    const auto& id = string(MessageKeys::menuId);
    if (id.empty()) refuse(MessageKeys::menuId, "empty menuId");
    return id;
  }

  [[noreturn]] static void refuse(MessageKeys key, std::string description) {
    throw EditorDecodingError(Kind::dataCorrupted, name(key), std::move(description));
  }

 private:
  static std::string name(MessageKeys key) { return std::string(keyName(key)); }

  [[noreturn]] static void mismatch(MessageKeys key, std::string_view expected) {
    throw EditorDecodingError(Kind::typeMismatch, name(key),
                              name(key) + " is not " + std::string(expected));
  }

  const nlohmann::json& object_;
};

std::string num(std::int64_t value) { return std::to_string(value); }

ChangeSet changeSetFromJson(const nlohmann::json& json) {
  try {
    return ChangeSet::fromJson(json);
  } catch (const ChangeSetDecodeError& error) {
    throw EditorDecodingError(error.kind() == ChangeSetDecodeError::Kind::typeMismatch
                                  ? Kind::typeMismatch
                                  : Kind::dataCorrupted,
                              "", error.what());
  }
}

Message::Payload ready(const Reader& r) { return Message::Ready{r.integer(MessageKeys::version)}; }

Message::Payload changes(const Reader& r) {
  Message::Changes m;
  m.noteId = r.string(MessageKeys::noteId);
  m.txId = r.string(MessageKeys::txId);
  m.baseRevision = r.integer(MessageKeys::baseRevision);
  m.revision = r.integer(MessageKeys::revision);
  m.changeSet = r.nested(MessageKeys::changeSet, changeSetFromJson);
  return m;
}

Message::Payload recoveryText(const Reader& r) {
  Message::RecoveryText m;
  m.noteId = r.string(MessageKeys::noteId);
  m.baseRevision = r.integer(MessageKeys::baseRevision);
  if (m.noteId.empty() || m.baseRevision < 0) {
    Reader::refuse(MessageKeys::noteId, "Invalid recovery identity");
  }
  m.text = r.string(MessageKeys::text);
  return m;
}

Message::Payload scrollChanged(const Reader& r) {
  Message::ScrollChanged m;
  m.scrollTop = r.number(MessageKeys::scrollTop);
  // -0.0 compares equal to 0 and passes.
  if (!std::isfinite(m.scrollTop) || m.scrollTop < 0) {
    Reader::refuse(MessageKeys::scrollTop, "Invalid scroll offset");
  }
  m.noteId = r.string(MessageKeys::noteId);
  return m;
}

Message::Payload selectionChanged(const Reader& r) {
  Message::SelectionChanged m;
  m.noteId = r.string(MessageKeys::noteId);
  m.anchor = r.integer(MessageKeys::anchor);
  m.head = r.integer(MessageKeys::head);
  return m;
}

Message::Payload checksum(const Reader& r) {
  Message::Checksum m;
  m.requestId = r.string(MessageKeys::requestId);
  m.noteId = r.string(MessageKeys::noteId);
  m.sha256 = r.string(MessageKeys::sha256);
  return m;
}

Message::Payload error(const Reader& r) {
  Message::Error m;
  m.message = r.string(MessageKeys::message);
  m.stack = r.optionalString(MessageKeys::stack);
  return m;
}

bool isConsistent(const FrozenForClose& f) {
  if (f.requestId.empty()) return false;
  if (f.lastAckedTxId && f.lastAckedTxId->empty()) return false;
  if (f.ok) {
    return f.sha256 && f.sha256->size() == kSha256HexLength && !containsNonHexDigit(*f.sha256) &&
           !f.reason;
  }
  return !f.sha256 && f.reason;
}

Message::Payload frozenForClose(const Reader& r) {
  FrozenForClose m;
  m.requestId = r.string(MessageKeys::requestId);
  m.ok = r.boolean(MessageKeys::ok);
  m.sha256 = r.optionalString(MessageKeys::sha256);
  m.lastAckedTxId = r.optionalString(MessageKeys::lastAckedTxId);
  m.reason = r.optionalNested(MessageKeys::reason, freezeFailureFromJson);
  if (!isConsistent(m)) Reader::refuse(MessageKeys::ok, "inconsistent frozenForClose");
  m.noteId = r.string(MessageKeys::noteId);
  m.editedSinceLoad = r.boolean(MessageKeys::editedSinceLoad);
  return m;
}

Message::Payload headingMenu(const Reader& r) {
  HeadingMenuRequest m;
  m.line = r.integer(MessageKeys::line);
  m.level = r.integer(MessageKeys::level);
  if (m.line < 1 || m.level < 1 || m.level > 6) {
    Reader::refuse(MessageKeys::line, "heading line " + num(m.line) + " level " + num(m.level));
  }
  m.noteId = r.string(MessageKeys::noteId);
  m.menuId = r.menuId();
  m.folded = r.boolean(MessageKeys::folded);
  m.rect = r.nested(MessageKeys::rect, caretRectFromJson);
  return m;
}

Message::Payload tableMenu(const Reader& r) {
  TableMenuRequest m;
  m.row = r.integer(MessageKeys::row);
  m.column = r.integer(MessageKeys::column);
  m.rows = r.integer(MessageKeys::rows);
  m.columns = r.integer(MessageKeys::columns);
  if (m.row < 0 || m.column < 0 || m.row >= m.rows || m.column >= m.columns) {
    Reader::refuse(MessageKeys::row, "table cell " + num(m.row) + "," + num(m.column) + " of " +
                                         num(m.rows) + "x" + num(m.columns));
  }
  m.noteId = r.string(MessageKeys::noteId);
  m.menuId = r.menuId();
  m.rect = r.nested(MessageKeys::rect, caretRectFromJson);
  return m;
}

Message::Payload calloutMenu(const Reader& r) {
  CalloutMenuRequest m;
  m.noteId = r.string(MessageKeys::noteId);
  m.menuId = r.menuId();
  m.calloutType = r.nested(MessageKeys::calloutType, calloutTypeFromJson);
  m.rect = r.nested(MessageKeys::rect, caretRectFromJson);
  return m;
}

Message::Payload foldState(const Reader& r) {
  Message::FoldState m;
  m.noteId = r.string(MessageKeys::noteId);
  m.folds = r.nested(MessageKeys::folds, LenientFolds::fromJson).entries;
  return m;
}

Message::Payload formatState(const Reader& r) {
  Message::FormatStateChanged m;
  m.state.headingLevel = r.optionalInteger(MessageKeys::headingLevel);
  if (const auto level = m.state.headingLevel; level && (*level < 1 || *level > 6)) {
    Reader::refuse(MessageKeys::headingLevel, "heading level " + num(*level));
  }
  m.noteId = r.string(MessageKeys::noteId);
  for (auto command : r.list(MessageKeys::active, editorCommandFromJson)) {
    m.state.active.insert(command);
  }
  m.state.inTodo = r.boolean(MessageKeys::inTodo);
  m.state.inCode = r.boolean(MessageKeys::inCode);
  m.state.canIndent = r.boolean(MessageKeys::canIndent);
  return m;
}

Message::Payload openLink(const Reader& r) {
  OpenLinkRequest m;
  m.noteId = r.string(MessageKeys::noteId);
  m.kind = r.nested(MessageKeys::kind, linkKindFromJson);
  m.target = r.string(MessageKeys::target);
  m.heading = r.optionalString(MessageKeys::heading);
  m.newWindow = r.boolean(MessageKeys::newWindow);
  return m;
}

Message::Payload editLinkRequest(const Reader& r) {
  EditLinkRequest m;
  m.from = r.integer(MessageKeys::from);
  m.to = r.integer(MessageKeys::to);
  if (m.from < 0 || m.to < m.from) {
    Reader::refuse(MessageKeys::from, "link range " + num(m.from) + "..<" + num(m.to));
  }
  m.noteId = r.string(MessageKeys::noteId);
  m.requestId = r.string(MessageKeys::requestId);
  m.title = r.string(MessageKeys::title);
  m.url = r.string(MessageKeys::url);
  m.editing = r.boolean(MessageKeys::editing);
  m.caretRect = r.nested(MessageKeys::caretRect, caretRectFromJson);
  return m;
}

// The sizes are those of the base64 texts as received; nothing is decoded or copied before the
// check passes, so a refused drop of hundreds of megabytes costs little.
Message::Payload insertAttachments(const Reader& r) {
  const auto sizes = r.list(MessageKeys::items, [](const nlohmann::json& item) {
    const auto& filename = detail::requireStringRef(item, "filename");
    const auto& data = detail::requireStringRef(item, "dataBase64");
    return std::pair{filename.empty(), static_cast<std::int64_t>(data.size())};
  });
  const auto& insertId = r.string(MessageKeys::insertId);
  const std::int64_t maxItem = EditorBridge::base64Length(EditorBridge::maxAttachmentBytes);
  const std::int64_t maxTotal = EditorBridge::base64Length(EditorBridge::maxAttachmentTotalBytes);
  bool ok = !sizes.empty() && !insertId.empty();
  std::int64_t total = 0;
  for (const auto& [unnamed, size] : sizes) {
    total += size;  // each at most maxItem here, so the sum cannot overflow
    ok = ok && !unnamed && size <= maxItem && total <= maxTotal;
    if (!ok) break;
  }
  if (!ok) Reader::refuse(MessageKeys::items, "no items, unnamed or too large");
  Message::InsertAttachments m;
  m.noteId = r.string(MessageKeys::noteId);
  m.insertId = insertId;
  m.items = r.list(MessageKeys::items, attachmentUploadFromJson);
  return m;
}

Message::Payload pasteAttachments(const Reader& r) {
  Message::PasteAttachments m;
  m.items = r.list(MessageKeys::items, pastedAttachmentFromJson);
  m.insertId = r.string(MessageKeys::insertId);
  m.sourceNoteId = r.string(MessageKeys::sourceNoteId);
  if (m.items.empty() || m.insertId.empty() || m.sourceNoteId.empty() ||
      !PastedAttachment::areValid(m.items)) {
    Reader::refuse(MessageKeys::items, "invalid pasted attachments");
  }
  m.noteId = r.string(MessageKeys::noteId);
  m.text = r.string(MessageKeys::text);
  return m;
}

Message::Payload attachmentsRefused(const Reader& r) {
  Message::AttachmentsRefused m;
  m.filenames = r.strings(MessageKeys::filenames);
  if (r.string(MessageKeys::reason) != "tooLarge" || m.filenames.empty()) {
    Reader::refuse(MessageKeys::reason, "unknown refusal");
  }
  m.noteId = r.string(MessageKeys::noteId);
  return m;
}

Message::Payload cutAttachments(const Reader& r) {
  Message::CutAttachments m;
  m.filenames = r.strings(MessageKeys::filenames);
  bool ok = !m.filenames.empty();
  for (const auto& name : m.filenames) ok = ok && !name.empty();
  if (!ok) Reader::refuse(MessageKeys::filenames, "no filenames");
  m.noteId = r.string(MessageKeys::noteId);
  return m;
}

Message::Payload quickLook(const Reader& r) {
  Message::QuickLook m;
  m.filename = r.string(MessageKeys::filename);
  if (m.filename.empty()) Reader::refuse(MessageKeys::filename, "empty filename");
  m.noteId = r.string(MessageKeys::noteId);
  return m;
}

// attachmentTap and attachmentMenu carry the same payload.
template <typename Payload>
Message::Payload attachmentLink(const Reader& r) {
  Payload m;
  m.from = r.integer(MessageKeys::from);
  m.to = r.integer(MessageKeys::to);
  m.filename = r.string(MessageKeys::filename);
  if (m.from < 0 || m.to < m.from || m.filename.empty()) {
    Reader::refuse(MessageKeys::to,
                   "range " + num(m.from) + "..<" + num(m.to) + " or empty filename");
  }
  m.noteId = r.string(MessageKeys::noteId);
  m.source = r.string(MessageKeys::source);
  return m;
}

Message::Payload copyText(const Reader& r) {
  Message::CopyText m;
  m.text = r.string(MessageKeys::text);
  m.html = r.optionalString(MessageKeys::html);
  return m;
}

CompletionKind completionKindFromJson(const nlohmann::json& json) {
  if (!json.is_string()) {
    throw EditorDecodingError(Kind::typeMismatch, "", "completion kind is not a string");
  }
  const auto& raw = json.get_ref<const std::string&>();
  auto kind = completionKindFromRawValue(raw);
  if (!kind) throw EditorDecodingError(Kind::dataCorrupted, "", "unknown completion kind " + raw);
  return *kind;
}

Message::Payload requestCompletions(const Reader& r) {
  CompletionRequest m;
  m.noteId = r.string(MessageKeys::noteId);
  m.requestId = r.string(MessageKeys::requestId);
  m.kind = r.nested(MessageKeys::kind, completionKindFromJson);
  m.query = r.string(MessageKeys::query);
  m.noteTitle = r.optionalString(MessageKeys::noteTitle);
  return m;
}

using Decoder = Message::Payload (*)(const Reader&);

// Indexed like kTypeNames and the payload variant.
constexpr std::array<Decoder, std::variant_size_v<Message::Payload>> kDecoders{
    ready,
    changes,
    recoveryText,
    scrollChanged,
    selectionChanged,
    checksum,
    error,
    frozenForClose,
    headingMenu,
    tableMenu,
    calloutMenu,
    foldState,
    formatState,
    openLink,
    editLinkRequest,
    insertAttachments,
    pasteAttachments,
    attachmentsRefused,
    cutAttachments,
    quickLook,
    attachmentLink<Message::AttachmentTap>,
    attachmentLink<Message::AttachmentMenu>,
    copyText,
    requestCompletions,
};

}  // namespace

std::string_view EditorToHostMessage::type() const noexcept { return kTypeNames[payload.index()]; }

EditorToHostMessage EditorToHostMessage::fromJson(const nlohmann::json& object) {
  if (!object.is_object()) {
    throw EditorDecodingError(Kind::typeMismatch, "", "an editor message is not a JSON object");
  }
  Reader reader(object);
  const auto& type = reader.string(MessageKeys::type);
  for (std::size_t i = 0; i < kTypeNames.size(); ++i) {
    if (kTypeNames[i] == type) {
      Message message{kDecoders[i](reader)};
      return message;
    }
  }
  Reader::refuse(MessageKeys::type, "unknown editor message type " + type);
}

EditorToHostMessage EditorToHostMessage::decode(std::string_view jsonText) {
  nlohmann::json object;
  try {
    object = nlohmann::json::parse(jsonText);
  } catch (const nlohmann::json::exception& error) {
    throw EditorDecodingError(Kind::dataCorrupted, "",
                              std::string("an editor message is not valid JSON: ") + error.what());
  }
  return fromJson(object);
}

}  // namespace kivo
