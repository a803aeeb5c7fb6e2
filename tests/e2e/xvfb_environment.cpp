// Every end-to-end test program runs against an Xvfb of its own.
#include <gtest/gtest.h>  // before X11, whose macros break it

#include <memory>

#include "harness.h"

namespace {

class XvfbEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { server_ = std::make_unique<e2e::Xvfb>(); }
  void TearDown() override { server_.reset(); }

 private:
  std::unique_ptr<e2e::Xvfb> server_;
};

[[maybe_unused]] auto* const environment = ::testing::AddGlobalTestEnvironment(new XvfbEnvironment);

}  // namespace
