// The shared contract, scenario by scenario, against both backends: a difference between them fails here.
#include <gtest/gtest.h>

#include "sides.h"

namespace orvanta::backend::testing {
namespace {

enum class Side { Devbackend, Postgres };

// GoogleTest finds this by argument-dependent lookup and prints the side's name in place of raw
// bytes.
void PrintTo(Side side, std::ostream* out) {
  *out << (side == Side::Devbackend ? "devbackend" : "postgres");
}

using Param = std::tuple<Side, std::string>;

class Contract : public ::testing::TestWithParam<Param> {};

TEST_P(Contract, Scenario) {
  const auto& [side, name] = GetParam();
  const int64_t start = contract().start_ms;
  // Every scenario gets a backend of its own, started at the contract's time, so neither data nor
  // an advanced clock carries over.
  auto backend = side == Side::Devbackend ? make_devbackend(start) : make_postgres(start);
  run_scenario(*backend, scenario(name));
}

INSTANTIATE_TEST_SUITE_P(Cases, Contract,
                         ::testing::Combine(::testing::Values(Side::Devbackend, Side::Postgres),
                                            ::testing::ValuesIn(scenario_names())),
                         [](const ::testing::TestParamInfo<Param>& info) {
                           // Test names may hold letters, digits and underscores and must be
                           // unique, so scenario names have to follow that too; the prefix tells
                           // the two runs of one scenario apart.
                           return std::string(std::get<0>(info.param) == Side::Devbackend ? "devbackend_"
                                                                                          : "postgres_") +
                                  std::get<1>(info.param);
                         });

}  // namespace
}  // namespace orvanta::backend::testing
