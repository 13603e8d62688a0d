#pragma once

#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "automation/service/automation_service.h"
#include "automation/cli/command_environment.h"
#include "automation/base/off_pool_executor.h"

namespace kivo {

// Runs a blocking operation (a download) on a thread of the off-pool executor while the
// command's thread waits for its outcome: the value, or the operation's exception rethrown.
struct CLIBlocking {
  CLIBlocking() = delete;

  template <class T>
  static T run(std::function<T()> operation) {
    auto outcome = std::make_shared<std::promise<T>>();
    std::future<T> future = outcome->get_future();
    OffPoolExecutor::shared().run([outcome, operation = std::move(operation)] {
      try {
        outcome->set_value(operation());
      } catch (...) {
        outcome->set_exception(std::current_exception());
      }
    });
    return future.get();
  }
};

// Standard input as one chunk: all of it on the first call, nothing afterwards.
class Chunks {
 public:
  explicit Chunks(std::function<std::string()> readAll) : readAll_(std::move(readAll)) {}
  std::optional<std::string> next() {
    if (done_) return std::nullopt;
    done_ = true;
    return readAll_();
  }

 private:
  std::function<std::string()> readAll_;
  bool done_ = false;
};

// The service every write command uses: the command's library, the environment's context,
// no tag scope and no commit hooks. Opens the library.
AutomationService commandService(const CommandEnvironment& environment);

// create, append, edit, overwrite, tags add/remove/rename/delete, pin add/remove, trash,
// archive, restore.
const CommandHandlerTable& noteEditHandlers();

// attachments list, add, add-url, delete, save.
struct AttachmentCommands {
  AttachmentCommands() = delete;

  static const CommandHandlerTable& handlers();
  // The last "--filename" with a value; nothing when that one is blank.
  static std::optional<std::string> filenameOption(const ParsedCommand& command);
  // Copies the attachment file at `path` to standard output in 1 MiB pieces. A file that is not
  // a regular file, or is a symbolic link, is "Attachment not found: <name>".
  static void copyToOutput(const std::filesystem::path& path, const std::string& name,
                           const CLIIO& io);

  static constexpr std::size_t kSaveChunk = std::size_t{1} << 20;
};

}  // namespace kivo
