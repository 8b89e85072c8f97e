// The Windows console hooks' pure parts, run under wine: the conversion of input lines
// from UTF-8 to the C runtime's locale code page, and the memory limit.
#include "r.h"

#include <gtest/gtest.h>

#include <clocale>
#include <string>

namespace {

struct ConversionCase {
    const char *locale;
    std::string line;      // UTF-8
    std::string expected;  // in the locale's code page
};

TEST(InputConversion, converts_to_the_locale_code_page_and_escapes_the_rest) {
    const ConversionCase cases[] = {
        {"English_United States.1252", "x <- 1\n", "x <- 1\n"},
        {"English_United States.1252", "caf\xc3\xa9", "caf\xe9"},
        // Held only by a best fit ("O") or the default character: escaped, never changed.
        {"English_United States.1252", "\xce\xa9", "\\u{3a9}"},
        {"English_United States.1252", "\xe4\xb8\xad", "\\u{4e2d}"},
        {"English_United States.1252", "\xe2\x80\x9c", "\x93"},  // a quote the code page holds above 0x7f
        {"English_United States.1252", "\xf0\x9f\x98\x80", "\\u{d83d}\\u{de00}"},
        {"Japanese_Japan.932", "\xe4\xb8\xad\xce\xa9", "\x92\x86\x83\xb6"},
        {"Japanese_Japan.932", "\xef\xbd\xb1", "\xb1"},  // half-width katakana: one byte
        {"Japanese_Japan.932", "\xc3\xa9", "\\u{e9}"},
        {"C", "\xc3\xa9\xce\xa9", "\xe9\\u{3a9}"},       // no code page: the runtime's own rule
        {"English_United States.1252", "", ""},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(std::string(c.locale) + ": " + c.line);
        ASSERT_NE(nullptr, std::setlocale(LC_ALL, c.locale));
        EXPECT_EQ(c.expected, RInstance::convertInput(c.line.c_str()));
    }
    std::setlocale(LC_ALL, "C");
}

TEST(InputConversion, ends_at_the_first_nul) {
    std::string line("ab\0cd", 5);
    EXPECT_EQ("ab", RInstance::convertInput(line.c_str()));
}

TEST(MemoryLimit, is_the_whole_mib_capped_at_3584_in_32_bits) {
    const unsigned long long MiB = 1ull << 20;
    struct {
        unsigned long long totalPhys;
        unsigned long long limit64, limit32;
    } cases[] = {
        {16384 * MiB, 16384, 3584},
        {2048 * MiB, 2048, 2048},
        {3584 * MiB, 3584, 3584},
        {3584 * MiB - 1, 3583, 3583},
        {2048 * MiB + MiB - 1, 2048, 2048},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.totalPhys);
        EXPECT_EQ(c.limit64, RInstance::memoryLimit(c.totalPhys, false));
        EXPECT_EQ(c.limit32, RInstance::memoryLimit(c.totalPhys, true));
    }
}

}  // namespace
