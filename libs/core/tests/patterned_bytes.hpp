// Bytes that differ from block to block (xorshift), so a block read twice or skipped changes a
// digest and no two files made with other seeds are alike.
#pragma once

#include <cstdint>
#include <string>

namespace corvane::test {

inline std::string patterned(size_t size, uint32_t seed = 2463534242u) {
    std::string out(size, '\0');
    uint32_t x = seed != 0 ? seed : 1u;
    for (auto& c : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return out;
}

}  // namespace corvane::test
