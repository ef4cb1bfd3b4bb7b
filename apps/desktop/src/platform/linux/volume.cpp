/*
 * Turns a volume step into one run of a separate program with a single word as its argument, and
 * that run's outcome into success or an error text. The change and the probe share the same runner
 * and differ in the word sent; a change also puts its action name before the error.
 */
#include "platform/linux/volume.h"

#include "base/text.h"
#include "platform/linux/volume_words.h"
#include "sys/process.h"

namespace orvanta::platform::linux::volume {
namespace {

// The program's own line of standard error, or how it ended when it said nothing.
std::string failure_of(const Output& output) {
  std::string said = output.err.substr(0, output.err.find('\n'));
  said = std::string(text::trim(text::utf8_lossy(said)));
  // Only a plain exit with code 1 passes the program's own line on; a signal, another code or a
  // blank line gives the status text instead.
  if (!said.empty() && output.status.code == 1 && output.status.signal == 0) return said;
  return std::string(kProgramName) + " failed (" + output.status.text() + ")";
}

std::expected<void, std::string> run(const std::filesystem::path& program, std::string_view word) {
  std::error_code ec;
  if (!std::filesystem::exists(program, ec))
    return std::unexpected(std::string(kProgramName) + " is missing (" + program.string() + ")");
  auto output = run_capture(program.string(), {std::string(word)}, kProgramTimeout);
  // This matches run_capture's exact error text; with other wording a time-out would fall through
  // to the general message below.
  if (!output && output.error() == "timed out")
    return std::unexpected(std::string(kProgramName) + " did not finish within 5 s");
  if (!output) return std::unexpected(std::string(kProgramName) + ": " + output.error());
  if (!output->status.success()) return std::unexpected(failure_of(*output));
  return {};
}

}  // namespace

std::filesystem::path program_for(const std::filesystem::path& executable) {
  return executable.parent_path() / kProgramName;
}

const char* action_name(VolumeStep step) {
  switch (step) {
    case VolumeStep::Up:
      return "volume_up";
    case VolumeStep::Down:
      return "volume_down";
    case VolumeStep::MuteToggle:
      break;
  }
  return "mute_toggle";
}

std::expected<void, std::string> change(const std::filesystem::path& program, VolumeStep step) {
  auto done = run(program, word_for(step));
  if (!done) return std::unexpected(std::string(action_name(step)) + ": " + done.error());
  return {};
}

std::expected<void, std::string> output_available(const std::filesystem::path& program) {
  return run(program, kProbeWord);
}

}  // namespace orvanta::platform::linux::volume
