// The renderer's links and images: destinations, embedded data images, images beside the page
// and remote ones.
#include <algorithm>
#include <utility>

#include "attachments/attachment_markdown.h"
#include "crypto/digest.h"
#include "foundation/base64.h"
#include "foundation/collapse_whitespace.h"
#include "foundation/filename_key.h"
#include "importing/attachment_link_rewriter.h"
#include "importing/html_renderer.h"
#include "parser/link_destination.h"
#include "parser/scalar_text.h"

namespace kivo {

std::string Renderer::link(const HTMLElement& element, const std::string& content) const {
  const std::string* hrefAttribute = element.attribute("href");
  const std::string href(trimmed(hrefAttribute ? *hrefAttribute : "", isWhitespaceScalar));
  const std::string label(
      trimmed(HTMLToMarkdown::collapseSpaces(HTMLToMarkdown::plainText(element.children, false)),
              isWhitespaceScalar));
  const std::string lowered = asciiLowercased(href);
  if (href.empty() || label.empty() || lowered.starts_with("javascript:")) return content;
  if (isGeneric && !HTMLToMarkdown::linkURL(href)) return content;
  const std::string destination = detail::linkDestination(href);
  if (label == href) return href.find(' ') == std::string::npos ? href : "<" + destination + ">";
  if (lowered.starts_with("mailto:") && href.substr(7) == label) return label;
  std::string text = content;
  std::replace(text.begin(), text.end(), '\n', ' ');
  return "[" + std::string(trimmed(text, detail::isHorizontalWhitespace)) + "](" + destination +
         ")";
}

std::string Renderer::image(const HTMLElement& element) {
  const std::string* srcAttribute = element.attribute("src");
  const std::string src(trimmed(srcAttribute ? *srcAttribute : "", isWhitespaceScalar));
  const std::string lowered = asciiLowercased(src);
  if (lowered.starts_with("data:")) {
    const std::size_t comma = src.find(',');
    const std::size_t semicolon = src.find(';');
    if (comma == std::string::npos || semicolon == std::string::npos || semicolon > comma ||
        lowered.substr(semicolon, comma - semicolon).find("base64") == std::string::npos) {
      ++undecodableImages;
      return {};
    }
    const std::string_view payload = std::string_view(src).substr(comma + 1);
    if (imageLimits) {
      const std::int64_t estimate = static_cast<std::int64_t>(payload.size() / 4 * 3 + 3);
      if (estimate > imageLimits->each || estimate + decodedBytes > imageLimits->total) {
        ++oversizedImages;
        return {};
      }
    }
    std::string alphabet;
    alphabet.reserve(payload.size());
    for (char c : payload)
      if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
          c == '/' || c == '=')
        alphabet += c;
    std::optional<std::string> bytes = base64Decode(alphabet);
    if (!bytes || bytes->empty()) {
      ++undecodableImages;
      return {};
    }
    decodedBytes += static_cast<std::int64_t>(bytes->size());
    const std::string extension = HTMLToMarkdown::imageExtension(lowered.substr(5, semicolon - 5));
    const std::string name = imageName(std::move(*bytes), extension);
    return "![](" + AttachmentMarkdown::percentEncoded(name, unreservedURLCharacters) + ")";
  }
  if (lowered.starts_with("http://") || lowered.starts_with("https://"))
    return "![](" + detail::linkDestination(src) + ")";
  if (std::optional<std::string> relative = relativeImage(element, src)) return *relative;
  if (std::optional<std::string> remote = remoteImageURL(src)) return "![](" + *remote + ")";
  ++unsupportedImages;
  return {};
}

std::string Renderer::imageName(std::string bytes, const std::string& extension) {
  const std::string digest = hexDigest(sha256(bytes));
  if (const auto found = nameByDigest.find(digest); found != nameByDigest.end())
    return found->second;
  std::string name = "image." + extension;
  for (int n = 2; usedKeys.contains(FilenameKey::make(name)); ++n)
    name = "image " + std::to_string(n) + "." + extension;
  usedKeys.insert(FilenameKey::make(name));
  nameByDigest.emplace(digest, name);
  images.push_back(ImportedAttachment{name, std::move(bytes), std::nullopt});
  return name;
}

std::optional<std::string> Renderer::relativeImage(const HTMLElement& element,
                                                   const std::string& src) const {
  if (!keepsRelativeImages) return std::nullopt;
  const std::optional<std::string> key = HTMLToMarkdown::relativeImageName(src);
  if (!key) return std::nullopt;
  const std::string extension = detail::lowercasedExtension(*key);
  if (std::find(imageFileExtensions.begin(), imageFileExtensions.end(), extension) ==
      imageFileExtensions.end())
    return std::nullopt;
  const std::string* altAttribute = element.attribute("alt");
  std::string alt = altAttribute ? *altAttribute : "";
  std::replace(alt.begin(), alt.end(), '\n', ' ');
  std::string escapedAlt;
  for (char c : HTMLToMarkdown::normalizeSpaces(alt)) {
    if (c == '\\' || c == '[' || c == ']') escapedAlt += '\\';
    escapedAlt += c;
  }
  return "![" + escapedAlt + "](" + detail::linkDestination(src) + ")";
}

std::optional<std::string> Renderer::remoteImageURL(const std::string& src) const {
  if (!baseURL || src.empty()) return std::nullopt;
  std::string reference;
  for (char c : src) reference += c == ' ' ? std::string("%20") : std::string(1, c);
  const std::optional<URLReference> resolved = resolvedURL(*baseURL, reference);
  if (!resolved) return std::nullopt;
  const std::string scheme = asciiLowercased(*resolved->scheme);
  if ((scheme != "http" && scheme != "https") || resolved->host().value_or("").empty())
    return std::nullopt;
  return resolved->text();
}

void Renderer::registerRelativeImages(std::span<const HTMLNode> nodes) {
  std::vector<const HTMLNode*> work;
  for (const HTMLNode& node : nodes) work.push_back(&node);
  while (!work.empty()) {
    const HTMLElement* element = elementOf(*work.back());
    work.pop_back();
    if (element == nullptr) continue;
    if (element->name == "img")
      if (const std::string* src = element->attribute("src"))
        if (std::optional<std::string> key = HTMLToMarkdown::relativeImageName(*src))
          usedKeys.insert(FilenameKey::make(*key));
    for (const HTMLNode& child : element->children) work.push_back(&child);
  }
}

std::vector<std::string> Renderer::rendererWarnings() const {
  std::vector<std::string> warnings;
  if (undecodableImages >= 1)
    warnings.push_back(std::to_string(undecodableImages) +
                       " embedded image(s) could not be decoded");
  if (unsupportedImages > 0)
    warnings.push_back(std::to_string(unsupportedImages) +
                       " image(s) without embedded data skipped");
  return warnings;
}

}  // namespace kivo
