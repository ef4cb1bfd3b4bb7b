#pragma once
// File helpers shared by every record the agent keeps.
#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace orvanta::files {

// "{description} (os error {n})", the form every I/O error text takes.
std::string os_error(int errnum);

// Creates dir and its missing parents with mode (before the umask).
std::expected<void, std::string> create_dir_all(const std::filesystem::path& dir, mode_t mode = 0777);

// Writes content to a temporary file beside path and renames it over path, so a crash never leaves a torn
// file. An existing file keeps its mode; a new one gets new_mode.
std::expected<void, std::string> write_atomic(const std::filesystem::path& path, std::string_view content,
                                              mode_t new_mode);

// Removes what an interrupted write_atomic of path left beside it ("<name>.tmp-<12 hex digits>"), such files
// being last modified at least min_age ago (any age for zero), so a write still in flight keeps its file.
// Best effort: a file that cannot be removed stays.
void remove_leftovers(const std::filesystem::path& path, std::chrono::seconds min_age);

// Whole file as text.
std::expected<std::string, std::string> read_all(const std::filesystem::path& path);

}  // namespace orvanta::files
