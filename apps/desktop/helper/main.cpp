// orvanta-helper: the privileged daemon that owns the disable-sleep setting under a lease.
// It takes no arguments and reads no environment or files: everything comes from the built-in defaults.
#include "config.h"
#include "daemon.h"

int main() {
  return orvanta::helperd::run(orvanta::helperd::default_config());
}
