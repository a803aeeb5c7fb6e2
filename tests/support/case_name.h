// Names each row of a parameterised test after its `name` field, so that a
// case reads the same in every run and in `ctest -N`:
//   INSTANTIATE_TEST_SUITE_P(, Launch, ::testing::Values(...), CaseName());
// Free of the test framework, like the rest of tests/support.
#pragma once

#include <string>

struct CaseName {
  template <typename ParamInfo>
  std::string operator()(const ParamInfo& info) const {
    return info.param.name;
  }
};
