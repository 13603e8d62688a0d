/*
 * Turns a host message into the JSON object that the editor page reads. toJson creates a Writer
 * that already holds the type name, and std::visit then picks the encode overload for the payload,
 * which adds its keys and moves the finished object out. Because ordered_json keeps insertion
 * order, the order of the put calls is the order of the keys in the output. The reply to a
 * "changes" message is built separately, without a Writer.
 */
#include "editor/host_to_editor_message.h"

#include <algorithm>
#include <array>

#include "editor/editor_bridge.h"
#include "editor/editor_decoding_error.h"
#include "editor/theme.h"

namespace kivo {

namespace {

using Json = nlohmann::ordered_json;
using Message = HostToEditorMessage;

// Indexed by the variant's index, so the names must stand in the order of Payload's alternatives:
// SetRevision is alternative 2 and gets "setRevision". The array size follows the variant, but
// swapped names still compile, and a forgotten one leaves an empty name at the end.
constexpr std::array<std::string_view, std::variant_size_v<Message::Payload>> kTypeNames{
    "loadNote",        "applyExternalChange",
    "setRevision",     "requestChecksum",
    "searchHighlight", "applyCommand",
    "scrollToHeading", "completionResults",
    "tagIcons",        "setSettings",
    "selectRange",     "freezeForClose",
    "unfreeze",        "focus"};

// Writes the payload keys of one message in their fixed order.
class Writer {
 public:
  // Written on construction, so "type" comes before the payload keys.
  explicit Writer(std::string_view type) {
    json_[std::string(keyName(MessageKeys::type))] = std::string(type);
  }

  template <typename Value>
  Writer& put(MessageKeys key, Value&& value) {
    // Parentheses, not braces: a braced nlohmann value can end up wrapped in a one-element array.
    json_[std::string(keyName(key))] = Json(std::forward<Value>(value));
    return *this;
  }
  template <typename Value>
  Writer& putIf(MessageKeys key, const std::optional<Value>& value) {
    // An absent value leaves the key out instead of writing null.
    if (value) put(key, *value);
    return *this;
  }
  Writer& putNumber(MessageKeys key, double value) {
    // JSON has no NaN or infinity, and nlohmann would write them as null, so the number is checked
    // before it is stored.
    return put(key, detail::finiteNumber(keyName(key), value));
  }

  // Empties the writer, so it has to be the last call on it.
  Json take() { return std::move(json_); }

 private:
  Json json_ = Json::object();
};

Json encode(Writer& w, const Message::LoadNote& m) {
  w.put(MessageKeys::noteId, m.noteId)
      .put(MessageKeys::text, m.text)
      .put(MessageKeys::revision, m.revision)
      .put(MessageKeys::readOnly, m.readOnly);
  if (m.selection) w.put(MessageKeys::selection, toJson(*m.selection));
  if (m.scrollTop) w.putNumber(MessageKeys::scrollTop, *m.scrollTop);
  if (m.foldState) {
    Json folds = Json::array();
    // Folds past the limit are dropped from the end. A present but empty list still writes an
    // empty array, unlike an absent one, which writes no key.
    const auto count = std::min(m.foldState->size(), EditorBridge::maxFoldEntries);
    for (std::size_t i = 0; i < count; ++i) folds.push_back(toJson((*m.foldState)[i]));
    w.put(MessageKeys::foldState, std::move(folds));
  }
  return w.take();
}

Json encode(Writer& w, const Message::ApplyExternalChange& m) {
  return w.put(MessageKeys::noteId, m.noteId)
      .put(MessageKeys::revision, m.revision)
      .put(MessageKeys::changeSet, m.changeSet.toJson())
      .take();
}

Json encode(Writer& w, const Message::SetRevision& m) {
  return w.put(MessageKeys::noteId, m.noteId).put(MessageKeys::revision, m.revision).take();
}

Json encode(Writer& w, const Message::RequestChecksum& m) {
  return w.put(MessageKeys::requestId, m.requestId).take();
}

Json encode(Writer& w, const Message::SearchHighlight& m) {
  return w.put(MessageKeys::noteId, m.noteId)
      .put(MessageKeys::query, m.query)
      .put(MessageKeys::terms, m.terms)
      .take();
}

Json encode(Writer& w, const Message::ApplyCommand& m) {
  w.put(MessageKeys::name, toJson(m.name));
  if (m.args) {
    // Arguments that are present but empty go out as an empty object, so the page can tell them
    // from absent ones.
    Json args = Json::object();
    for (const auto& [name, argument] : *m.args) args[name] = toJson(argument);
    w.put(MessageKeys::args, std::move(args));
  }
  return w.take();
}

Json encode(Writer& w, const Message::ScrollToHeading& m) {
  return w.put(MessageKeys::noteId, m.noteId).put(MessageKeys::index, m.index).take();
}

Json encode(Writer& w, const Message::CompletionResults& m) {
  Json items = Json::array();
  for (const auto& item : m.items) items.push_back(Json(item));
  return w.put(MessageKeys::requestId, m.requestId)
      .put(MessageKeys::items, std::move(items))
      .take();
}

Json encode(Writer& w, const Message::TagIcons& m) {
  return w.put(MessageKeys::icons, m.icons).take();
}

Json encode(Writer& w, const Message::SetSettings& m) {
  const auto& s = m.settings;
  w.putIf(MessageKeys::hideMarkdown, s.hideMarkdown)
      .putIf(MessageKeys::autoSortTodos, s.autoSortTodos)
      .putIf(MessageKeys::showHeadingLevels, s.showHeadingLevels)
      .putIf(MessageKeys::autocomplete, s.autocomplete)
      .putIf(MessageKeys::typewriterMode, s.typewriterMode);
  // Typography and theme are filtered here, at the last step, so the caller's settings stay as
  // they are and only the output is cut down.
  if (s.typography) w.put(MessageKeys::typography, toJson(s.typography->sanitized()));
  if (s.theme) w.put(MessageKeys::theme, validateThemeVariables(*s.theme));
  if (s.appearance) w.put(MessageKeys::appearance, toJson(*s.appearance));
  return w.putIf(MessageKeys::reduceMotion, s.reduceMotion).take();
}

Json encode(Writer& w, const Message::SelectRange& m) {
  return w.put(MessageKeys::noteId, m.noteId)
      .put(MessageKeys::anchor, m.anchor)
      .put(MessageKeys::head, m.head)
      .take();
}

Json encode(Writer& w, const Message::FreezeForClose& m) {
  return w.put(MessageKeys::requestId, m.requestId).put(MessageKeys::noteId, m.noteId).take();
}

Json encode(Writer& w, const Message::Unfreeze& m) {
  return w.put(MessageKeys::requestId, m.requestId).put(MessageKeys::noteId, m.noteId).take();
}

// No payload keys: the object holds just "type".
Json encode(Writer& w, const Message::Focus&) { return w.take(); }

}  // namespace

std::string_view HostToEditorMessage::type() const noexcept { return kTypeNames[payload.index()]; }

nlohmann::ordered_json toJson(const HostToEditorMessage& message) {
  Writer writer(message.type());
  // A new Payload alternative needs its own encode overload, or this call does not compile.
  return std::visit([&](const auto& payload) { return encode(writer, payload); }, message.payload);
}

nlohmann::ordered_json toJson(const ChangesReply& reply) {
  switch (reply.status) {
    case ChangesReply::Status::acked:
      return {{"status", "acked"}, {"revision", reply.revision}};
    case ChangesReply::Status::duplicate:
      return {{"status", "duplicate"}, {"revision", reply.revision}};
    case ChangesReply::Status::needsFullText:
      break;
  }
  // Here the revision goes under another key: needsFullText(7) becomes status "needsFullText" with
  // currentRevision 7, while acked(7) has revision 7.
  return {{"status", "needsFullText"}, {"currentRevision", reply.revision}};
}

}  // namespace kivo
