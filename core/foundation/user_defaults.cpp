#include "foundation/user_defaults.h"

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <thread>

#include "foundation/app_identity.h"
#include "foundation/durable_file.h"
#include "foundation/log.h"

namespace kivo {

namespace {

const Log& preferencesLog() { return Log::of("preferences"); }

// Preferences are the user's own: nobody else reads them.
constexpr mode_t kFileMode = 0600;
constexpr std::size_t kMaxFileBytes = 4 * 1024 * 1024;

// The file's bytes for these values.
std::string fileBytes(const nlohmann::json& values) { return values.dump(2) + "\n"; }

void writeDefaultsFile(const std::filesystem::path& folder, const std::filesystem::path& file,
                       const std::string& bytes) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) throw FileError("create folder", folder, error.value());
  writeFileDurably(file, bytes, kFileMode);
}

}  // namespace

// One thread that writes the newest bytes it was given; older bytes not yet taken are dropped.
// It writes what is pending before it ends.
struct UserDefaults::Writer {
  Writer(std::filesystem::path folder, std::filesystem::path file)
      : folder(std::move(folder)), file(std::move(file)), thread([this] { run(); }) {}
  ~Writer() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    changed.notify_all();
    thread.join();
  }

  void write(std::string bytes) {
    {
      std::lock_guard lock(mutex);
      next = std::move(bytes);
    }
    changed.notify_all();
  }

  void flush() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [this] { return !next && !busy; });
  }

  void run() {
    std::unique_lock lock(mutex);
    for (;;) {
      changed.wait(lock, [this] { return next || stopping; });
      if (!next) return;
      const std::string bytes = std::move(*next);
      next.reset();
      busy = true;
      lock.unlock();
      try {
        writeDefaultsFile(folder, file, bytes);
      } catch (const std::exception& error) {
        preferencesLog().error("could not write the preferences " + file.string() + ": " +
                               error.what());
      }
      lock.lock();
      busy = false;
      changed.notify_all();
    }
  }

  const std::filesystem::path folder;
  const std::filesystem::path file;
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<std::string> next;
  bool busy = false;
  bool stopping = false;
  // Last: it starts once the rest is made.
  std::thread thread;
};

std::optional<nlohmann::json> UserDefaults::decode(std::string_view bytes) {
  nlohmann::json values = nlohmann::json::parse(bytes, nullptr, /*allow_exceptions=*/false);
  if (!values.is_object()) return std::nullopt;
  return values;
}

UserDefaults::UserDefaults(std::filesystem::path folder, std::string domain)
    : folder_(std::move(folder)), domain_(std::move(domain)) {
  const std::filesystem::path file = fileURL();
  std::optional<std::string> bytes;
  std::string reason;
  try {
    bytes = readFileIfExists(file, kMaxFileBytes);
    if (!bytes) return;
    if (auto decoded = decode(*bytes)) {
      values_ = std::move(*decoded);
      return;
    }
    reason = "not a JSON object";
  } catch (const std::exception& error) {
    reason = error.what();
  }
  readable_ = false;
  const std::filesystem::path aside = file.string() + ".unreadable";
  std::error_code error;
  std::filesystem::rename(file, aside, error);
  preferencesLog().error("preferences " + file.string() + " are unreadable (" + reason +
                         "); using the defaults" +
                         (error ? std::string(", and they could not be moved aside: ") +
                                      error.message()
                                : ", kept as " + aside.filename().string()));
}

std::filesystem::path UserDefaults::preferencesFolder(const Environment& environment) {
  auto found = environment.find("XDG_CONFIG_HOME");
  if (found != environment.end() && !found->second.empty() && found->second[0] == '/') {
    return std::filesystem::path(found->second).lexically_normal() / "kivonotes";
  }
  return AppPaths::homeDirectory(environment) / ".config" / "kivonotes";
}

UserDefaults UserDefaults::standard() {
  return UserDefaults(preferencesFolder(processEnvironment()),
                      AppIdentity::current().bundleIdentifier());
}

std::filesystem::path UserDefaults::fileURL() const { return folder_ / (domain_ + ".json"); }

std::optional<nlohmann::json> UserDefaults::object(std::string_view key) const {
  auto found = values_.find(key);
  if (found == values_.end()) return std::nullopt;
  return *found;
}

std::optional<bool> UserDefaults::boolean(std::string_view key) const {
  auto found = values_.find(key);
  if (found == values_.end() || !found->is_boolean()) return std::nullopt;
  return found->get<bool>();
}

std::optional<std::string> UserDefaults::string(std::string_view key) const {
  auto found = values_.find(key);
  if (found == values_.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

std::vector<std::string> UserDefaults::keys() const {
  std::vector<std::string> keys;
  for (auto it = values_.begin(); it != values_.end(); ++it) keys.push_back(it.key());
  return keys;
}

void UserDefaults::set(std::string_view key, nlohmann::json value) {
  // A pending soon write must not land over this one.
  flush();
  nlohmann::json next = values_;
  next[std::string(key)] = std::move(value);
  save(next);
  values_ = std::move(next);
}

void UserDefaults::remove(std::string_view key) {
  if (!values_.contains(key)) return;
  flush();
  nlohmann::json next = values_;
  next.erase(std::string(key));
  save(next);
  values_ = std::move(next);
}

void UserDefaults::setSoon(std::string_view key, nlohmann::json value) {
  values_[std::string(key)] = std::move(value);
  saveSoon();
}

void UserDefaults::removeSoon(std::string_view key) {
  if (!values_.contains(key)) return;
  values_.erase(std::string(key));
  saveSoon();
}

void UserDefaults::saveSoon() {
  if (!writer_) writer_ = std::make_shared<Writer>(folder_, fileURL());
  writer_->write(fileBytes(values_));
}

void UserDefaults::flush() const {
  if (writer_) writer_->flush();
}

void UserDefaults::save(const nlohmann::json& values) const {
  writeDefaultsFile(folder_, fileURL(), fileBytes(values));
}

}  // namespace kivo
