#pragma once
// Output volume, through the volume program beside the agent (orvanta-volume, which links libpulse), so
// that the sound server's client library is mapped only while a change or check runs.
#include <chrono>
#include <expected>
#include <filesystem>
#include <string>

#include "platform/services.h"

namespace orvanta::platform::linux::volume {

inline constexpr const char* kProgramName = "orvanta-volume";
// The program gives up on the sound server after 3 s; this bounds the program itself.
inline constexpr std::chrono::milliseconds kProgramTimeout{5000};

// Where the volume program stands for an agent at executable: beside it, in a build as in the package.
std::filesystem::path program_for(const std::filesystem::path& executable);

// "volume_up", "volume_down", "mute_toggle": the command whose outcome an error names.
const char* action_name(VolumeStep step);

// One step; an error reads "{action}: {why}".
std::expected<void, std::string> change(const std::filesystem::path& program, VolumeStep step);

// Whether a change could be made now: a sound server answers and has a default output.
std::expected<void, std::string> output_available(const std::filesystem::path& program);

}  // namespace orvanta::platform::linux::volume
