#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace kivo {

// One wiki link as written: target, optional heading and alias, each whitespace-collapsed.
struct WikiLinkRef {
  std::string target;
  std::optional<std::string> heading;
  std::optional<std::string> alias;

  bool operator==(const WikiLinkRef&) const = default;
};

struct HeadingRef {
  int level = 1;
  std::string text;
  int line = 1;  // 1-based, front matter lines included

  bool operator==(const HeadingRef&) const = default;
};

struct AttachmentRef {
  std::string filename;  // percent-decoded link destination
  bool isImage = false;
  std::map<std::string, std::string> metadata;

  bool operator==(const AttachmentRef&) const = default;
};

struct NoteMetadata {
  std::string title;
  std::string subtitle;
  std::vector<std::string> tags;
  int openTodos = 0;
  int doneTodos = 0;
  std::vector<WikiLinkRef> wikiLinks;
  std::vector<HeadingRef> headings;
  std::vector<AttachmentRef> attachments;
  bool hasCode = false;
  bool hasInlineCode = false;
  bool isEmpty = true;

  bool operator==(const NoteMetadata&) const = default;
};

// JSON forms. Keys are written in field order; reading requires every key (a WikiLinkRef's
// heading and alias may be missing or null) and throws nlohmann's error on a missing key or a
// value of the wrong type.
void to_json(nlohmann::ordered_json& j, const WikiLinkRef& v);
void from_json(const nlohmann::ordered_json& j, WikiLinkRef& v);
void to_json(nlohmann::ordered_json& j, const HeadingRef& v);
void from_json(const nlohmann::ordered_json& j, HeadingRef& v);
void to_json(nlohmann::ordered_json& j, const AttachmentRef& v);
void from_json(const nlohmann::ordered_json& j, AttachmentRef& v);
void to_json(nlohmann::ordered_json& j, const NoteMetadata& v);
void from_json(const nlohmann::ordered_json& j, NoteMetadata& v);

std::size_t hashValue(const WikiLinkRef& v);
std::size_t hashValue(const HeadingRef& v);
std::size_t hashValue(const AttachmentRef& v);

}  // namespace kivo

template <>
struct std::hash<kivo::WikiLinkRef> {
  std::size_t operator()(const kivo::WikiLinkRef& v) const { return kivo::hashValue(v); }
};
template <>
struct std::hash<kivo::HeadingRef> {
  std::size_t operator()(const kivo::HeadingRef& v) const { return kivo::hashValue(v); }
};
template <>
struct std::hash<kivo::AttachmentRef> {
  std::size_t operator()(const kivo::AttachmentRef& v) const { return kivo::hashValue(v); }
};
