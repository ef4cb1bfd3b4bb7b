#pragma once
// Output volume through libpulse, which speaks to PulseAudio and to PipeWire's pulse server alike: the
// default sink up or down by a tenth of full scale, or its mute toggled. Only the volume program links it:
// libpulse and the codecs and X11 libraries it brings would otherwise stay mapped in the agent for good.
#include <pulse/volume.h>

#include <chrono>
#include <expected>
#include <string>

#include "platform/services.h"

namespace orvanta::platform::linux::pulse {

inline constexpr int kStepPercent = 10;
inline constexpr int kFullPercent = 100;
// Connecting, reading and setting together; a local sound server answers in milliseconds.
inline constexpr std::chrono::milliseconds kTimeout{3000};

// The channels after one step up or down: the loudest channel moves by kStepPercent of full scale (in whole
// percent, within 0–100 %), the others keep their proportion to it, so the balance stays.
pa_cvolume stepped(const pa_cvolume& volume, VolumeStep step);

std::expected<void, std::string> change(VolumeStep step);

// Whether a change could be made now: a sound server answers and has a default output.
std::expected<void, std::string> output_available();

}  // namespace orvanta::platform::linux::pulse
