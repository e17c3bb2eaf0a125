#include <gtest/gtest.h>

#include "base/duration.h"

TEST(Duration, Placeholder) { EXPECT_EQ(base::FormatDuration(std::chrono::seconds(90)), "1m30s"); }
