// The attachments commands: list a note's files, add bytes from standard input or a download,
// delete one with its links, and copy one's bytes to standard output.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "automation/cli/read_commands.h"
#include "automation/cli/write_commands.h"
#include "automation/net/download_url.h"
#include "foundation/collapse_whitespace.h"
#include "foundation/durable_file.h"

namespace kivo {

namespace {

std::string requiredFilename(const ParsedCommand& command) {
  std::optional<std::string> name = AttachmentCommands::filenameOption(command);
  if (!name) throw AutomationError::usage("--filename is required");
  return std::move(*name);
}

std::string systemReason(const std::exception& error) {
  if (const auto* file = dynamic_cast<const FileError*>(&error)) return std::strerror(file->code());
  return error.what();
}

void listCommand(const ParsedCommand& command, const CommandEnvironment& environment) {
  const NoteSelector selector = noteSelectorOf(command);
  const AutomationService service = commandService(environment);
  std::vector<std::string> fields;
  const std::vector<AutomationService::AttachmentFile> files =
      service.attachmentFiles(selector, [&](const Note&) {
        fields = NoteRecord::parseFields(command.value("--fields"), command.spec);
      });
  std::vector<OutputRow> rows;
  for (const AutomationService::AttachmentFile& file : files) {
    OutputRow row;
    for (const std::string& field : fields)
      row.push_back(field == "size" ? FieldValue::integer(file.size)
                                    : FieldValue::string(file.filename));
    rows.push_back(std::move(row));
  }
  printRecords(rows, fields, command.outputFormat(), std::nullopt, environment);
}

void addCommand(const ParsedCommand& command, const CommandEnvironment& environment) {
  const NoteSelector selector = noteSelectorOf(command);
  const std::string filename = requiredFilename(command);
  if (environment.io.stdinIsTTY) throw AutomationError::usage("Attachment data is read from stdin; pipe a file in");
  const std::int64_t limit = std::max<std::int64_t>(environment.context.maxAttachmentBytes, 0);
  const AutomationError tooLarge = AutomationError::usage("Attachment is larger than " + byteCountText(limit));
  std::string data;
  try {
    // One byte past the limit tells an oversized input without reading all of it.
    data = environment.io.readInput(static_cast<std::size_t>(limit) + 1);
  } catch (const std::exception& error) {
    throw AutomationError(ErrorCode::internal,
                          "Standard input could not be read: " + systemReason(error));
  }
  if (static_cast<std::int64_t>(data.size()) > limit) throw tooLarge;
  if (data.empty()) throw AutomationError::usage("Attachment data is empty");
  commandService(environment)
      .addAttachment(selector, data, filename, command.has("--no-update-modified"));
}

void addURLCommand(const ParsedCommand& command, const CommandEnvironment& environment) {
  const NoteSelector selector = noteSelectorOf(command);
  const std::optional<std::string> text = command.value("--url");
  if (!text || trimmed(*text, isWhitespaceScalar).empty()) throw AutomationError::usage("--url is required");
  const DownloadURL url = parseAttachmentURL(*text);
  const std::optional<std::string> filename = AttachmentCommands::filenameOption(command);
  const bool keepModified = command.has("--no-update-modified");
  const AutomationService service = commandService(environment);
  CLIBlocking::run<MutationResult>(
      [&] { return service.addAttachmentFromURL(selector, url, filename, keepModified); });
}

void deleteCommand(const ParsedCommand& command, const CommandEnvironment& environment) {
  const NoteSelector selector = noteSelectorOf(command);
  const std::string filename = requiredFilename(command);
  commandService(environment)
      .deleteAttachment(selector, filename, command.has("--no-update-modified"));
}

void saveCommand(const ParsedCommand& command, const CommandEnvironment& environment) {
  const NoteSelector selector = noteSelectorOf(command);
  const std::string filename = requiredFilename(command);
  if (environment.io.stdoutIsTTY)
    throw AutomationError::usage("Refusing to write binary data to a terminal; redirect stdout to a file");
  const std::filesystem::path file =
      commandService(environment).attachmentFileURL(selector, filename);
  AttachmentCommands::copyToOutput(file, filename, environment.io);
}

}  // namespace

std::optional<std::string> AttachmentCommands::filenameOption(const ParsedCommand& command) {
  std::optional<std::string> name = command.value("--filename");
  if (!name || trimmed(*name, isWhitespaceScalar).empty()) return std::nullopt;
  return name;
}

void AttachmentCommands::copyToOutput(const std::filesystem::path& path, const std::string& name,
                                      const CLIIO& io) {
  const AutomationError notFound(ErrorCode::attachmentNotFound, "Attachment not found: " + name);
  // The name was checked before; the file may have been swapped for a link or a pipe since.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) throw notFound;
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) throw notFound;
  std::string buffer(kSaveChunk, '\0');
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw AutomationError(ErrorCode::internal, std::string("The attachment could not be read: ") +
                                                     std::strerror(errno));
    }
    if (n == 0) break;
    const std::string_view piece(buffer.data(), static_cast<std::size_t>(n));
    if (!io.writeChecked) {
      io.write(piece);
      continue;
    }
    try {
      io.writeChecked(piece);
    } catch (const std::exception& error) {
      throw AutomationError(ErrorCode::internal,
                            "The attachment could not be written: " + systemReason(error));
    }
  }
}

const CommandHandlerTable& AttachmentCommands::handlers() {
  static const CommandHandlerTable table = {
      {{"attachments", "list"}, listCommand},      {{"attachments", "add"}, addCommand},
      {{"attachments", "add-url"}, addURLCommand}, {{"attachments", "delete"}, deleteCommand},
      {{"attachments", "save"}, saveCommand},
  };
  return table;
}

}  // namespace kivo
