/*
 * Tests SEXP2JSON's conversion of R values into picojson values and RGuard's handling of R errors,
 * against an R embedded in the test program. A gtest global environment starts R once, before the
 * first test, so every RValue below is evaluated in that one R session, and definitions from one
 * case stay visible to later ones. The helpers atomic, excerpt and full each evaluate R code and
 * serialize one of the three descriptions, so most cases are compared as JSON text. Large results
 * are parsed back and measured instead. The last tests make R raise errors mid-description and
 * check that the guard stops R's jump and hands back the condition, leaving R usable afterwards.
 */
#include "rguard.h"
#include "sexp2json.h"
#include "support/embedded_r.h"

#include <R_ext/Altrep.h>
#include <R_ext/Rdynload.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

using testing_support::RValue;

namespace {

// R runs once for the whole test program, on the main thread, where gtest runs the tests.
class EmbeddedR : public testing::Environment {
public:
    // LC_ALL is set before startR, so that R takes the locale up at start-up.
    void SetUp() override {
        // The expected texts hold UTF-8: make it R's native encoding whatever the caller's locale.
        setenv("LC_ALL", "C.UTF-8", 1);
        testing_support::startR();
    }
};
// Registering at namespace scope makes gtest call SetUp before the first test; gtest takes
// ownership of the environment object.
const testing::Environment *const embeddedR = testing::AddGlobalTestEnvironment(new EmbeddedR);

// Per the cases below, max limits the number of elements: 2 of three gives the first two, while 0
// or a negative max gives all of them.
std::string atomic(const char *code, int max) {
    RValue x(code);
    return SEXP2JSON::getVectorAtomic(x.value, max).serialize();
}

// A non-empty name becomes the "name" member of the excerpt; the default empty name adds none.
std::string excerpt(const char *code, const std::string &name = "") {
    RValue x(code);
    return SEXP2JSON::getExcerpt(x.value, name).serialize();
}

std::string full(const char *code) {
    RValue x(code);
    return SEXP2JSON::getFull(x.value, "").serialize();
}

// A parse error is recorded as a test failure, but the value is still returned, so the caller's
// own checks go on.
picojson::value parse(const std::string &text) {
    picojson::value parsed;
    std::string error = picojson::parse(parsed, text);
    EXPECT_EQ(error, "");
    return parsed;
}

struct Case {
    const char *code;
    const char *expected;
};

/* ---- Elements, type names and string vectors ---- */

struct AtomicCase {
    const char *code;
    int max;
    const char *expected;
};

// The cases show the special values. NA becomes a string naming its type, e.g. "NA_real_" or
// "NA_integer_", and a logical NA becomes "NA". Raw bytes become hex strings without leading
// zeros, and factors and matrices give their stored integers.
TEST(SEXP2JSON, elements_encode_special_values_limits_and_wire_text) {
    const AtomicCase cases[] = {
        {"integer(0)", 15, "[]"},
        {"character(0)", 0, "[]"},
        {"5L", 15, "5"},
        {"TRUE", 15, "true"},
        {"NA", 15, "\"NA\""},
        {"c(10, 20, 30)", 2, "[10,20]"},
        {"c(10, 20, 30)", 3, "[10,20,30]"},
        {"c(10, 20, 30)", 5, "[10,20,30]"},
        {"c(10, 20, 30)", 0, "[10,20,30]"},
        {"c(10, 20, 30)", -1, "[10,20,30]"},
        {"c(10, 20, 30)", 1, "[10]"},
        {"c(1.5, NA, NaN, Inf, -Inf)", 0, "[1.5,\"NA_real_\",\"NaN\",\"Inf\",\"Inf\"]"},
        {"c(0.1, 3, -0, 1e17, -7, 2^53 + 2)", 0, "[0.10000000000000001,3,-0,1e+17,-7,9007199254740994]"},
        {"c(TRUE, NA, FALSE)", 0, "[true,\"NA\",false]"},
        {"c(1L, NA, -7L, 2147483647L)", 0, "[1,\"NA_integer_\",-7,2147483647]"},
        {"1+2i", 0, "{\"imaginary\":2,\"real\":1}"},
        {"c(NA_complex_, complex(real = NaN, imaginary = 1), complex(real = Inf, imaginary = 0),"
         "  complex(real = 1, imaginary = -Inf), complex(real = Inf, imaginary = NaN), 0.5-1i)",
         0, "[\"NaN\",\"NaN\",\"Inf\",\"Inf\",\"NaN\",{\"imaginary\":-1,\"real\":0.5}]"},
        {"c('a', NA, 'NA_character_')", 0, "[\"a\",\"NA_character_\",\"NA_character_\"]"},
        {"as.raw(c(0, 10, 128, 255))", 0, "[\"0\",\"a\",\"80\",\"ff\"]"},
        {"factor(c('a', 'b', 'a'))", 0, "[1,2,1]"},
        {"matrix(1:4, 2)", 3, "[1,2,3]"},
        // Compact sequences and deferred string conversions have no data pointer.
        {"1:20", 15, "[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15]"},
        {"as.character(1:3)", 0, "[\"1\",\"2\",\"3\"]"},
        // The wire form of strings: JSON escapes, "\/", \u00XX for control bytes and 0x7f,
        // bytes from 0x80 up unchanged.
        {"c('a/b', 'q\"\\\\', '\\n\\t\\b\\f\\r', '\\001\\037\\177', '\\u00e9')", 0,
         "[\"a\\/b\",\"q\\\"\\\\\",\"\\n\\t\\b\\f\\r\",\"\\u0001\\u001f\\u007f\",\"\xc3\xa9\"]"},
    };
    // The failure message names both the code and the max of the failing case.
    for (const AtomicCase &c : cases) EXPECT_EQ(atomic(c.code, c.max), c.expected) << c.code << " max " << c.max;
}

TEST(SEXP2JSON, logical_values_stored_by_native_code_follow_the_scalar_and_element_rules) {
    // This logical is filled from C with 2, a value R code never stores. Serialized alone, it
    // gives true.
    RValue one(Rf_allocVector(LGLSXP, 1));
    LOGICAL(one.value)[0] = 2;
    EXPECT_EQ(SEXP2JSON::getVectorAtomic(one.value, 0).serialize(), "true");
    RValue two(Rf_allocVector(LGLSXP, 3));
    // The same 2 as the first of three elements gives false, so the scalar rule and the element
    // rule differ.
    int stored[] = {2, 1, 0};
    std::copy(stored, stored + 3, LOGICAL(two.value));
    EXPECT_EQ(SEXP2JSON::getVectorAtomic(two.value, 0).serialize(), "[false,true,false]");
}

// Only the storage type decides: a factor is "integer" and a Date is "float", while lists, NULL
// and functions get an empty name.
TEST(SEXP2JSON, atomic_type_names_follow_the_storage_type_only) {
    const Case cases[] = {
        {"TRUE", "boolean"}, {"1L", "integer"}, {"factor('a')", "integer"}, {"1", "float"},
        {"as.Date('1970-01-02')", "float"}, {"1i", "complex"}, {"'a'", "string"}, {"as.raw(1)", "byte"},
        {"list()", ""}, {"NULL", ""}, {"function() 1", ""},
    };
    for (const Case &c : cases) {
        RValue x(c.code);
        EXPECT_EQ(SEXP2JSON::AtomicType(x.value), c.expected) << c.code;
    }
}

TEST(SEXP2JSON, string_vectors_give_texts_and_other_kinds_none) {
    // NA becomes the text "NA", and an empty string stays empty.
    RValue texts("c('x', NA, '')");
    EXPECT_EQ(SEXP2JSON::toStringVector(texts.value), (std::vector<std::string>{"x", "NA", ""}));
    RValue integers("1:2"), null("NULL");
    // Anything that is not a string vector, NULL included, gives an empty vector.
    EXPECT_TRUE(SEXP2JSON::toStringVector(integers.value).empty());
    EXPECT_TRUE(SEXP2JSON::toStringVector(null.value).empty());
}

/* ---- Excerpt ---- */

TEST(SEXP2JSON, excerpt_describes_kind_subtype_and_shape) {
    // Per these cases, vectors longer than one give count and the first 15 values, and scalars
    // give a bare value even with names. Matrices and arrays give their shape with value "". Lists
    // give count and at most 15 names, with null for a missing or empty name. Data frames give
    // columns, rows and names, and other kinds give only their type.
    const Case cases[] = {
        {"1:20", R"({"count":20,"subtype":"integer","type":"vector","value":[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15]})"},
        {"integer(0)", R"({"count":0,"subtype":"integer","type":"vector","value":[]})"},
        {"TRUE", R"({"subtype":"","type":"boolean","value":true})"},
        {"c(a = 1)", R"({"subtype":"","type":"float","value":1})"},
        {"as.Date(c('1970-01-02', '1970-01-03'))", R"({"count":2,"subtype":"date","type":"vector","value":[1,2]})"},
        {"structure(1, class = c('POSIXct', 'POSIXt'))", R"({"subtype":"datetime","type":"float","value":1})"},
        {"structure(1:2, class = 'file')", R"({"count":2,"subtype":"file","type":"vector","value":[1,2]})"},
        {"structure(1:2, class = c('x', 'Date'))", R"({"count":2,"subtype":"integer","type":"vector","value":[1,2]})"},
        {"factor(c('a', 'b', 'a'))", R"({"count":3,"subtype":"integer","type":"vector","value":[1,2,1]})"},
        {"matrix(1:6, 2)", R"({"columns":3,"rows":2,"subtype":"integer","type":"matrix","value":""})"},
        {"matrix(7)", R"({"columns":1,"rows":1,"subtype":"float","type":"matrix","value":""})"},
        {"array(1:24, c(2, 3, 4))", R"({"dims":[2,3,4],"subtype":"integer","type":"array","value":""})"},
        {"array(1:3)", R"({"dims":3,"subtype":"integer","type":"array","value":""})"},
        {"array(5L)", R"({"dims":1,"subtype":"integer","type":"array","value":""})"},
        {"list(a = 1, 2)", R"({"count":2,"names":["a",null],"subtype":"","type":"list","value":""})"},
        {"list()", R"({"count":0,"names":[],"subtype":"","type":"list","value":""})"},
        {"as.list(1:20)", R"({"count":20,"names":[null,null,null,null,null,null,null,null,null,null,null,null,null,null,null],"subtype":"","type":"list","value":""})"},
        {"setNames(list(1, 2, 3), c('a', NA, ''))", R"({"count":3,"names":["a","NA",null],"subtype":"","type":"list","value":""})"},
        {"structure(list(1), dim = 1L)", R"({"count":1,"names":[null],"subtype":"","type":"list","value":""})"},
        {"data.frame(x = 1:2, y = c(TRUE, FALSE))", R"({"columns":2,"names":["x","y"],"rows":2,"subtype":"","type":"data.frame","value":""})"},
        {"data.frame()", R"({"columns":0,"names":[],"rows":0,"subtype":"","type":"data.frame","value":""})"},
        {"structure(list(x = 1:3), class = c('tbl', 'data.frame'))", R"({"columns":1,"names":["x"],"rows":3,"subtype":"","type":"data.frame","value":""})"},
        {"setClass('L', contains = 'list'); new('L', list(1, 2))", R"({"count":2,"names":[null,null],"subtype":"","type":"list","value":""})"},
        {"setClass('P', representation(x = 'numeric')); new('P', x = 1)", R"({"subtype":"","type":"class","value":""})"},
        {"NULL", R"({"subtype":"","type":"null","value":""})"},
        {"function() 1", R"({"subtype":"","type":"function","value":""})"},
        {"sum", R"({"subtype":"","type":"unknown","value":""})"},
        {"globalenv()", R"({"subtype":"","type":"environment","value":""})"},
        {"quote(x)", R"({"subtype":"","type":"symbol","value":""})"},
        {"quote(f(x))", R"({"subtype":"","type":"language","value":""})"},
        {"expression(1)", R"({"subtype":"","type":"expression","value":""})"},
        {"pairlist(a = 1)", R"({"subtype":"","type":"pairlist","value":""})"},
    };
    for (const Case &c : cases) EXPECT_EQ(excerpt(c.code), c.expected) << c.code;
}

TEST(SEXP2JSON, excerpt_carries_the_name_handed_in) {
    // picojson objects keep their keys sorted, so "name" appears between "count" and "subtype".
    EXPECT_EQ(excerpt("c(1.5, NA, 2.5)", "x"), R"({"count":3,"name":"x","subtype":"float","type":"vector","value":[1.5,"NA_real_",2.5]})");
    EXPECT_EQ(excerpt("'text'", "s"), R"({"name":"s","subtype":"","type":"string","value":"text"})");
    EXPECT_EQ(excerpt("as.Date('1970-01-02')", "d"), R"({"name":"d","subtype":"date","type":"float","value":1})");
}

/* ---- Full description ---- */

TEST(SEXP2JSON, full_description_adds_elements_names_and_columns) {
    // The full description adds matrix values, vector names and list entries as content and name
    // pairs. An entry's content is described like an excerpt, so list(a = 1:20) stops at 15
    // values. Data frame columns are described in full, nested frames included. A single column
    // name or row name serializes bare, e.g. "a" or 1.
    const Case cases[] = {
        {"matrix(1:6, 2)", R"({"columns":3,"rows":2,"subtype":"integer","type":"matrix","value":[1,2,3,4,5,6]})"},
        {"matrix(1:4, 2, dimnames = list(c('r1', 'r2'), c('a', 'b')))",
         R"({"colnames":["a","b"],"columns":2,"rownames":["r1","r2"],"rows":2,"subtype":"integer","type":"matrix","value":[1,2,3,4]})"},
        {"matrix(1:2, 2, dimnames = list(NULL, 'a'))", R"({"colnames":"a","columns":1,"rows":2,"subtype":"integer","type":"matrix","value":[1,2]})"},
        {"matrix(7)", R"({"columns":1,"rows":1,"subtype":"float","type":"matrix","value":7})"},
        {"array(1:8, c(2, 2, 2))", R"({"dims":[2,2,2],"subtype":"integer","type":"array","value":[1,2,3,4,5,6,7,8]})"},
        {"c(a = 1, b = 2)", R"({"count":2,"names":["a","b"],"subtype":"float","type":"vector","value":[1,2]})"},
        {"c(a = 1, 2)", R"({"count":2,"names":["a",""],"subtype":"float","type":"vector","value":[1,2]})"},
        {"setNames(1:2, c('a', NA))", R"({"count":2,"names":["a","NA_character_"],"subtype":"integer","type":"vector","value":[1,2]})"},
        {"c(a = 1)", R"({"subtype":"","type":"float","value":1})"},
        {"table(c('a', 'b', 'a'))", R"({"dims":2,"names":["a","b"],"subtype":"integer","type":"array","value":[2,1]})"},
        {"list(a = 1, 2)", R"({"count":2,"subtype":"","type":"list","value":[{"content":{"subtype":"","type":"float","value":1},"name":"a"},{"content":{"subtype":"","type":"float","value":2},"name":null}]})"},
        {"list(a = 1:20)", R"({"count":1,"subtype":"","type":"list","value":[{"content":{"count":20,"subtype":"integer","type":"vector","value":[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15]},"name":"a"}]})"},
        {"list()", R"({"count":0,"subtype":"","type":"list","value":[]})"},
        {"setNames(list(1, 2), c(NA, ''))", R"({"count":2,"subtype":"","type":"list","value":[{"content":{"subtype":"","type":"float","value":1},"name":"NA"},{"content":{"subtype":"","type":"float","value":2},"name":null}]})"},
        {"structure(list(1), row.names = 'r')", R"({"count":1,"rownames":"r","subtype":"","type":"list","value":[{"content":{"subtype":"","type":"float","value":1},"name":null}]})"},
        {"list(d = data.frame(x = 1))", R"({"count":1,"subtype":"","type":"list","value":[{"content":{"columns":1,"names":["x"],"rows":1,"subtype":"","type":"data.frame","value":""},"name":"d"}]})"},
        {"data.frame(x = 1:2, y = c(TRUE, FALSE))",
         R"({"columns":2,"rownames":[1,2],"rows":2,"subtype":"","type":"data.frame","value":[{"content":{"count":2,"subtype":"integer","type":"vector","value":[1,2]},"name":"x"},{"content":{"count":2,"subtype":"boolean","type":"vector","value":[true,false]},"name":"y"}]})"},
        {"data.frame(x = 1)", R"({"columns":1,"rownames":1,"rows":1,"subtype":"","type":"data.frame","value":[{"content":{"subtype":"","type":"float","value":1},"name":"x"}]})"},
        {"data.frame(x = 1:2, row.names = c('a', 'b'))",
         R"({"columns":1,"rownames":["a","b"],"rows":2,"subtype":"","type":"data.frame","value":[{"content":{"count":2,"subtype":"integer","type":"vector","value":[1,2]},"name":"x"}]})"},
        {"data.frame()", R"({"columns":0,"rownames":[],"rows":0,"subtype":"","type":"data.frame","value":[]})"},
        {"d <- data.frame(x = 1:2); d$d <- data.frame(z = 3:4); d",
         R"({"columns":2,"rownames":[1,2],"rows":2,"subtype":"","type":"data.frame","value":[{"content":{"count":2,"subtype":"integer","type":"vector","value":[1,2]},"name":"x"},{"content":{"columns":1,"rownames":[1,2],"rows":2,"subtype":"","type":"data.frame","value":[{"content":{"count":2,"subtype":"integer","type":"vector","value":[3,4]},"name":"z"}]},"name":"d"}]})"},
        {"d <- data.frame(x = 1:2); d$l <- list(1, 'a'); d",
         R"({"columns":2,"rownames":[1,2],"rows":2,"subtype":"","type":"data.frame","value":[{"content":{"count":2,"subtype":"integer","type":"vector","value":[1,2]},"name":"x"},{"content":{"count":2,"subtype":"","type":"list","value":[{"content":{"subtype":"","type":"float","value":1},"name":null},{"content":{"subtype":"","type":"string","value":"a"},"name":null}]},"name":"l"}]})"},
        {"NULL", R"({"subtype":"","type":"null","value":""})"},
        {"sum", R"({"subtype":"","type":"unknown","value":""})"},
        {"try(stop('boom'), TRUE)", R"({"subtype":"","type":"string","value":"Error in try(stop(\"boom\"), TRUE) : boom\n"})"},
    };
    for (const Case &c : cases) EXPECT_EQ(full(c.code), c.expected) << c.code;
}

// The length of an array member of a parsed description.
size_t arrayLength(const picojson::value &v, const char *key) { return v.get(key).get<picojson::array>().size(); }

// The limit is exactly one million: 1e6 elements carry no maxreached flag. With 1000001 elements,
// count stays exact while value stops at element 1000000 and maxreached is set.
TEST(SEXP2JSON, full_description_stops_each_atomic_value_at_a_million_elements) {
    picojson::value exact = parse(full("as.numeric(1:1e6)"));
    EXPECT_EQ(exact.get("count").get<double>(), 1e6);
    EXPECT_FALSE(exact.contains("maxreached"));
    EXPECT_EQ(arrayLength(exact, "value"), 1000000u);

    picojson::value over = parse(full("1:1000001"));
    EXPECT_EQ(over.get("count").get<double>(), 1000001);
    EXPECT_TRUE(over.get("maxreached").get<bool>());
    const picojson::array &elements = over.get("value").get<picojson::array>();
    ASSERT_EQ(elements.size(), 1000000u);
    EXPECT_EQ(elements.back().get<double>(), 1000000);
}

// The frame's rows holds the true count and its own flag is named "maxreach". Every row name is
// listed, and each column is cut at a million with maxreached set.
TEST(SEXP2JSON, data_frame_over_a_million_rows_flags_itself_and_keeps_all_row_names) {
    picojson::value frame = parse(full("data.frame(x = 1:1000001, y = 'a')"));
    EXPECT_EQ(frame.get("rows").get<double>(), 1000001);
    EXPECT_TRUE(frame.get("maxreach").get<bool>());
    EXPECT_EQ(arrayLength(frame, "rownames"), 1000001u);
    for (const picojson::value &column : frame.get("value").get<picojson::array>()) {
        EXPECT_TRUE(column.get("content").get("maxreached").get<bool>());
        EXPECT_EQ(arrayLength(column.get("content"), "value"), 1000000u);
    }
}

// Automatic row names are stored as a count, which costs R nothing whatever it claims.
TEST(SEXP2JSON, stored_row_counts_expand_no_further_than_the_columns_or_the_limit) {
    // A stored count with no columns expands only to the million limit. A negative count with a
    // 1000002-long column gives 1000002 names, and a count of NA gives an empty list.
    EXPECT_EQ(arrayLength(parse(full("structure(list(), class = 'data.frame', row.names = c(NA, 2147483647L))")), "rownames"), 1000000u);
    EXPECT_EQ(arrayLength(parse(full("structure(list(1:1000002), row.names = c(NA, -2147483647L))")), "rownames"), 1000002u);
    EXPECT_EQ(parse(full("structure(list(1:3), class = 'data.frame', row.names = c(NA_integer_, NA_integer_))")).get("rownames").serialize(), "[]");
}

// 1:2^31 is a compact sequence, so this long vector costs no memory.
TEST(SEXP2JSON, long_vectors_are_counted_and_read_with_long_lengths) {
    // 2^31 is a double, so 1:2^31 is a double vector: its subtype is float and its count is beyond
    // the int range.
    EXPECT_EQ(excerpt("1:2^31"), R"({"count":2147483648,"subtype":"float","type":"vector","value":[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15]})");
    picojson::value described = parse(full("1:2^31"));
    EXPECT_EQ(described.get("count").get<double>(), 2147483648.0);
    EXPECT_TRUE(described.get("maxreached").get<bool>());
    EXPECT_EQ(arrayLength(described, "value"), 1000000u);

    // rows follows the column's length, while the row names expand only the stored count of 2,
    // giving [1,2].
    picojson::value frame = parse(full("structure(list(x = 1:2^31), class = 'data.frame', row.names = c(NA, -2L))"));
    EXPECT_EQ(frame.get("rows").get<double>(), 2147483648.0);
    EXPECT_TRUE(frame.get("maxreach").get<bool>());
    EXPECT_EQ(frame.get("rownames").serialize(), "[1,2]");
}

/* ---- Strings in other encodings ---- */

TEST(SEXP2JSON, bytes_strings_pass_unchanged_in_values_and_names) {
    // Strings marked "bytes" keep their stored bytes unchanged in values, in names and in
    // dimnames.
    const char *setup = "b <- 'caf\\xe9'; Encoding(b) <- 'bytes'; ";
    const Case cases[] = {
        {"b", "{\"subtype\":\"\",\"type\":\"string\",\"value\":\"caf\xe9\"}"},
        {"c(b, 'x')", "{\"count\":2,\"subtype\":\"string\",\"type\":\"vector\",\"value\":[\"caf\xe9\",\"x\"]}"},
        {"setNames(list(1), b)", "{\"count\":1,\"names\":[\"caf\xe9\"],\"subtype\":\"\",\"type\":\"list\",\"value\":\"\"}"},
    };
    // The setup text is prefixed to each case, so b is defined again in every evaluation.
    for (const Case &c : cases) EXPECT_EQ(excerpt((std::string(setup) + c.code).c_str()), c.expected) << c.code;

    const Case fullCases[] = {
        {"setNames(1:2, c(b, 'x'))", "{\"count\":2,\"names\":[\"caf\xe9\",\"x\"],\"subtype\":\"integer\",\"type\":\"vector\",\"value\":[1,2]}"},
        {"setNames(list(1), b)", "{\"count\":1,\"subtype\":\"\",\"type\":\"list\",\"value\":[{\"content\":{\"subtype\":\"\",\"type\":\"float\",\"value\":1},\"name\":\"caf\xe9\"}]}"},
        // The names of the dimnames, which the description does not show, are not translated either.
        {"matrix(1:2, 1, dimnames = setNames(list('r', c(b, 'y')), c(b, 'n')))",
         "{\"colnames\":[\"caf\xe9\",\"y\"],\"columns\":2,\"rownames\":\"r\",\"rows\":1,\"subtype\":\"integer\",\"type\":\"matrix\",\"value\":[1,2]}"},
    };
    for (const Case &c : fullCases) EXPECT_EQ(full((std::string(setup) + c.code).c_str()), c.expected) << c.code;

    // toStringVector also keeps the bytes, and NA becomes "NA".
    RValue strings("b <- 'caf\\xe9'; Encoding(b) <- 'bytes'; c(b, NA)");
    EXPECT_EQ(SEXP2JSON::toStringVector(strings.value), (std::vector<std::string>{"caf\xe9", "NA"}));
}

TEST(SEXP2JSON, latin1_strings_are_translated_to_the_native_utf8) {
    // Latin-1-marked strings come out as UTF-8 bytes, in values, in names and through
    // toStringVector.
    const char *setup = "l <- 'caf\\xe9'; Encoding(l) <- 'latin1'; ";
    EXPECT_EQ(excerpt((std::string(setup) + "c(l, 'x')").c_str()),
              "{\"count\":2,\"subtype\":\"string\",\"type\":\"vector\",\"value\":[\"caf\xc3\xa9\",\"x\"]}");
    EXPECT_EQ(excerpt((std::string(setup) + "setNames(list(1), l)").c_str()),
              "{\"count\":1,\"names\":[\"caf\xc3\xa9\"],\"subtype\":\"\",\"type\":\"list\",\"value\":\"\"}");
    RValue strings((std::string(setup) + "l").c_str());
    EXPECT_EQ(SEXP2JSON::toStringVector(strings.value), (std::vector<std::string>{"caf\xc3\xa9"}));
}

TEST(SEXP2JSON, marked_strings_are_translated_when_the_native_encoding_is_not_utf8) {
    // Setting LC_CTYPE to C leaves the native encoding without UTF-8. The marked strings then come
    // out in R's escaped forms shown in the expected text.
    RValue toC("Sys.setlocale('LC_CTYPE', 'C')");
    EXPECT_EQ(excerpt("l <- 'caf\\xe9'; Encoding(l) <- 'latin1'; c(l, '\\u00e9')"),
              R"({"count":2,"subtype":"string","type":"vector","value":["caf<e9>","<U+00E9>"]})");
    // This restores the UTF-8 locale that later tests expect. It runs even when the expectation
    // above fails, since EXPECT_EQ does not return from the test.
    RValue back("Sys.setlocale('LC_CTYPE', 'C.UTF-8')");
}

/* ---- R errors while describing ---- */

// An integer vector whose elements cannot be read, like the alternative representations
// that packages make for data on disk: every read raises an R error.
SEXP makeUnreadableVector() {
    // The static lambda makes the class once per process. Length reports 20, while both
    // single-element reads and region reads raise an R error, so any path that reads the data
    // fails.
    static R_altrep_class_t unreadable = [] {
        R_altrep_class_t made = R_make_altinteger_class("unreadable", "quolmdtest", R_getEmbeddingDllInfo());
        R_set_altrep_Length_method(made, [](SEXP) -> R_xlen_t { return 20; });
        R_set_altinteger_Elt_method(made, [](SEXP, R_xlen_t) -> int { Rf_error("element unavailable"); });
        R_set_altinteger_Get_region_method(made, [](SEXP, R_xlen_t, R_xlen_t, int *) -> R_xlen_t {
            Rf_error("element unavailable");
        });
        return made;
    }();
    // Data and state are both R_NilValue; the length comes from the Length method alone.
    return R_new_altrep(unreadable, R_NilValue, R_NilValue);
}

// The guard stops R's jump out of the description; handed back to R, it reaches R's
// handlers as the error it was.
TEST(SEXP2JSON, an_r_error_while_describing_reaches_rs_handlers_and_r_goes_on) {
    RValue unreadable(makeUnreadableVector());
    // The binding lets the R code below name the vector.
    Rf_defineVar(Rf_install("unreadable"), unreadable.value, R_GlobalEnv);
    // The vector is described on its own, as a list element and as a data frame column; each
    // description must end in the R error.
    for (const char *code : {"unreadable", "list(1, unreadable)", "structure(list(x = 1:20, y = unreadable), class = 'data.frame', row.names = c(NA, -20L))"}) {
        RValue x(code);
        bool described = false;
        // described stays false because the R error leaves the lambda before the assignment.
        auto outcome = RGuard::catchConditions([&] {
            SEXP2JSON::getFull(x.value, "");
            described = true;
        });
        EXPECT_FALSE(described) << code;
        // completed is true when the code ended with a condition that the guard caught. condition
        // then holds that condition, whose message is the text given to Rf_error.
        ASSERT_TRUE(outcome.completed) << code;
        ASSERT_NE(outcome.condition, R_NilValue) << code;
        EXPECT_EQ(RGuard::conditionMessage(outcome.condition), "element unavailable") << code;
        // Each case that returns a condition ends with one Rf_unprotect, the same balance that the
        // RGuard test below keeps.
        Rf_unprotect(1);
    }
    // A description after the errors still works, so R's state came through them.
    EXPECT_EQ(full("c(1L, 2L)"), R"({"count":2,"subtype":"integer","type":"vector","value":[1,2]})");
}

// What ended the code is what R's handlers saw, never an error that R handled on the way;
// R code, inside the guard or after it, sees R's last error as R wrote it.
TEST(RGuard, catch_conditions_tells_what_ended_the_code_and_leaves_rs_last_error) {
    // This sets R's last error. The cases below must not replace it with the errors they handle
    // along the way.
    RValue earlier("try(stop('earlier'), silent = TRUE)");
    const std::string earlierText = "Error in try(stop(\"earlier\"), silent = TRUE) : earlier\n";
    struct Case {
        const char *code;
        bool completed;
        // A null message means that no condition may be caught.
        const char *message;  // the caught error's, or null when no condition was caught
    } cases[] = {
        {"1", true, nullptr},
        {"stop('late')", true, "late"},
        {"invokeRestart('abort')", false, nullptr},
        {"{try(stop('caught'), silent = TRUE); invokeRestart('abort')}", false, nullptr},
    };
    for (auto &c : cases) {
        // quote() gives a call object, which Rf_eval runs inside RGuard::call.
        RValue call((std::string("quote(") + c.code + ")").c_str());
        auto outcome = RGuard::catchConditions([&] { RGuard::call([&] { Rf_eval(call.value, R_GlobalEnv); }); });
        EXPECT_EQ(outcome.completed, c.completed) << c.code;
        EXPECT_EQ(outcome.condition != R_NilValue, c.message != nullptr) << c.code;
        if (outcome.condition != R_NilValue) {
            EXPECT_EQ(RGuard::conditionMessage(outcome.condition), c.message) << c.code;
            Rf_unprotect(1);
        }
    }
    // The last error is set to the earlier text again before the following checks.
    RValue reset("try(stop('earlier'), silent = TRUE)");
    RValue inside("quote(geterrmessage())");
    // R code run through RGuard::call reads R's last error as R wrote it.
    SEXP seen = RGuard::call([&] { return Rf_eval(inside.value, R_GlobalEnv); });
    EXPECT_EQ(SEXP2JSON::toStringVector(seen), (std::vector<std::string>{earlierText}));
    try {
        // An Rf_error raised in C inside RGuard::call comes out as a C++ RError, whose raised() is
        // false.
        RGuard::call([] { Rf_error("from C"); });
        ADD_FAILURE() << "no RError";
    } catch (const RError &error) {
        EXPECT_FALSE(error.raised());
    }
    // geterrmessage then shows "Error: from C\n", so R recorded the C error as its last error.
    RValue last("geterrmessage()");
    EXPECT_EQ(SEXP2JSON::toStringVector(last.value), (std::vector<std::string>{"Error: from C\n"}));
}

}  // namespace
