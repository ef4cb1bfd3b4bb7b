#include "app.h"

int main() {
  return orvanta::run();
}
