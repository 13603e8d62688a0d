#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace kivo {

// A later launch given only files: sends their absolute paths to the application that serves
// `library` with one "openFiles" request over its app socket. False when there are no files,
// any item is a link, no application answers, or it refused the paths.
bool handFilesToRunningApplication(const std::vector<std::string>& items,
                                   const std::filesystem::path& library);

}  // namespace kivo
