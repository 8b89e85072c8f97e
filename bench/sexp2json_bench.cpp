// Time and memory of value descriptions against jsonlite::toJSON(x, digits = NA) on the
// same values inside the same R. Each row: the median of several runs of building the
// description and making its text as messages are made (valid UTF-8, in a UTF-8 locale),
// the text size, and the growth of the resident set (peak during the run over the size
// before it).
#include "network.h"
#include "rguard.h"
#include "sexp2json.h"
#include "support/embedded_r.h"
#include "timing.h"

#include <malloc.h>

#include <algorithm>
#include <cstring>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

using testing_support::RValue;

namespace {

const int runs = 5;

// Starts a new peak of the resident set at its present size.
void resetPeak() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

struct Measure {
    double ms;        // median of the runs
    size_t bytes;     // text size
    double growthMiB; // peak resident growth in the first run
};

// Runs `work` (which returns the text size) several times; memory is handed back between
// runs so that each starts from the same heap.
Measure measure(const std::function<size_t()> &work) {
    std::vector<double> times;
    Measure result{0, 0, 0};
    for (int i = 0; i < runs; i++) {
        RValue collect("invisible(gc())");
        malloc_trim(0);
        long before = bench::statusKiB("VmRSS");
        resetPeak();
        auto start = std::chrono::steady_clock::now();
        result.bytes = work();
        times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        if (i == 0) result.growthMiB = (bench::statusKiB("VmHWM") - before) / 1024.0;
    }
    std::sort(times.begin(), times.end());
    result.ms = times[runs / 2];
    return result;
}

// jsonlite on the value bound to `x` in a fresh environment; `extra` adds arguments.
size_t runJsonlite(SEXP x, const char *extra) {
    RValue env("new.env()");
    Rf_defineVar(Rf_install("x"), x, env.value);
    std::string code = std::string("jsonlite::toJSON(x, digits = NA") + extra + ")";
    RValue parsed(Rf_mkString(code.c_str()));
    ParseStatus status;
    SEXP call = PROTECT(R_ParseVector(parsed.value, 1, &status, R_NilValue));
    SEXP text = PROTECT(RGuard::call([&] { return Rf_eval(VECTOR_ELT(call, 0), env.value); }));
    size_t bytes = strlen(CHAR(STRING_ELT(text, 0)));
    UNPROTECT(2);
    return bytes;
}

// The excerpt listing of the global environment, as the program sends it at each prompt.
picojson::value listGlobalEnv() {
    SEXP names = PROTECT(RGuard::call([] { return R_lsInternal3(R_GlobalEnv, TRUE, FALSE); }));
    std::vector<std::string> texts = SEXP2JSON::toStringVector(names);
    picojson::array listing;
    listing.reserve(texts.size());
    for (R_xlen_t i = 0; i < XLENGTH(names); i++) {
        SEXP value = RGuard::call([&] { return Rf_findVarInFrame(R_GlobalEnv, Rf_installChar(STRING_ELT(names, i))); });
        listing.push_back(SEXP2JSON::getExcerpt(value, texts[i]));
    }
    UNPROTECT(1);
    return picojson::value(std::move(listing));
}

void report(const char *label, const Measure &ours, const Measure &theirs) {
    std::printf("%-34s %11zu %9.1f %+8.1f %11zu %9.1f %+8.1f %6.2f\n", label, ours.bytes, ours.ms, ours.growthMiB,
                theirs.bytes, theirs.ms, theirs.growthMiB, ours.ms / theirs.ms);
}

void benchFull(const char *label, const char *code, const char *jsonliteExtra) {
    RValue x(code);
    Measure ours = measure([&] { return Network::messageText(SEXP2JSON::getFull(x.value, "")).size(); });
    Measure theirs = measure([&] { return runJsonlite(x.value, jsonliteExtra); });
    report(label, ours, theirs);
}

void benchListing() {
    RValue made(
        "for (i in 1:10000) assign(sprintf('v%05d', i), switch(i %% 4 + 1, runif(20), i, letters[1:5],"
        " list(a = 1, b = 'x')), envir = globalenv())");
    Measure ours = measure([] { return Network::messageText(listGlobalEnv()).size(); });
    RValue all("mget(ls(globalenv()), envir = globalenv())");
    Measure theirs = measure([&] { return runJsonlite(all.value, ""); });
    report("excerpts of 10,000 globals", ours, theirs);
}

}  // namespace

int main() {
    setenv("LC_ALL", "C.UTF-8", 1);
    testing_support::startR();
    Network::utf8Text = SEXP2JSON::nativeIsUtf8();
    RValue loaded("invisible(loadNamespace('jsonlite'))");
    std::printf("%-34s %11s %9s %8s %11s %9s %8s %6s\n", "value", "bytes", "ms", "RSS MiB", "jsonlite B",
                "jl ms", "jl MiB", "ratio");
    benchFull("full runif(1e6)", "runif(1e6)", "");
    benchFull("full 1:1e6", "1:1e6", "");
    benchFull("full strings 1e6", "sprintf('s%d', 1:1e6)", "");
    benchFull("full UTF-8 strings 1e6", "sprintf('\\u00e9t\\u00e9 %d', 1:1e6)", "");
    benchFull("full Latin-1 strings 1e6", "x <- sprintf('caf\\xe9 %d', 1:1e6); Encoding(x) <- 'latin1'; x", "");
    benchFull("full data.frame 1e6 x (dbl,int,chr)",
              "data.frame(d = runif(1e6), i = 1:1e6, s = sprintf('s%d', 1:1e6))", ", dataframe = 'columns'");
    benchListing();
    return 0;
}
