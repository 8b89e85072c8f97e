#pragma once
// The value description under fuzzing: a fuzz input becomes R code that builds a value
// (data_code.h), R evaluates it, and the value's excerpt and full description must keep
// the rules that hold for every value. Main thread, with R started.
#include "data_code.h"
#include "network.h"
#include "rguard.h"
#include "sexp2json.h"
#include "support/utf8.h"

#include <R_ext/Parse.h>
#include <Rinternals.h>
#include <picojson.h>

#include <algorithm>
#include <stdexcept>
#include <string>

namespace fuzzing {

// Evaluates the code in R's global environment. Returns the value, preserved until
// R_ReleaseObject, or null when R refused to build it. Sets `parsed` to whether the code
// parsed: code that does not parse is the generator's fault.
inline SEXP buildValue(const std::string &code, bool &parsed) {
    struct Outcome {
        SEXP value;
        bool parsed;
    };
    const char *text = code.c_str();
    try {
        Outcome outcome = RGuard::call([&] {
            SEXP source = PROTECT(Rf_mkString(text));
            ParseStatus status;
            SEXP exprs = PROTECT(R_ParseVector(source, -1, &status, R_NilValue));
            Outcome result{R_NilValue, status == PARSE_OK};
            for (R_xlen_t i = 0; result.parsed && i < XLENGTH(exprs); i++)
                result.value = Rf_eval(VECTOR_ELT(exprs, i), R_GlobalEnv);
            R_PreserveObject(result.value);
            UNPROTECT(2);
            return result;
        });
        parsed = outcome.parsed;
        if (parsed) return outcome.value;
        R_ReleaseObject(outcome.value);
    } catch (const RError &) {
        parsed = true;  // R's lexer raises errors of its own for some escapes
    }
    return nullptr;
}

// Runs R code of the harness's own; it must not fail.
inline void runR(const char *code) {
    bool parsed = false;
    SEXP done = buildValue(code, parsed);
    if (done == nullptr) throw std::runtime_error(std::string("R refused: ") + code);
    R_ReleaseObject(done);
}

// Quiet R for the fuzz run: construction errors and warnings are expected and only skip
// the input.
inline void quietR() { runR("options(show.error.messages = FALSE, warn = -1)"); }

/* ---- Rules of every description ---- */

// Whether the description's text parses back to the same value. Numbers compare as
// doubles: picojson reads -0 back as the integer 0.
inline std::string checkText(const picojson::value &d) {
    const std::string text = d.serialize();
    picojson::value back;
    std::string error = picojson::parse(back, text);
    if (!error.empty()) return "the description's text does not parse: " + error + " in " + text;
    picojson::value copy = d;  // picojson's comparison turns whole numbers into doubles in place
    if (!(back == copy)) return "the description's text changes when parsed back: " + text;
    return "";
}

// The text that a message carries in a UTF-8 locale: strict UTF-8 that parses, and the
// plain text byte for byte when that was valid already.
inline std::string checkMessageText(const picojson::value &d) {
    Network::utf8Text = true;
    const std::string plain = d.serialize(), text = Network::messageText(d);
    if (!testing_support::isStrictUtf8(text)) return "a message's text is not UTF-8: " + text;
    picojson::value back;
    std::string error = picojson::parse(back, text);
    if (!error.empty()) return "a message's text does not parse: " + error + " in " + text;
    if (testing_support::isStrictUtf8(plain) && text != plain) return "valid text changed in a message: " + plain;
    return "";
}

inline std::string checkFrame(const picojson::value &d) {
    if (!d.is<picojson::object>()) return "a description is not an object: " + d.serialize();
    const picojson::object &o = d.get<picojson::object>();
    for (const char *key : {"type", "subtype"}) {
        auto found = o.find(key);
        if (found == o.end() || !found->second.is<std::string>())
            return std::string("no \"") + key + "\" text in " + d.serialize();
    }
    if (!o.count("value")) return "no \"value\" in " + d.serialize();
    return "";
}

// A number of a description, read without picojson's conversion of whole numbers in place.
inline double numberOf(const picojson::value &v) {
    if (v.is<int64_t>()) return static_cast<double>(v.get<int64_t>());
    return v.is<double>() ? v.get<double>() : -1;
}

inline bool hasNumber(const picojson::value &d, const char *key, double n) {
    return d.contains(key) && numberOf(d.get(key)) == n;
}

inline bool same(const picojson::value &a, const picojson::value &b) { return a.serialize() == b.serialize(); }

inline size_t arraySize(const picojson::value &v) {
    return v.is<picojson::array>() ? v.get<picojson::array>().size() : 0;
}

// The counts of an atomic value's description: its length, and as many elements as the
// limit lets through (a bare element for a value of one element).
inline std::string checkAtomic(SEXP x, const picojson::value &d, R_xlen_t limit) {
    const R_xlen_t n = XLENGTH(x);
    const bool shaped = Rf_getAttrib(x, R_DimSymbol) != R_NilValue;
    const std::string type = d.get("type").get<std::string>();
    if (type == "vector" && !hasNumber(d, "count", static_cast<double>(n)))
        return "\"count\" is not the length " + std::to_string(n) + ": " + d.serialize();
    if (type == "matrix" && numberOf(d.get("rows")) * numberOf(d.get("columns")) != n)
        return "rows times columns is not the length: " + d.serialize();
    if (n == 1 && !shaped) return d.get("value").is<picojson::array>() ? "a scalar's value is an array" : "";
    const bool listed = type == "vector" || limit > 15;
    if (!listed) return "";
    const picojson::value &elements = d.get("value");
    if (n == 1) return elements.is<picojson::array>() ? "one element given as an array: " + d.serialize() : "";
    if (arraySize(elements) != static_cast<size_t>(std::min(n, limit)))
        return "the elements are not the first " + std::to_string(std::min(n, limit)) + ": " + d.serialize();
    return "";
}

// A list's description: its length, at most 15 names in an excerpt, and in full one
// wrapper per element, each with a name and a description of its own.
inline std::string checkList(SEXP x, const picojson::value &d, bool full) {
    const R_xlen_t n = XLENGTH(x);
    const char *countKey = d.get("type").get<std::string>() == "data.frame" ? "columns" : "count";
    if (!hasNumber(d, countKey, static_cast<double>(n))) return "the list's count is not its length: " + d.serialize();
    if (!full) {
        bool namesFit = arraySize(d.get("names")) == static_cast<size_t>(std::min<R_xlen_t>(n, 15));
        return namesFit ? "" : "an excerpt's names do not match the length: " + d.serialize();
    }
    if (arraySize(d.get("value")) != static_cast<size_t>(n)) return "not one wrapper per element: " + d.serialize();
    for (const picojson::value &wrapper : d.get("value").get<picojson::array>()) {
        if (!wrapper.contains("name") || !(wrapper.get("name").is<std::string>() || wrapper.get("name").is<picojson::null>()))
            return "a wrapper without a name: " + wrapper.serialize();
        std::string fault = checkFrame(wrapper.get("content"));
        if (!fault.empty()) return fault;
    }
    return "";
}

// The excerpt and the full description tell the same kind and shape, and the excerpt's
// elements begin the full description's.
inline std::string checkAgreement(const picojson::value &excerpt, const picojson::value &full) {
    for (const char *key : {"type", "subtype", "count", "rows", "columns", "dims"}) {
        if (excerpt.contains(key) != full.contains(key) || !same(excerpt.get(key), full.get(key)))
            return std::string("\"") + key + "\" differs: " + excerpt.serialize() + " and " + full.serialize();
    }
    const picojson::value &shown = excerpt.get("value"), &all = full.get("value");
    if (excerpt.get("type").get<std::string>() != "vector") return "";
    if (!shown.is<picojson::array>() || !all.is<picojson::array>()) return "a vector's elements are not an array";
    const picojson::array &first = shown.get<picojson::array>(), &every = all.get<picojson::array>();
    if (first.size() > every.size() || !std::equal(first.begin(), first.end(), every.begin(), same))
        return "the excerpt's elements do not begin the full description's: " + excerpt.serialize();
    return "";
}

// One description of x against the rules above. RError is how a description fails.
inline std::string checkDescription(SEXP x, const picojson::value &d, bool full) {
    std::string fault = checkText(d);
    if (fault.empty()) fault = checkMessageText(d);
    if (fault.empty()) fault = checkFrame(d);
    if (!fault.empty()) return fault;
    if (d.contains("name")) return "a name nobody gave: " + d.serialize();
    if (Rf_isVectorAtomic(x)) return checkAtomic(x, d, full ? 1000000 : 15);
    if (TYPEOF(x) == VECSXP) return checkList(x, d, full);
    return "";
}

// Describes x in both forms and checks them. Returns the fault found, or "".
inline std::string checkValue(SEXP x) {
    picojson::value excerpt, full;
    try {
        excerpt = SEXP2JSON::getExcerpt(x, "");
        full = SEXP2JSON::getFull(x, "");
    } catch (const RError &) {
        return "";  // a description may fail with R's error, as at the program's boundaries
    }
    std::string fault = checkDescription(x, excerpt, false);
    if (fault.empty()) fault = checkDescription(x, full, true);
    if (fault.empty()) fault = checkAgreement(excerpt, full);
    if (fault.empty() && TYPEOF(x) == STRSXP && SEXP2JSON::toStringVector(x).size() != size_t(XLENGTH(x)))
        fault = "toStringVector lost strings";
    return fault;
}

// The fuzz input's whole run: the code it writes, the value R builds from it, the checks.
// Returns the fault found, with the code that built the value, or "".
// Every eighth input runs with a native encoding that is not UTF-8, where marked strings
// are translated.
inline std::string fuzzDescription(const uint8_t *data, size_t size) {
    FuzzInput in(data, size);
    const bool notUtf8 = in.pick(8) == 0;
    const std::string code = DataCode(in).value(0);
    bool parsed = false;
    SEXP x = buildValue(code, parsed);
    if (!parsed) return "the generated code does not parse: " + code;
    if (!x) return "";
    if (notUtf8) runR("invisible(Sys.setlocale('LC_CTYPE', 'C'))");
    std::string fault;
    try {
        fault = checkValue(x);
    } catch (...) {
        R_ReleaseObject(x);
        throw;
    }
    if (notUtf8) runR("invisible(Sys.setlocale('LC_CTYPE', 'C.UTF-8'))");
    R_ReleaseObject(x);
    return fault.empty() ? "" : fault + "\nvalue: " + code + (notUtf8 ? "\nin the C locale" : "");
}

}  // namespace fuzzing
