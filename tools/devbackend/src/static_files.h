#pragma once
// The built dashboard's files: which file under the directory a request path names, and its content type.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace orvanta::devbackend {

// The regular file under root that request_path (already percent-decoded) names: "/" and paths whose last
// segment has no extension (the dashboard's own routes) name index.html. Nothing outside root is ever named:
// no "..", no dot-file, no NUL or backslash, and no symbolic link that
// leads out.
std::optional<std::filesystem::path> static_file(const std::filesystem::path& root,
                                                 std::string_view request_path);

// By extension; unknown ones are served as bytes.
std::string content_type_for(const std::filesystem::path& file);

}  // namespace orvanta::devbackend
