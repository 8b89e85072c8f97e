// libFuzzer target: values built by fuzzed R code, described in excerpt and in full.
#include "description_check.h"
#include "support/embedded_r.h"

#include <Rinterface.h>

#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    R_SignalHandlers = 0;  // leave crashes to the sanitizers' handlers
    setenv("LC_ALL", "C.UTF-8", 1);  // the native encoding, which some inputs leave for a while
    testing_support::startR();
    fuzzing::quietR();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string fault = fuzzing::fuzzDescription(data, size);
    if (fault.empty()) return 0;
    fprintf(stderr, "%s\n", fault.c_str());
    abort();
}
