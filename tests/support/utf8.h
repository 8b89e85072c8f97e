#pragma once
// A strict UTF-8 check for what quolmd sends, independent of quolmd's own code.
#include <iconv.h>

#include <string>
#include <vector>

namespace testing_support {

// Whether the bytes decode as UTF-8 without error, by the C library's strict decoder.
inline bool isStrictUtf8(const std::string &bytes) {
    iconv_t decoder = iconv_open("UTF-32LE", "UTF-8");
    std::string in = bytes;
    std::vector<char> out(4 * in.size() + 4);
    char *from = in.data(), *to = out.data();
    size_t inLeft = in.size(), outLeft = out.size();
    bool valid = iconv(decoder, &from, &inLeft, &to, &outLeft) != static_cast<size_t>(-1) && inLeft == 0;
    iconv_close(decoder);
    return valid;
}

}  // namespace testing_support
