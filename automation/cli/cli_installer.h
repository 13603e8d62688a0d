#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/durable_file.h"
#include "foundation/error.h"

namespace kivo {

// Makes the `kivonotes` executable reachable from a terminal: a symbolic link in ~/.local/bin
// that it creates and removes itself, and a sudo command for the user to run for the system
// folder. Every change of the folder entry is one atomic exclusive rename or swap, and what it
// displaced is looked at afterwards, so another process changing the entry at the same moment
// never makes it replace or remove a file that is not its own link.
struct CLIInstaller {
  static constexpr std::string_view commandName = "kivonotes";

  enum class Destination {
    userLocalBin,  // ".local/bin" under `home`
    usrLocalBin,   // `systemBin`
  };

  // What is at a path, without following a final symbolic link.
  enum class EntryKind { missing, symbolicLink, other };

  struct Status {
    enum class Kind { installed, notInstalled, occupiedByFile };
    Kind kind = Kind::notInstalled;
    // installed: the link's destination text is the path of `binary`.
    bool pointsHere = false;

    static Status installed(bool pointsHere) { return {Kind::installed, pointsHere}; }
    static Status notInstalled() { return {Kind::notInstalled, false}; }
    // Anything but a symbolic link, or an entry that cannot be examined.
    static Status occupiedByFile() { return {Kind::occupiedByFile, false}; }
    bool operator==(const Status&) const = default;
  };

  class InstallError : public Error {
   public:
    enum class Kind { unsafeFolder, failed, occupiedByFile, notOurs };

    static InstallError unsafeFolder(const std::filesystem::path& folder);
    static InstallError failed(std::string message);
    static InstallError occupiedByFile();
    static InstallError notOurs();

    Kind kind() const noexcept { return kind_; }
    // unsafeFolder: the folder's path; failed: the message.
    const std::string& detail() const noexcept { return detail_; }
    friend bool operator==(const InstallError& a, const InstallError& b) noexcept {
      return a.kind_ == b.kind_ && a.detail_ == b.detail_;
    }

   private:
    InstallError(Kind kind, std::string detail, std::string message)
        : Error(std::move(message)), kind_(kind), detail_(std::move(detail)) {}
    Kind kind_;
    std::string detail_;
  };

  // `userID` is the process's real user id; `beforeChange` is empty.
  CLIInstaller(std::filesystem::path home, std::filesystem::path binary,
               std::filesystem::path systemBin);

  std::filesystem::path home;
  // The installed executable the links point at.
  std::filesystem::path binary;
  // "/usr/local/bin" in the application.
  std::filesystem::path systemBin;
  std::uint32_t userID;
  // Runs just before install or uninstall changes the folder entry, so that a test can change
  // the entry at the moment a race matters.
  std::function<void()> beforeChange;

  // Whether `binary` is a regular file this process may execute.
  bool canRunBinary() const;
  std::filesystem::path folder(Destination destination) const;
  std::filesystem::path linkPath(Destination destination) const;
  // Never fails: an entry that cannot be examined counts as occupied.
  Status status(Destination destination) const;

  // Makes or replaces ~/.local/bin/kivonotes (a link to another program is replaced, anything
  // else is left alone); nothing to do when it already points at `binary`. Throws InstallError.
  void install() const;
  // Removes ~/.local/bin/kivonotes when it is a link to `binary`; nothing to do when nothing is
  // there. Throws InstallError.
  void uninstall() const;

  // The command that links `binary` into `systemBin`; `binary` is quoted, `systemBin` is not.
  std::string sudoCommand() const;
  // A warning when the command would not do what it says; the command must then not be offered.
  std::optional<std::string> systemCommandProblem() const;

  static EntryKind entryKind(const std::filesystem::path& path) noexcept;
  // Accepts ~/.local and ~/.local/bin only when each is a folder (links followed) owned by
  // `userID` without group or other write bit; a missing one is created with mode 0755.
  void prepareUserBin() const;
  // A new unused name beside `path` (same folder, so renames between the two are atomic).
  static std::filesystem::path temporaryPath(const std::filesystem::path& path);
  // Whether a name is one temporaryPath makes: ".morvelin-<UUID>.tmp".
  static bool isTemporaryName(std::string_view name) noexcept;
  // The exclusive lock on ~/.local/bin that install and uninstall hold, so that one never takes
  // another's temporary name for a leftover; no descriptor when there is no such folder or it is
  // not one only the user can write to.
  UniqueFd lockUserBin() const;
  // What an install or uninstall killed midway left under a temporary name: our links go, and a
  // displaced file of the user's is put back at the link path when that is free or holds a link.
  void finishInterruptedChanges() const;
  // "Could not <action>: <system text>."
  static InstallError posixFailure(std::string_view action, int code);
};

}  // namespace kivo
