#pragma once

#include <map>
#include <string>
#include <string_view>

namespace kivo {

// Fixed names that still carry the earlier code word or are shared with other processes and
// the system. Each is used exactly as written; none is derived from another.
struct LegacyNames {
  static constexpr std::string_view bundleIdentifier = "com.saltfernstudio.kivonotes";
  static constexpr std::string_view syncKeychainService = "com.saltfernstudio.kivonotes.sync";
  static constexpr std::string_view noteVaultKeychainService =
      "com.saltfernstudio.kivonotes.note-vault";
  static constexpr std::string_view logSubsystem = "com.saltfernstudio.morvelin";
  static constexpr std::string_view urlScheme = "morvelin";
  static constexpr std::string_view libraryFolderName = "Morvelin";
  static constexpr std::string_view dataDirectoryVariable = "MORVELIN_DATA_DIR";
  static constexpr std::string_view databaseFileName = "Morvelin.sqlite";
  static constexpr std::string_view backupExtension = "morvelin-backup";
  static constexpr std::string_view backupTypeIdentifier = "com.saltfernstudio.morvelin.backup";
  static constexpr std::string_view noteDragType = "com.saltfernstudio.kivonotes.note-ids";
  static constexpr std::string_view tagDragType = "com.saltfernstudio.kivonotes.tag-path";
  static constexpr std::string_view redThemeId = "morvelin-red";
  static constexpr std::string_view darkThemeId = "morvelin-dark";

  // Nothing applies this to stored settings; the theme identifiers above stay in use.
  static const std::map<std::string, std::string>& themeRenames();

  LegacyNames() = delete;
};

}  // namespace kivo
