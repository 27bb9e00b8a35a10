// The module loads through the stand-in host and answers its provider attributes.
#include <gtest/gtest.h>

#include "qrx32/filter_host.h"

TEST(Smoke, LoadsAndNamesItself) {
  qrx::FilterHost host(PHASER_FILTER_PATH);
  EXPECT_STREQ(reinterpret_cast<const char*>(host.entries().query_attribute(token_provider_name)), "Phaser Filter");
  EXPECT_EQ(host.entries().query_attribute(token_provider_version), 256);
}
