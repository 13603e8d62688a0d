#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kivo {

// A URL split into its components without resolving it against a base. Only printable ASCII
// outside the characters URLs never carry bare is accepted, and every "%" must begin an escape;
// the components keep their percent-encoding.
struct URLParts {
  std::optional<std::string> scheme;  // as written
  std::optional<std::string> authority;
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
  bool operator==(const URLParts&) const = default;

  static std::optional<URLParts> split(std::string_view text);
  // The host of the authority, without user information and port; none without an authority.
  std::optional<std::string> host() const;
  // The components joined again.
  std::string text() const;
};

// Schemes and hosts compare in ASCII lower case.
std::string asciiLowercased(std::string_view text);

// The items of an encoded query in order, names and values percent-decoded ("+" stays "+");
// an item without "=" has the empty value; empty items are skipped. None when a name or value
// does not decode to UTF-8.
std::optional<std::vector<std::pair<std::string, std::string>>> decodedQueryItems(
    std::string_view query);

}  // namespace kivo
