#pragma once
// Bytes as lower-case hexadecimal digits: how the stand-in R records a console line
// and how the tests look for it.
#include <cstdio>
#include <string>

inline std::string hex(const std::string &bytes) {
    std::string out;
    char digits[4];
    for (unsigned char c : bytes) {
        std::snprintf(digits, sizeof digits, "%02x", c);
        out += digits;
    }
    return out;
}
