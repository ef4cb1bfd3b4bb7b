// orvanta-volume: one volume change or check on the default output, run by the agent for each. Exits 0 when
// it was made; otherwise prints why on one line of standard error and exits 1 (2 for a bad command line).
#include <cstdio>
#include <string_view>

#include "platform/linux/pulse/volume.h"
#include "platform/linux/volume_words.h"

namespace {

int report(const std::expected<void, std::string>& done) {
  if (done) return 0;
  std::fprintf(stderr, "%s\n", done.error().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  namespace linux = orvanta::platform::linux;
  std::string_view word = argc == 2 ? argv[1] : "";
  if (word == linux::volume::kProbeWord) return report(linux::pulse::output_available());
  if (auto step = linux::volume::step_for(word)) return report(linux::pulse::change(*step));
  std::fprintf(stderr, "usage: orvanta-volume up|down|mute|probe\n");
  return 2;
}
