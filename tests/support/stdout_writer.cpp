// A native routine for R's .C that writes through the C library's buffered standard
// output without flushing it, as package code may.
#include <cstdio>

extern "C" void writeStdout(char **text) {
    std::fputs(*text, stdout);
}
