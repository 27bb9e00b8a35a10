// The notification handler called directly, as the operating system would, for the
// reasons and results that no loading of the module file can show.
#include <gtest/gtest.h>

#include "broker_fixture.h"
#include "frame/module_frame.h"
#include "qrx32/filter_host.h"

namespace {

using Op = qrx::BrokerCall::Op;

class ModuleLoad : public BrokerFixture {};

TEST_F(ModuleLoad, ThreadAndUnknownNotificationsDoNothing) {
  for (int32_t reason : {2, 3, 4, 5, -1, INT32_MAX}) {
    EXPECT_EQ(module_load(0x1234, reason, 0x5678), 1) << "reason " << reason;
    EXPECT_TRUE(calls().empty()) << "reason " << reason << " called the broker";
  }
}

TEST_F(ModuleLoad, AttachRegistersBothTablesAndDetachWithdrawsWithTheKeptHandle) {
  const intptr_t provider = qrx::begin_provider();
  EXPECT_EQ(module_load(0x1234, 1, 0x5678), 1);
  ASSERT_EQ(calls().size(), 3u);
  EXPECT_EQ(calls()[0].op, Op::ProviderHandle);
  for (size_t i = 1; i < 3; ++i) {
    EXPECT_EQ(calls()[i].op, Op::Register);
    EXPECT_EQ(calls()[i].provider, provider);
  }
  EXPECT_EQ(calls()[1].name, filter_interface);
  EXPECT_EQ(calls()[2].name, sample_interface);
  EXPECT_EQ(qrx::interface_count(provider), 2u);

  // The detach uses the handle kept at the attach, not a fresh answer of the broker.
  qrx::begin_provider();
  qrx::clear_broker_calls();
  EXPECT_EQ(module_load(0x1234, 0, 0x5678), 1);
  ASSERT_EQ(calls().size(), 1u);
  EXPECT_EQ(calls()[0].op, Op::Unregister);
  EXPECT_EQ(calls()[0].provider, provider);
  EXPECT_EQ(calls()[0].name_address, 0u);
  EXPECT_EQ(calls()[0].row_count, 0);
  EXPECT_EQ(calls()[0].rows_address, 0u);
  EXPECT_EQ(qrx::interface_count(provider), 0u);
}

TEST_F(ModuleLoad, AttachReportsSuccessWhenTheBrokerRefusesBothTables) {
  const intptr_t provider = qrx::begin_provider();
  qrx::set_registration_refused(true);
  EXPECT_EQ(module_load(0, 1, 0), 1);
  ASSERT_EQ(calls().size(), 3u);
  EXPECT_EQ(calls()[1].op, Op::Register);
  EXPECT_EQ(calls()[2].op, Op::Register);
  EXPECT_EQ(calls()[2].name, sample_interface);
  EXPECT_EQ(qrx::interface_count(provider), 0u);
  EXPECT_EQ(module_load(0, 0, 0), 1);
}

}  // namespace
