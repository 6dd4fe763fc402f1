// Builds the precompiled GoogleTest header the test executables share.
#include <gtest/gtest.h>

TEST(Pch, Builds) { SUCCEED(); }
