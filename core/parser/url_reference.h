#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kivo {

// A URL reference split into the parts of RFC 3986 without resolving it. Absent parts are
// nothing, unlike empty ones, and every part keeps its percent-encoding.
struct URLReference {
  std::optional<std::string> scheme;  // as written
  std::optional<std::string> authority;
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
  bool operator==(const URLReference&) const = default;

  // Any text split at the delimiters; a scheme only where the text begins with a well-formed one
  // and its colon.
  static URLReference parse(std::string_view text);
  // Only a reference written by the rules: URL characters throughout (hasOnlyURLCharacters), a
  // colon in the first segment only after a scheme, a port of digits, one fragment. None
  // otherwise.
  static std::optional<URLReference> split(std::string_view text);
  // The host of the authority, without user information and port; none without an authority.
  std::optional<std::string> host() const;
  // The parts joined again.
  std::string text() const;
};

// Only printable ASCII outside the characters URLs never carry bare ("\"<>\\^`{|}"), and every
// "%" begins an escape of two hex digits.
bool hasOnlyURLCharacters(std::string_view text);

// Schemes and hosts compare in ASCII lower case.
std::string asciiLowercased(std::string_view text);

// The items of an encoded query in order, names and values percent-decoded ("+" stays "+");
// an item without "=" has the empty value; empty items are skipped. None when a name or value
// does not decode to UTF-8.
std::optional<std::vector<std::pair<std::string, std::string>>> decodedQueryItems(
    std::string_view query);

}  // namespace kivo
