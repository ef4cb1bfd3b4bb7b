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

// Whether a rewritten file takes the given mode or keeps the one it had (a new file always takes it).
enum class ModeOnRewrite { Set, Keep };

// Writes content to a temporary file beside path and renames it over path, so a crash never leaves a torn
// file. Afterwards the file has `mode` (or, with Keep, the mode an older copy had).
std::expected<void, std::string> write_atomic(const std::filesystem::path& path, std::string_view content,
                                              mode_t mode, ModeOnRewrite on_rewrite = ModeOnRewrite::Set);

// Creates dir (and its missing parents) for the user alone: 0700, also when it existed with more.
std::expected<void, std::string> create_private_dir(const std::filesystem::path& dir);

// Opens path for appending, creating it with `mode`; an existing file is brought to `mode` too.
std::expected<int, std::string> open_append(const std::filesystem::path& path, mode_t mode);

// Removes what an interrupted write_atomic of path left beside it ("<name>.tmp-<12 hex digits>"), such files
// being last modified at least min_age ago (any age for zero), so a write still in flight keeps its file.
// Best effort: a file that cannot be removed stays.
void remove_leftovers(const std::filesystem::path& path, std::chrono::seconds min_age);

// Whole file as text.
std::expected<std::string, std::string> read_all(const std::filesystem::path& path);

}  // namespace orvanta::files
