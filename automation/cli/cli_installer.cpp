#include "automation/cli/cli_installer.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "automation/cli/shell_quoting.h"
#include "foundation/durable_file.h"
#include "foundation/uuid_text.h"

namespace kivo {
namespace fs = std::filesystem;

namespace {

using InstallError = CLIInstaller::InstallError;
using Status = CLIInstaller::Status;

// The destination text of a symbolic link as stored, not resolved; nullopt when unreadable.
std::optional<std::string> linkText(const fs::path& path) {
  std::error_code error;
  fs::path text = fs::read_symlink(path, error);
  if (error) return std::nullopt;
  return text.native();
}

}  // namespace

InstallError InstallError::unsafeFolder(const fs::path& folder) {
  return InstallError(
      Kind::unsafeFolder, folder.string(),
      folder.string() + " is not a folder that only you can write to, so nothing was installed.");
}

InstallError InstallError::failed(std::string message) {
  std::string copy = message;
  return InstallError(Kind::failed, std::move(copy), std::move(message));
}

InstallError InstallError::occupiedByFile() {
  return InstallError(Kind::occupiedByFile, {},
                      "A file named kivonotes is already in ~/.local/bin; it was left as it is.");
}

InstallError InstallError::notOurs() {
  return InstallError(Kind::notOurs, {},
                      "The link in ~/.local/bin points somewhere else; it was left as it is.");
}

CLIInstaller::CLIInstaller(fs::path home, fs::path binary, fs::path systemBin)
    : home(std::move(home)),
      binary(std::move(binary)),
      systemBin(std::move(systemBin)),
      userID(::getuid()) {}

bool CLIInstaller::canRunBinary() const {
  struct stat info {};
  return ::stat(binary.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         ::access(binary.c_str(), X_OK) == 0;
}

fs::path CLIInstaller::folder(Destination destination) const {
  return destination == Destination::userLocalBin ? home / ".local" / "bin" : systemBin;
}

fs::path CLIInstaller::linkPath(Destination destination) const {
  return folder(destination) / commandName;
}

CLIInstaller::EntryKind CLIInstaller::entryKind(const fs::path& path) noexcept {
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0)
    return S_ISLNK(info.st_mode) ? EntryKind::symbolicLink : EntryKind::other;
  return errno == ENOENT || errno == ENOTDIR ? EntryKind::missing : EntryKind::other;
}

Status CLIInstaller::status(Destination destination) const {
  const fs::path path = linkPath(destination);
  switch (entryKind(path)) {
    case EntryKind::missing:
      return Status::notInstalled();
    case EntryKind::other:
      return Status::occupiedByFile();
    case EntryKind::symbolicLink:
      break;
  }
  return Status::installed(linkText(path) == binary.native());
}

InstallError CLIInstaller::posixFailure(std::string_view action, int code) {
  return InstallError::failed("Could not " + std::string(action) + ": " + std::strerror(code) +
                              ".");
}

void CLIInstaller::prepareUserBin() const {
  for (const fs::path& folder : {home / ".local", home / ".local" / "bin"}) {
    struct stat info {};
    if (::stat(folder.c_str(), &info) == 0) {
      if (!S_ISDIR(info.st_mode) || info.st_uid != userID ||
          (info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        throw InstallError::unsafeFolder(folder);
      continue;
    }
    if (::mkdir(folder.c_str(), 0755) != 0) throw posixFailure("create " + folder.string(), errno);
    // The rights are set on the folder just made, never on something put in its place since.
    UniqueFd made(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (made.get() < 0 || ::fchmod(made.get(), 0755) != 0)
      throw posixFailure("set the rights of " + folder.string(), errno);
  }
}

fs::path CLIInstaller::temporaryPath(const fs::path& path) {
  return path.parent_path() / (".morvelin-" + newUUIDText() + ".tmp");
}

bool CLIInstaller::isTemporaryName(std::string_view name) noexcept {
  constexpr std::string_view prefix = ".morvelin-";
  constexpr std::string_view suffix = ".tmp";
  return name.size() == prefix.size() + 36 + suffix.size() && name.starts_with(prefix) &&
         name.ends_with(suffix) && isUUIDText(name.substr(prefix.size(), 36));
}

UniqueFd CLIInstaller::lockUserBin() const {
  const fs::path bin = folder(Destination::userLocalBin);
  UniqueFd fd(::open(bin.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return fd;  // missing or no folder: prepareUserBin decides
  // Nothing is looked at in a folder others could write to; the install refuses it later.
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || info.st_uid != userID ||
      (info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return UniqueFd(-1);
  while (::flock(fd.get(), LOCK_EX) != 0)
    if (errno != EINTR) throw posixFailure("lock " + bin.string(), errno);
  return fd;
}

void CLIInstaller::finishInterruptedChanges() const {
  const fs::path bin = folder(Destination::userLocalBin);
  const fs::path link = linkPath(Destination::userLocalBin);
  std::vector<fs::path> left;
  std::error_code error;
  for (fs::directory_iterator it(bin, error), end; !error && it != end; it.increment(error))
    if (isTemporaryName(it->path().filename().native())) left.push_back(it->path());
  for (const fs::path& temporary : left) {
    // A link there is ours: the new one, or the one a swap or an uninstall took away.
    if (entryKind(temporary) == EntryKind::symbolicLink) {
      ::unlink(temporary.c_str());
      continue;
    }
    // Anything else is the user's, displaced by a swap that was never undone: it goes back
    // when its place is free or holds a link, which is then ours and goes.
    if (exclusiveRename(temporary.native(), link.native()) == 0) continue;
    if (errno != EEXIST || entryKind(link) != EntryKind::symbolicLink) continue;
    if (exchangeRename(temporary.native(), link.native()) == 0 &&
        entryKind(temporary) == EntryKind::symbolicLink)
      ::unlink(temporary.c_str());
  }
}

void CLIInstaller::install() const {
  const UniqueFd locked = lockUserBin();
  if (locked.get() >= 0) finishInterruptedChanges();
  const Status current = status(Destination::userLocalBin);
  if (current.kind == Status::Kind::occupiedByFile) throw InstallError::occupiedByFile();
  if (current == Status::installed(true)) return;
  prepareUserBin();

  const fs::path link = linkPath(Destination::userLocalBin);
  const fs::path temporary = temporaryPath(link);
  if (::symlink(binary.c_str(), temporary.c_str()) != 0)
    throw posixFailure("create a link in ~/.local/bin", errno);
  // However this ends, a link at the temporary name is ours (the new one or the replaced one)
  // and goes; anything else there is a file that could not be put back and stays.
  struct RemoveTemporaryLink {
    const fs::path& path;
    ~RemoveTemporaryLink() {
      if (entryKind(path) == EntryKind::symbolicLink) ::unlink(path.c_str());
    }
  } cleanup{temporary};
  if (beforeChange) beforeChange();

  for (int attempt = 0; attempt < 3; ++attempt) {
    if (exclusiveRename(temporary.native(), link.native()) == 0) return;
    if (errno != EEXIST) throw posixFailure("move the new link into place", errno);
    if (exchangeRename(temporary.native(), link.native()) == 0) {
      // The new link is in place; what it displaced is now at the temporary name.
      if (entryKind(temporary) != EntryKind::other) return;
      if (exchangeRename(temporary.native(), link.native()) != 0)
        throw InstallError::failed(
            "Could not put the file that was in ~/.local/bin back; it is at " + temporary.string() +
            ".");
      throw InstallError::occupiedByFile();
    }
    // ENOENT: the entry went away between the two renames; try again.
    if (errno != ENOENT) throw posixFailure("replace the link", errno);
  }
  throw InstallError::failed("~/.local/bin/kivonotes kept changing; nothing was installed.");
}

void CLIInstaller::uninstall() const {
  const UniqueFd locked = lockUserBin();
  if (locked.get() >= 0) finishInterruptedChanges();
  const Status current = status(Destination::userLocalBin);
  if (current.kind == Status::Kind::notInstalled) return;
  if (current.kind == Status::Kind::occupiedByFile) throw InstallError::occupiedByFile();
  if (!current.pointsHere) throw InstallError::notOurs();

  const fs::path link = linkPath(Destination::userLocalBin);
  const fs::path temporary = temporaryPath(link);
  if (beforeChange) beforeChange();
  if (exclusiveRename(link.native(), temporary.native()) != 0) {
    if (errno == ENOENT) return;  // gone meanwhile
    throw posixFailure("remove the link", errno);
  }

  const EntryKind moved = entryKind(temporary);
  int unlinkError = 0;
  if (moved == EntryKind::symbolicLink && linkText(temporary) == binary.native()) {
    if (::unlink(temporary.c_str()) == 0) return;
    unlinkError = errno;
  }
  // Something else was exchanged in meanwhile, or our link could not be removed: put it back.
  if (exclusiveRename(temporary.native(), link.native()) != 0)
    throw InstallError::failed("Could not put ~/.local/bin/kivonotes back; it is at " +
                               temporary.string() + ".");
  if (unlinkError != 0) throw posixFailure("remove the link", unlinkError);
  throw moved == EntryKind::symbolicLink ? InstallError::notOurs() : InstallError::occupiedByFile();
}

std::string CLIInstaller::sudoCommand() const {
  // -n: a link already there is replaced, never followed into a folder it names.
  const std::string folder = systemBin.string();
  return "sudo mkdir -p " + folder + " && sudo ln -sfn " + shellQuoted(binary.native()) + " " +
         folder + "/" + std::string(commandName);
}

std::optional<std::string> CLIInstaller::systemCommandProblem() const {
  const Status current = status(Destination::usrLocalBin);
  if (current.kind == Status::Kind::occupiedByFile)
    return "A file or folder named kivonotes is already in /usr/local/bin. Move it away first; "
           "the command would replace it.";
  if (current == Status::installed(false) &&
      isDirectoryFollowingLinks(linkPath(Destination::usrLocalBin)))
    return "/usr/local/bin/kivonotes is a link to a folder. Remove that link first; the command "
           "would replace the link, not the folder it points to.";
  return std::nullopt;
}

}  // namespace kivo
