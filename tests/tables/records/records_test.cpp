#include <gtest/gtest.h>
#include "qvn_records.h"
TEST(Records, Count) { EXPECT_EQ(qvn::allTables().size(), 45u); }
