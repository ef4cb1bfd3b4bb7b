// The backend tests share one PostgreSQL server per run (each test takes a fresh database); it is stopped
// here once every test has run.
#include <gtest/gtest.h>

#include "pg.h"

namespace {

class SharedServer : public ::testing::Environment {
 public:
  void TearDown() override { orvanta::backend::testing::stop_shared_server(); }
};

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new SharedServer);
  return RUN_ALL_TESTS();
}
