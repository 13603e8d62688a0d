/*
 * Turns the optional JSON information into the trimmed texts of the About window and words its
 * version line. Missing or unsuitable values become empty text, so reading does not fail on them.
 */
#include "updates/about_info.h"

#include "foundation/app_identity.h"

namespace kivo {

std::string AboutInfo::infoValue(const std::optional<nlohmann::json>& information,
                                 std::string_view key) {
  if (!information || !information->is_object()) return {};
  const auto found = information->find(key);
  if (found == information->end() || !found->is_string()) return {};
  const std::string& text = found->get_ref<const std::string&>();
  const std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  // For " 1.2" followed by a tab, the first kept position is 1 and the last is 3, so 3 characters
  // are taken: "1.2".
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

AboutInfo AboutInfo::read(const std::optional<nlohmann::json>& information) {
  AboutInfo info;
  // The name is replaced only by real text, so the fallback name survives a missing or blank
  // value.
  if (std::string name = infoValue(information, nameKey); !name.empty()) info.name = name;
  info.version = infoValue(information, versionKey);
  info.build = infoValue(information, buildKey);
  info.copyright = infoValue(information, copyrightKey);
  return info;
}

AboutInfo AboutInfo::current() { return read(ResourceBundle::main().information()); }

std::string AboutInfo::versionLine() const {
  if (version.empty()) return build.empty() ? std::string() : "Build " + build;
  // A build equal to the version would only repeat it, so "1.2" with build "1.2" reads "Version
  // 1.2".
  if (build.empty() || build == version) return "Version " + version;
  return "Version " + version + " (" + build + ")";
}

}  // namespace kivo
