#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string_view>

#include "db/app_database.h"

namespace kivo::detail {

// The steps of a replace-all restore's library built beside the library, told as each is
// reached: the library copied, the restored library written in the copy, the first pages put in
// place (uncommitted) and all of them committed. A kill before the last leaves the library as
// it was; a kill after it, the restored one.
inline constexpr std::string_view kBesideCopied = "copied";
inline constexpr std::string_view kBesideBuilt = "built";
inline constexpr std::string_view kBesideReplacing = "replacing";
inline constexpr std::string_view kBesideReplaced = "replaced";

// The name of the work folder in `parent` (the library's backups folder) that holds the copy.
inline constexpr std::string_view kBesidePrefix = ".restoring-";

// Runs `body` on a copy of the library's file in a work folder in `parent`, holding the
// library's writer throughout, then puts the copy's pages in place of the library's in one
// transaction; `step` is told each step above. Stopped, before the commit (Cancelled thrown) or
// after it, it removes the copy for as long as `stoppedRemoval` allows and leaves the rest to
// the next restore or launch. A library in memory has `body` run in a write of its own.
void writeBeside(const AppDatabase& database, const std::filesystem::path& parent,
                 const std::function<void(Connection&)>& body, std::stop_token stop,
                 const std::function<void(std::string_view)>& step,
                 std::chrono::milliseconds stoppedRemoval);

}  // namespace kivo::detail
