// A stand-in for R's graphics application library (Rgraphapp.dll): it records the one
// call that quolmd makes, in the form of the stand-in R.dll's records.
#include <cstdio>

extern "C" int GA_initapp(int argc, char **argv) {
    char text[64];
    std::snprintf(text, sizeof text, "fakeR: GA_initapp argc=%d argv=%s\n", argc, argv ? "set" : "null");
    std::fputs(text, stdout);  // one write, like the program's own log lines
    std::fflush(stdout);
    return 1;
}
