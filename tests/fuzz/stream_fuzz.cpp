// libFuzzer target: a client's incoming byte stream, split every way, and its dispatch.
#include "stream_check.h"

#include <cstdlib>

namespace {
fuzzing::CapturedOutput *output;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    Thread::InitMutex();
    output = new fuzzing::CapturedOutput;  // lives as long as the process
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string fault = fuzzing::fuzzStream(data, size, *output);
    if (fault.empty()) return 0;
    fprintf(stderr, "%s\n", fault.c_str());
    abort();
}
