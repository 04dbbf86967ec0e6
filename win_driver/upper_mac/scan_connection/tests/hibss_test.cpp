#include <gtest/gtest.h>
TEST(Hibss, Placeholder) {}
