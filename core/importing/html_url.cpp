// A small RFC 3986 reference resolver for image sources relative to a page's address.
#include <string>
#include <vector>

#include "importing/html_renderer.h"

namespace kivo {

namespace {

// Section 5.2.4.
std::string removeDotSegments(std::string_view input) {
  std::vector<std::string_view> output;
  bool trailingSlash = false;
  const bool absolute = input.starts_with('/');
  std::size_t i = absolute ? 1 : 0;
  while (i <= input.size()) {
    const std::size_t slash = input.find('/', i);
    const std::size_t end = slash == std::string_view::npos ? input.size() : slash;
    const std::string_view segment = input.substr(i, end - i);
    const bool last = slash == std::string_view::npos;
    if (segment == ".") {
      trailingSlash = last;
    } else if (segment == "..") {
      if (!output.empty()) output.pop_back();
      trailingSlash = last;
    } else {
      output.push_back(segment);
      trailingSlash = false;
    }
    if (last) break;
    i = end + 1;
  }
  std::string out = absolute ? "/" : "";
  for (std::size_t k = 0; k < output.size(); ++k) {
    if (k > 0) out += '/';
    out += output[k];
  }
  if (trailingSlash && !out.ends_with('/')) out += '/';
  return out;
}

}  // namespace

std::optional<URLReference> resolvedURL(std::string_view base, std::string_view reference) {
  const URLReference b = URLReference::parse(base);
  if (!b.scheme) return std::nullopt;
  const URLReference r = URLReference::parse(reference);
  URLReference t;
  if (r.scheme) {
    t = r;
    t.path = removeDotSegments(r.path);
    return t;
  }
  t.scheme = b.scheme;
  t.fragment = r.fragment;
  if (r.authority) {
    t.authority = r.authority;
    t.path = removeDotSegments(r.path);
    t.query = r.query;
    return t;
  }
  t.authority = b.authority;
  if (r.path.empty()) {
    t.path = b.path;
    t.query = r.query ? r.query : b.query;
    return t;
  }
  t.query = r.query;
  if (r.path.starts_with('/')) {
    t.path = removeDotSegments(r.path);
  } else if (b.authority && b.path.empty()) {
    t.path = removeDotSegments("/" + r.path);
  } else {
    const std::size_t slash = b.path.rfind('/');
    t.path = removeDotSegments(
        (slash == std::string::npos ? std::string() : b.path.substr(0, slash + 1)) + r.path);
  }
  return t;
}

}  // namespace kivo
