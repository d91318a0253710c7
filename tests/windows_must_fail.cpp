// A Windows test program that fails, run through the launcher as every other
// one is, and registered as a test that must fail: a launcher that lost a
// program's failure (its own status passed on, a report's failures taken for
// a pass) would make it pass, and so fail the suite.
#include <gtest/gtest.h>

TEST(Launcher, PassesOnThisFailure) { FAIL() << "fails on purpose: ctest expects it to"; }
