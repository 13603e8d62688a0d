#include <elf.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/acknowledgements_catalog.h"
#include "foundation/app_identity.h"
#include "test_support/file_bytes.h"

namespace kivo::test {
namespace {

namespace fs = std::filesystem;
using Entry = AcknowledgementsCatalog::Entry;

// The libraries an ELF executable names for the dynamic loader (its DT_NEEDED entries). Only
// the headers and the dynamic section are read: test builds are hundreds of megabytes.
std::vector<std::string> neededLibraries(const fs::path& executable) {
  std::ifstream file(executable, std::ios::binary);
  auto read = [&](std::uint64_t offset, std::size_t size) {
    std::string bytes(size, '\0');
    file.seekg(static_cast<std::streamoff>(offset));
    if (!file.read(bytes.data(), static_cast<std::streamsize>(size)))
      throw std::runtime_error(executable.string() + " ends early");
    return bytes;
  };
  auto as = [](const std::string& bytes, auto value) {
    std::memcpy(&value, bytes.data(), sizeof value);
    return value;
  };
  const auto header = as(read(0, sizeof(Elf64_Ehdr)), Elf64_Ehdr{});
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64)
    throw std::runtime_error(executable.string() + " is no 64-bit ELF file");
  auto section = [&](std::size_t index) {
    return as(read(header.e_shoff + index * header.e_shentsize, sizeof(Elf64_Shdr)), Elf64_Shdr{});
  };
  std::vector<std::string> needed;
  for (std::size_t i = 0; i < header.e_shnum; ++i) {
    const Elf64_Shdr dynamic = section(i);
    if (dynamic.sh_type != SHT_DYNAMIC) continue;
    const Elf64_Shdr strings = section(dynamic.sh_link);
    const std::string names = read(strings.sh_offset, strings.sh_size);
    const std::string entries = read(dynamic.sh_offset, dynamic.sh_size);
    for (std::size_t off = 0; off + sizeof(Elf64_Dyn) <= entries.size(); off += sizeof(Elf64_Dyn)) {
      const auto entry = as(entries.substr(off, sizeof(Elf64_Dyn)), Elf64_Dyn{});
      if (entry.d_tag == DT_NEEDED && entry.d_un.d_val < names.size())
        needed.emplace_back(names.c_str() + entry.d_un.d_val);
    }
  }
  return needed;
}

// Which entry credits each library the programs link, by the start of its file name.
const std::vector<std::pair<std::string_view, std::string_view>> kLibraryEntries = {
    {"libQt6Core.", "Qt"},
    {"libQt6Gui.", "Qt"},
    {"libQt6Widgets.", "Qt"},
    {"libQt6DBus.", "Qt"},
    {"libQt6Network.", "Qt"},
    {"libQt6OpenGL.", "Qt"},
    {"libQt6PrintSupport.", "Qt"},
    {"libQt6Qml.", "Qt Declarative"},
    {"libQt6QmlModels.", "Qt Declarative"},
    {"libQt6Quick.", "Qt Declarative"},
    {"libQt6Positioning.", "Qt Positioning"},
    {"libQt6Svg.", "Qt SVG"},
    {"libQt6SvgWidgets.", "Qt SVG"},
    {"libQt6WebChannel.", "Qt WebChannel"},
    {"libQt6WebEngineCore.", "Qt WebEngine"},
    {"libQt6WebEngineWidgets.", "Qt WebEngine"},
    // Qt PDF is built from the Qt WebEngine sources.
    {"libQt6Pdf.", "Qt WebEngine"},
    {"libQt6PdfWidgets.", "Qt WebEngine"},
    {"libssl.", "OpenSSL"},
    {"libcrypto.", "OpenSSL"},
    {"libicuuc.", "ICU"},
    {"libicui18n.", "ICU"},
    {"libicudata.", "ICU"},
    {"libcurl.", "libcurl"},
    {"libz.", "zlib"},
    {"libarchive.", "libarchive"},
    {"libGLX.", "libglvnd"},
    {"libOpenGL.", "libglvnd"},
    {"libexpat.", "Expat"},
    {"libpam.", "Linux-PAM"},
    {"libX11.", "libX11"},
    {"libXss.", "libXScrnSaver"},
    {"libxcb.", "libxcb"},
    {"libxcb-keysyms.", "xcb-util-keysyms"},
    {"libtesseract.", "Tesseract"},
    {"liblept.", "Leptonica"},
    {"libpoppler-cpp.", "poppler"},
    {"libpoppler.", "poppler"},
    {"libheif.", "libheif"},
    {"libsecret-1.", "libsecret"},
    {"libqrencode.", "libqrencode"},
    {"libavcodec.", "FFmpeg"},
    {"libavformat.", "FFmpeg"},
    {"libavutil.", "FFmpeg"},
    {"libswscale.", "FFmpeg"},
    {"libswresample.", "FFmpeg"},
    {"libqpdf.", "qpdf"},
    {"libpulse.", "PulseAudio"},
    {"libpulsecommon-", "PulseAudio"},
    {"libpocketsphinx.", "PocketSphinx"},
    {"libsphinxbase.", "SphinxBase"},
    {"libsphinxad.", "SphinxBase"},
    {"libsystemd.", "systemd"},
    {"libglib-2.0.", "GLib"},
    {"libgobject-2.0.", "GLib"},
    {"libgio-2.0.", "GLib"},
    {"libstdc++.", "GCC runtime libraries"},
    {"libgcc_s.", "GCC runtime libraries"},
    {"libgomp.", "GCC runtime libraries"},
    // The amalgamation, built as its own shared object when our libraries are.
    {"libkivo_sqlite3.", "SQLite"},
    {"libc.", "GNU C Library"},
    {"libm.", "GNU C Library"},
    {"ld-linux", "GNU C Library"},
};

// The sanitizers' runtimes are in test builds only.
bool isSanitizerRuntime(std::string_view library) {
  for (std::string_view prefix : {"libasan.", "libubsan.", "liblsan.", "libtsan."})
    if (library.starts_with(prefix)) return true;
  return false;
}

std::optional<std::string_view> entryFor(std::string_view library) {
  for (const auto& [prefix, name] : kLibraryEntries)
    if (library.starts_with(prefix)) return name;
  return std::nullopt;
}

std::map<std::string, Entry> entriesByName(const AcknowledgementsCatalog& catalog) {
  std::map<std::string, Entry> byName;
  for (const Entry& entry : catalog.entries) byName.emplace(entry.name, entry);
  return byName;
}

class AcknowledgementsFileTest : public ::testing::Test {
 protected:
  AcknowledgementsCatalog catalog_ = AcknowledgementsCatalog::load(ResourceBundle::main());
  std::map<std::string, Entry> byName_ = entriesByName(catalog_);
};

TEST_F(AcknowledgementsFileTest, EveryLibraryTheProgramsLinkOrLoadHasItsEntry) {
  // A build of our own libraries as shared objects (the sanitized CI build) links them by name:
  // what they link counts as the programs' own.
  std::map<std::string, fs::path> ours;
  const fs::path buildDir = fs::path(KIVO_APP_BINARY).parent_path();
  for (const char* folder : {"core", "automation", "voice", "app"})
    if (fs::is_directory(buildDir / folder))
      for (const auto& item : fs::directory_iterator(buildDir / folder))
        if (item.path().filename().string().starts_with("libkivo_"))
          ours.emplace(item.path().filename().string(), item.path());
  std::set<std::string> libraries;
  std::set<std::string> visited;
  std::vector<fs::path> pending{KIVO_APP_BINARY, KIVONOTES_EXECUTABLE};
  while (!pending.empty()) {
    const fs::path file = pending.back();
    pending.pop_back();
    if (!visited.insert(file.string()).second) continue;
    for (std::string& library : neededLibraries(file)) {
      if (const auto own = ours.find(library); own != ours.end()) {
        pending.push_back(own->second);
        continue;
      }
      libraries.insert(std::move(library));
    }
  }
  ASSERT_TRUE(libraries.count("libQt6WebEngineCore.so.6")) << "the application's links unread";
  // Loaded by name when a download, the update check or a sync service request first needs it.
  libraries.insert("libcurl.so.4");
  for (const std::string& library : libraries) {
    if (isSanitizerRuntime(library)) continue;
    const std::optional<std::string_view> name = entryFor(library);
    if (!name) {
      ADD_FAILURE() << library << " is linked, and no acknowledgement names it";
      continue;
    }
    EXPECT_TRUE(byName_.count(std::string(*name))) << library << " needs the entry " << *name;
  }
}

TEST_F(AcknowledgementsFileTest, TheBundledPackagesAreListedWithTheirVersions) {
  // The editor page: every package its bundle was made from, as its source map names them.
  const auto map = nlohmann::json::parse(bytesOf(KIVO_EDITOR_SOURCE_MAP));
  std::set<std::string> packages;
  for (const auto& source : map.at("sources")) {
    const std::string path = source.get<std::string>();
    const std::size_t start = path.rfind("node_modules/");
    if (start == std::string::npos) continue;
    std::string name = path.substr(start + 13);
    const std::size_t slash = name.find('/', name.starts_with('@') ? name.find('/') + 1 : 0);
    packages.insert(name.substr(0, slash));
  }
  ASSERT_TRUE(packages.count("@codemirror/view")) << "the source map names no packages";
  // The tag icons are files of the icon set, laid out with the resources.
  ASSERT_FALSE(fs::is_empty(ResourceBundle::main().folder / "tagcons"));
  packages.insert("@tabler/icons");
  for (const std::string& package : packages) {
    SCOPED_TRACE(package);
    const auto found = byName_.find(package);
    ASSERT_TRUE(found != byName_.end()) << "bundled, and no acknowledgement names it";
    const auto manifest =
        nlohmann::json::parse(bytesOf(fs::path(KIVO_NODE_MODULES) / package / "package.json"));
    EXPECT_EQ(found->second.kind, Entry::Kind::npm);
    EXPECT_EQ(found->second.version, manifest.at("version").get<std::string>());
    EXPECT_EQ(found->second.licence, manifest.at("license").get<std::string>());
  }

  // Compiled in: the database engine and the JSON library, at the versions built.
  EXPECT_EQ(byName_.at("SQLite").version, sqlite3_libversion());
  EXPECT_EQ(byName_.at("JSON for Modern C++").version,
            std::to_string(NLOHMANN_JSON_VERSION_MAJOR) + "." +
                std::to_string(NLOHMANN_JSON_VERSION_MINOR) + "." +
                std::to_string(NLOHMANN_JSON_VERSION_PATCH));
}

TEST_F(AcknowledgementsFileTest, EveryEntryHasItsLicenceAndNoticeText) {
  EXPECT_TRUE(AcknowledgementsCatalog::entriesMissingText(catalog_).empty());
  for (const Entry& entry : catalog_.entries) {
    SCOPED_TRACE(entry.name);
    EXPECT_FALSE(entry.version.empty());
    EXPECT_FALSE(entry.usedIn.empty());
    if (entry.noticeId) {
      EXPECT_TRUE(AcknowledgementsCatalog::noticeText(entry, catalog_.texts));
    }
  }
  EXPECT_EQ(byName_.size(), catalog_.entries.size()) << "a component is listed twice";
}

}  // namespace
}  // namespace kivo::test
