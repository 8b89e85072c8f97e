// A stand-in for R's graphics application library (Rgraphapp.dll): it records the one
// call that quolmd makes, in the form of the stand-in R.dll's records.
#include <cstdio>

extern "C" int GA_initapp(int argc, char **argv) {
    std::printf("fakeR: GA_initapp argc=%d argv=%s\n", argc, argv ? "set" : "null");
    std::fflush(stdout);
    return 1;
}
