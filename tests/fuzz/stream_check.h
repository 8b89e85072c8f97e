#pragma once
// The incoming byte stream under fuzzing: the same bytes are fed to a client's stream
// reader whole, in the chunks the input chooses and one byte at a time, each complete
// value is dispatched into the command queue, and every way must give the same commands,
// the same interrupt and the same reports, in the same order.
//
// An input is: one byte s (its low four bits), s chunk sizes of 1 to 256 bytes (used in
// turn), then the stream's bytes.
#include "fuzz_input.h"
#include "network.h"
#include "r.h"
#include "thread.h"

#include <Rinternals.h>
#include <R_ext/GraphicsEngine.h>  // R_interrupts_pending
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace fuzzing {

// The reports that the stream prints on standard output, caught in memory. One per
// process: standard output stays redirected until it is destroyed.
class CapturedOutput {
public:
    CapturedOutput() {
        fflush(stdout);
        saved = dup(1);
        memory = memfd_create("reports", 0);
        dup2(memory, 1);
    }
    ~CapturedOutput() {
        fflush(stdout);
        dup2(saved, 1);
        close(saved);
        close(memory);
    }
    // Everything printed since the last call.
    std::string take() {
        fflush(stdout);
        std::string text(static_cast<size_t>(lseek(memory, 0, SEEK_CUR)), '\0');
        if (!text.empty() && pread(memory, &text[0], text.size(), 0) != static_cast<ssize_t>(text.size()))
            text = "(reports could not be read back)";
        ftruncate(memory, 0);
        lseek(memory, 0, SEEK_SET);
        return text;
    }

private:
    int saved, memory;
};

// What one way of feeding the stream gave.
struct Dispatched {
    std::vector<RNetCommand> commands;
    bool interrupted;
    std::string reports;
};

inline bool sameCommand(const RNetCommand &a, const RNetCommand &b) {
    return a.type == b.type && a.arg == b.arg && a.expr == b.expr;
}
inline bool operator==(const Dispatched &a, const Dispatched &b) {
    return std::equal(a.commands.begin(), a.commands.end(), b.commands.begin(), b.commands.end(), sameCommand) &&
           a.interrupted == b.interrupted && a.reports == b.reports;
}

inline std::string describe(const Dispatched &d) {
    std::string text = "interrupted: " + std::to_string(d.interrupted) + "\n";
    for (const RNetCommand &c : d.commands) text += c.type + " [" + c.arg + "] [" + c.expr + "]\n";
    return text + "reports:\n" + d.reports;
}

// Feeds the bytes in chunks of the sizes given, in turn, then ends the connection, and
// takes the queue, the interrupt flag and the reports it left. The caller owns the queue.
inline Dispatched feedInChunks(const std::string &bytes, const std::vector<size_t> &sizes, CapturedOutput &output) {
    Thread::LockMutex();
    RInstance::waitingCommands.clear();
    Thread::UnlockMutex();
    R_interrupts_pending = 0;
    output.take();
    {
        PacketStream stream;
        for (size_t at = 0, turn = 0; at < bytes.size(); turn++) {
            size_t count = std::min(sizes[turn % sizes.size()], bytes.size() - at);
            stream.feed(bytes.data() + at, count);
            at += count;
        }
        stream.finish();
    }
    Dispatched d;
    Thread::LockMutex();
    d.commands.swap(RInstance::waitingCommands);
    Thread::UnlockMutex();
    d.interrupted = R_interrupts_pending != 0;
    d.reports = output.take();
    return d;
}

// Runs one input; returns the fault found, or "".
inline std::string fuzzStream(const uint8_t *data, size_t size, CapturedOutput &output) {
    FuzzInput in(data, size);
    std::vector<size_t> chosen;
    for (size_t n = in.byte() % 16; n > 0; n--) chosen.push_back(size_t(in.byte()) + 1);
    const size_t head = std::min(size, size_t(1) + chosen.size());
    const std::string bytes(reinterpret_cast<const char *>(data) + head, size - head);
    if (chosen.empty()) chosen.push_back(7);

    const Dispatched whole = feedInChunks(bytes, {bytes.size() + 1}, output);
    const Dispatched chunked = feedInChunks(bytes, chosen, output);
    const Dispatched single = feedInChunks(bytes, {1}, output);
    if (!(chunked == whole)) return "chunks gave\n" + describe(chunked) + "the whole stream gave\n" + describe(whole);
    if (!(single == whole)) return "single bytes gave\n" + describe(single) + "the whole stream gave\n" + describe(whole);
    return "";
}

}  // namespace fuzzing
