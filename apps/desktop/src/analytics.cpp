#include "analytics.h"

namespace orvanta::analytics {

void capture(const AppHandle&, const std::string&, nlohmann::json) {
  // Sending arrives with the analytics service; until then no event leaves the machine.
}

}  // namespace orvanta::analytics
