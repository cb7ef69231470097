#include <gtest/gtest.h>
#include "qvss/common/jobconfig/job_config.h"
TEST(Build, Links) { EXPECT_FALSE(qvss::jobconfig::ParseConfigContent("").ok()); }
