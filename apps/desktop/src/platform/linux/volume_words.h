#pragma once
// The volume program's command line: one word, the same for the agent that runs it and the program.
#include <optional>
#include <string_view>

#include "platform/services.h"

namespace orvanta::platform::linux::volume {

inline constexpr std::string_view kProbeWord = "probe";

inline constexpr std::string_view word_for(VolumeStep step) {
  switch (step) {
    case VolumeStep::Up:
      return "up";
    case VolumeStep::Down:
      return "down";
    case VolumeStep::MuteToggle:
      break;
  }
  return "mute";
}

inline std::optional<VolumeStep> step_for(std::string_view word) {
  for (auto step : {VolumeStep::Up, VolumeStep::Down, VolumeStep::MuteToggle})
    if (word == word_for(step)) return step;
  return std::nullopt;
}

}  // namespace orvanta::platform::linux::volume
