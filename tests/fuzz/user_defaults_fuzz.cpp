// A preferences file is outside input (edited by hand, left by another version, damaged): any
// bytes either decode to an object that the store reads, and writes back to the same values, or
// the file is moved aside unchanged and the store starts empty.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "foundation/durable_file.h"
#include "foundation/log.h"
#include "foundation/user_defaults.h"
#include "fuzz_check.h"
#include "fuzz_folder.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using kivo::fuzz::check;
  // One folder for the run, made again for each input and removed when the run ends.
  static const struct RunFolder {
    std::filesystem::path path = kivo::fuzz::privateFolder("user-defaults-fuzz");
    ~RunFolder() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  } run;
  const std::filesystem::path& folder = run.path;
  static const bool quiet = [] {
    kivo::Log::setSink([](kivo::LogLevel, std::string_view, std::string_view) {});
    return true;
  }();
  (void)quiet;
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const auto decoded = kivo::UserDefaults::decode(bytes);
  if (decoded) check(decoded->is_object());

  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  const std::filesystem::path file = folder / "domain.json";
  kivo::writeFileDurably(file, bytes);
  kivo::UserDefaults defaults(folder, "domain");
  check(defaults.wasReadable() == decoded.has_value());
  if (!decoded) {
    check(defaults.keys().empty());
    check(!std::filesystem::exists(file));
    check(kivo::readFileIfExists(folder / "domain.json.unreadable") == bytes);
    return 0;
  }
  for (const auto& key : defaults.keys()) {
    check(defaults.object(key) == decoded->at(key));
    if (defaults.boolean(key)) check(decoded->at(key).is_boolean());
    if (defaults.string(key)) check(decoded->at(key).is_string());
  }
  defaults.set("fuzz.marker", true);
  const auto written = kivo::UserDefaults::decode(*kivo::readFileIfExists(file));
  check(written.has_value());
  for (const auto& key : defaults.keys()) check(written->at(key) == *defaults.object(key));
  return 0;
}
