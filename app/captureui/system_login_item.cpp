#include "captureui/system_login_item.h"

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "foundation/app_identity.h"
#include "foundation/durable_file.h"
#include "foundation/user_defaults.h"

namespace kivo {

namespace {

// The Exec value of a desktop entry: the path quoted as one argument, then escaped as a string
// value, with field codes kept literal.
std::string execValue(const std::filesystem::path& executable) {
  const std::string path = executable.string();
  std::string quoted = "\"";
  for (const char c : path) {
    if (c == '\n' || c == '\r') {
      throw std::runtime_error("the path of Kivo Notes holds a line break");
    }
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  std::string value;
  for (const char c : quoted) {
    if (c == '\\')
      value += "\\\\";
    else if (c == '%')
      value += "%%";
    else
      value += c;
  }
  return value;
}

}  // namespace

SystemLoginItem SystemLoginItem::live() {
  const std::filesystem::path config =
      UserDefaults::preferencesFolder(processEnvironment()).parent_path();
  const std::string name =
      AppIdentity::current() == AppIdentity::dev ? "kivonotes-dev.desktop" : "kivonotes.desktop";
  std::error_code error;
  std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
  return SystemLoginItem(config / "autostart" / name, executable);
}

SystemLoginItem::SystemLoginItem(std::filesystem::path entryFile, std::filesystem::path executable)
    : entryFile_(std::move(entryFile)), executable_(std::move(executable)) {}

std::string SystemLoginItem::entryText() const {
  return "[Desktop Entry]\nType=Application\nName=Kivo Notes\nExec=" + execValue(executable_) +
         "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
}

bool SystemLoginItem::isEnabled() const {
  std::ifstream in(entryFile_);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  try {
    return text.str().find("\nExec=" + execValue(executable_) + "\n") != std::string::npos;
  } catch (const std::exception&) {
    return false;
  }
}

void SystemLoginItem::setEnabled(bool enabled) {
  if (!enabled) {
    std::error_code error;
    const bool removed = std::filesystem::remove(entryFile_, error);
    if (error) {
      throw std::runtime_error("could not remove " + entryFile_.string() + ": " + error.message());
    }
    if (removed) fsyncDirectory(entryFile_.parent_path());
    return;
  }
  if (executable_.empty()) throw std::runtime_error("the path of Kivo Notes is unknown");
  const std::string text = entryText();
  std::error_code error;
  std::filesystem::create_directories(entryFile_.parent_path(), error);
  if (error) {
    throw std::runtime_error("could not create " + entryFile_.parent_path().string() + ": " +
                             error.message());
  }
  writeFileDurably(entryFile_, text);
}

}  // namespace kivo
