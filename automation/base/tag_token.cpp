#include "automation/base/tag_token.h"

#include <unordered_map>

#include "db/store_error.h"
#include "store/tag_text.h"

namespace kivo {

namespace {

// Distinct tags whose written form is remembered, per thread.
constexpr std::size_t kWrittenTagsKept = 4096;

}  // namespace

std::string tagTokenOrRaw(std::string_view path) {
  // A listing writes the same few tags again and again: each is judged once.
  thread_local std::unordered_map<std::string, std::string> written;
  std::string key(path);
  if (const auto found = written.find(key); found != written.end()) return found->second;
  std::string token;
  try {
    token = validatedTag(path).literal;
  } catch (const StoreError&) {
    token = "#" + key;
  }
  if (written.size() >= kWrittenTagsKept) written.clear();
  written.emplace(std::move(key), token);
  return token;
}

}  // namespace kivo
