#pragma once

#include <filesystem>

namespace kivo {

// The environment variable as a path when it holds an absolute one; empty otherwise.
std::filesystem::path environmentPath(const char* name);

}  // namespace kivo
