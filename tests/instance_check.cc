#include <gtest/gtest.h>
TEST(InstanceCheck, Placeholder) {}
