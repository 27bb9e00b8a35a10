// For tests that watch what the module asks of the stand-in host's broker: the
// record of its calls starts empty for each test, and registration is granted
// again afterwards.
#pragma once
#include <gtest/gtest.h>

#include <vector>

#include "qrx32/filter_host.h"

class BrokerFixture : public ::testing::Test {
 protected:
  void SetUp() override { qrx::clear_broker_calls(); }
  void TearDown() override { qrx::set_registration_refused(false); }
  static const std::vector<qrx::BrokerCall>& calls() { return qrx::broker_calls(); }
};
