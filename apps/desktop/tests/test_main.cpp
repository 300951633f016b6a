#include <gtest/gtest.h>

#include "corvane/core/log.hpp"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Tests keep the log quiet unless asked; those that watch the log set their own filter.
    corvane::core::log::set_filter("warn");
    return RUN_ALL_TESTS();
}
