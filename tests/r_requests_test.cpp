// Requests, the environment listing, R's set-up and the routines, through a real quolmd.
#include "support/session.h"

#include <gtest/gtest.h>

#include <poll.h>

using namespace testing_support;
using Ops = std::vector<std::string>;

namespace {

// Each test builds its own Session, and SetUp asserts that it is ready, so a session that failed
// to start stops the test before anything is sent to it.
class Requests : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(session.ready()); }

    // Tests keep this count as `from`, so that later queries such as reportsSince and all look
    // only at messages that arrived after this point, not at start-up traffic or at earlier cases.
    size_t mark() const { return client.received.size(); }

    Session session;
    // This is bound after session is built, because members are initialized in declaration order;
    // if the two declarations swapped places, it would bind into an object that is not yet
    // constructed.
    Client &client = session.client;
};

// Any other message maps to an empty string, so a list of expression-result messages turns into
// the ids of its requests, in arrival order.
std::string idOf(const Message &message) {
    return message.op() == "expression-result" ? message.get("id").to_str() : "";
}

// Sys.sleep keeps R busy while two expressions and a listing request are sent. They must wait for
// R's prompt and be served in the order they were sent, before the next console line ("3") runs.
// The request c, sent after that line, is answered only at the prompt that follows it.
TEST_F(Requests, are_served_only_while_r_waits_and_in_queue_order) {
    size_t from = mark();
    client.input("Sys.sleep(0.3)\n");
    // Waiting for "executing" makes sure R is already running the sleep, so the requests queue
    // behind it rather than being answered at the first prompt.
    ASSERT_TRUE(client.waitFor("executing"));
    client.expr("a", "1");
    client.expr("b", "2", true);
    client.listEnv("anything");
    client.input("3\n");
    client.expr("c", "4");
    ASSERT_TRUE(client.waitForResult("c"));
    // The expected order is the sleep line's reports and its prompt listing, then the replies to a
    // and b, then the reply to the listing request. Next come the line "3" with its own prompt
    // listing, and last the reply to c.
    EXPECT_EQ(client.reportsSince(from),
              (Ops{"executing", "executed", "environment-content", "expression-result", "expression-result",
                   "environment-content", "executing", "executed", "environment-content", "expression-result"}));
    std::vector<std::string> ids;
    for (auto &m : client.all("expression-result", from)) ids.push_back(idOf(m));
    EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "c"}));
    // Listings sent at a prompt and listings sent on request both name the global environment.
    for (auto &listing : client.all("environment-content", from)) {
        EXPECT_EQ(listing.get("environment").to_str(), "R_GlobalEnv");
    }
    // The second expression-result is b's, sent with the extra flag; its value 2 shows that it was
    // evaluated all the same.
    EXPECT_EQ(client.all("expression-result", from)[1].get("result").get("value").get<double>(), 2);
}

// R's tokenizer rejects some texts with an R error rather than a parse status: they too
// print nothing and run no error handler of the user's.
TEST_F(Requests, text_that_is_not_one_expression_gets_no_reply) {
    // The handler prints a marker. If a rejected text reached R's error handling, that marker
    // would show up in the output that is checked at the end.
    ASSERT_TRUE(session.run("options(error = function() cat('HANDLER RAN\\n'))\n"));
    size_t from = mark();
    // Each text here is incomplete, more than one expression, no expression at all, or rejected by
    // R's tokenizer.
    for (auto [id, text] : std::vector<std::pair<std::string, std::string>>{
             {"incomplete", "1 +"}, {"semicolon", "1; 2"}, {"two lines", "1\n2"}, {"closing early", "1); (2"},
             {"comment only", "# nothing"}, {"hex escape", "'C:\\Users'"}, {"unknown escape", "'\\q'"},
             {"stray byte", "'\xff'"}}) {
        client.expr(id, text);
    }
    // A valid request sent last acts as a barrier: once its reply has come, every earlier request
    // has been handled, so the missing replies are final.
    client.expr("last", "5");
    ASSERT_TRUE(client.waitForResult("last"));
    std::vector<std::string> ids;
    for (auto &m : client.all("expression-result", from)) ids.push_back(idOf(m));
    EXPECT_EQ(ids, (std::vector<std::string>{"last"}));
    ASSERT_TRUE(session.run("invisible(0)\n"));
    client.waitForValueOutput(from, patienceMs(), "invisible(0)\n");  // what came before that line's prompt is in
    // Both streams stay empty, so the rejected texts printed neither an R error message nor the
    // handler's marker.
    EXPECT_EQ(client.outputText("out", from) + client.outputText("err", from), "");
}

// The text is evaluated as R reads it on its own: `=` assigns, and a comment or a final
// ';' ends nothing early.
TEST_F(Requests, one_expression_is_evaluated_as_written) {
    // An empty value or assigned field skips that check. The data frame and letters have no short
    // serialized value to compare, and expressions that assign nothing leave assigned empty.
    struct Case {
        std::string text, value, assigned;  // the serialized "value"; the variable it sets
    } cases[] = {
        {"x = 3", "3", "x"},
        {"silent = 7", "7", "silent"},
        {"expr = 5", "5", "expr"},
        {"df = data.frame(a = 1:3)", "", "df"},
        {"1 + 1 # sum", "2", ""},
        {"letters # all", "", ""},
        {"y <- 5 # assign", "5", "y"},
        {"1 + 1;", "2", ""},
        {"(1)\n# done", "1", ""},
        {"{\n  2 # two\n}", "2", ""},
    };
    for (auto &c : cases) {
        // The same session serves every case in turn, so df assigned here is still there for the
        // check after the loop.
        auto result = session.evaluate(c.text);
        ASSERT_TRUE(result) << c.text;
        if (!c.value.empty()) {
            EXPECT_EQ(result->get("value").serialize(), c.value) << c.text;
        }
        if (!c.assigned.empty()) {
            // With inherits = FALSE the binding must be in the global environment itself. This
            // shows that `x = 3` was read as an assignment and not as a named argument.
            EXPECT_EQ(session.valueOf("exists('" + c.assigned + "', envir = globalenv(), inherits = FALSE)").get<bool>(), true) << c.text;
        }
    }
    EXPECT_EQ(session.valueOf("identical(df, data.frame(a = 1:3))").get<bool>(), true);
    // Had the trailing comment cut the text, letters would not be evaluated; the reply counting 26
    // elements shows that the whole vector came back.
    EXPECT_EQ(session.evaluate("letters # all")->get("count").get<double>(), 26);
}

TEST_F(Requests, error_is_answered_with_the_try_error_string) {
    // Both the full description (false) and the excerpt (true) answer an error with a string
    // holding its message.
    for (bool excerpt : {false, true}) {
        auto result = session.evaluate("stop('boom')", excerpt);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->get("type").to_str(), "string");
        EXPECT_NE(result->get("value").to_str().find("boom"), std::string::npos) << result->serialize();
    }
    // An error that try cannot catch, raised while R forms the call to it, is answered too.
    EXPECT_EQ(session.valueOf("...").to_str(), "Error: '...' used in an incorrect context\n");
}

// R's last error is R's: a request sees it as R code at the console would.
TEST_F(Requests, geterrmessage_answers_the_last_error_of_the_console) {
    // The console line sets R's last error, and the request right after it reads the same text
    // through geterrmessage.
    ASSERT_TRUE(session.run("stop(\"xyz\")\n"));
    EXPECT_EQ(session.valueOf("geterrmessage()").to_str(), "Error: xyz\n");
    // A try inside a request also replaces R's last error, just as it would at the console.
    EXPECT_EQ(session.valueOf("{ try(stop('inner'), silent = TRUE); geterrmessage() }").to_str(),
              "Error in try(stop(\"inner\"), silent = TRUE) : inner\n");
    size_t from = mark();
    // The console then prints the message left by the request's try, so requests and console share
    // one last-error state.
    ASSERT_TRUE(session.run("cat(geterrmessage())\n"));
    EXPECT_TRUE(client.waitForOutput("Error in try(stop(\"inner\"), silent = TRUE) : inner\n", "out", from));
}

TEST_F(Requests, assignment_answers_the_value_and_shows_in_the_listing) {
    // The assignment's reply carries the assigned value, and the binding it made appears in a
    // listing asked for right after.
    EXPECT_EQ(session.valueOf("x <- 5").get<double>(), 5);
    client.listEnv();
    auto entries = client.waitForListing();
    ASSERT_TRUE(entries.count("x"));
    // A listing entry serializes its keys in sorted order; a double scalar is typed "float" and
    // has an empty subtype.
    EXPECT_EQ(entries["x"].serialize(), R"({"name":"x","subtype":"","type":"float","value":5})");
}

TEST_F(Requests, listing_shows_hidden_names_and_no_setup_variable) {
    // A fresh session's global environment is empty, so the first listing has no entries at all,
    // set-up variables included.
    client.listEnv();
    EXPECT_TRUE(client.waitForListing().empty());
    // Both assignments go in one input line, and the listing sent at the next prompt comes without
    // being asked for.
    ASSERT_TRUE(session.run(".hidden <- 1; r2 <- 'b'\n"));
    auto entries = client.waitForListing();
    // Exactly two entries: the dot-prefixed name is listed, which R's ls() would hide by default.
    EXPECT_EQ(entries.size(), 2u);
    EXPECT_TRUE(entries.count(".hidden"));
    EXPECT_EQ(entries["r2"].get("value").to_str(), "b");
}

// The listing runs no user code: active bindings (counting, printing, failing) are
// listed as unknown without being called; a request that names one calls it.
TEST_F(Requests, active_bindings_are_listed_as_unknown_without_being_called) {
    // If any of the three bindings were called, it would show: ab adds 1 to n, loud prints
    // "called", and bad raises an R error.
    ASSERT_TRUE(session.run("n <- 0; makeActiveBinding('ab', function() { n <<- n + 1; 7 }, globalenv()); "
                            "makeActiveBinding('loud', function() { cat('called\\n'); 1 }, globalenv()); "
                            "makeActiveBinding('bad', function() stop('no'), globalenv())\n"));
    size_t from = mark();
    // Three console lines give three prompts, each followed by a listing. In each of them the
    // bindings must be typed unknown and n must stay 0.
    for (int line = 0; line < 3; line++) {
        auto executed = session.run("2 + 2\n");
        ASSERT_TRUE(executed);
        EXPECT_FALSE(executed->get("error").get<bool>());
        auto entries = client.waitForListing();
        for (auto name : {"ab", "loud", "bad"}) {
            EXPECT_EQ(entries[name].serialize(),
                      R"({"name":")" + std::string(name) + R"(","subtype":"","type":"unknown","value":""})");
        }
        EXPECT_EQ(entries["n"].get("value").get<double>(), 0);
    }
    // An explicit listing request likewise leaves ab uncalled, as the later check that n is still
    // 0 shows.
    client.listEnv();
    EXPECT_EQ(client.waitForListing()["ab"].get("type").to_str(), "unknown");
    EXPECT_EQ(session.valueOf("n").get<double>(), 0);
    ASSERT_TRUE(session.run("cat('end\\n')\n"));
    ASSERT_TRUE(client.waitForOutput("end\n", "out", from));
    // The only output is the three printed sums and "end", with no "called" from loud and no error
    // text from bad.
    EXPECT_EQ(client.outputText("out", from), "[1] 4\n[1] 4\n[1] 4\nend\n");
    EXPECT_EQ(client.outputText("err", from), "");

    // A request that names ab does call it: the reply is 7 and n rises to 1.
    EXPECT_EQ(session.valueOf("ab").get<double>(), 7);
    EXPECT_EQ(session.valueOf("n").get<double>(), 1);
}

TEST_F(Requests, r_is_configured_after_start_up) {
    std::string help = std::to_string(session.helpPort);
    // Each check is wrapped in isTRUE below, so a check that gives NA, NULL or a vector longer
    // than one counts as a failure instead of breaking the comparison.
    const char *checks[] = {
        "is.function(getOption('browser'))",
        "identical(getOption('help_type'), 'html')",
        "identical(getOption('menu.graphics'), FALSE)",
        "getOption('max.print') == 10000",
        "identical(getOption('repos')[['CRAN']], 'https://cloud.r-project.org')",
        "identical(commandArgs(), c('Vanto', '--interactive'))",
        "identical(search()[2], 'namespace:utils')",
        "exists('view', where = 2, inherits = FALSE)",
        "!exists('r')",
    };
    for (auto check : checks) EXPECT_EQ(session.valueOf(std::string("isTRUE(") + check + ")").get<bool>(), true) << check;
    // The help port option matches the port the session reports for its help server.
    EXPECT_EQ(session.valueOf("getOption('help.ports')").get<double>(), session.helpPort);
}

// R's console is closed to requests: what would read it answers at once, and the user's
// lines queued behind each request run in order, each with its own reports.
TEST_F(Requests, console_reads_of_a_request_answer_at_once_and_take_no_line) {
    // debug(f) would normally enter the browser whenever f is called; in a request, f must still
    // return 2 without waiting for a console line.
    ASSERT_TRUE(session.run("f <- function() { x <- 1; x + 1 }; debug(f)\n"));
    struct Case {
        std::string expr;
        // An expected text starting with '{' is compared whole; any other text only has to appear
        // inside the serialized reply.
        std::string expected;  // the serialized result, or a text that the try-error holds
    } cases[] = {
        {"readline('Q? ')", R"({"subtype":"","type":"string","value":""})"},
        {"askYesNo('Sure?', default = FALSE)", R"({"subtype":"","type":"boolean","value":false})"},
        {"menu(c('a', 'b'))", "menu() cannot be used non-interactively"},
        {"scan(what = '')", R"({"count":0,"subtype":"string","type":"vector","value":[]})"},
        {"{browser(); 5}", R"({"subtype":"","type":"float","value":5})"},
        {"f()", R"({"subtype":"","type":"float","value":2})"},
        {"interactive()", R"({"subtype":"","type":"boolean","value":false})"},
    };
    size_t from = mark();
    std::vector<std::string> lines;
    // Each request is followed by a console line. A request whose console read took a line would
    // consume that line, and that line's executing and executed pair would then be missing.
    for (size_t i = 0; i < std::size(cases); i++) {
        client.expr("r" + std::to_string(i), cases[i].expr);
        lines.push_back("cat('line " + std::to_string(i) + "\\n')\n");
        client.input(lines.back());
    }
    // This last line runs interactive() at the console, where it must print TRUE, although the
    // same call inside a request answers FALSE.
    lines.push_back("interactive()\n");
    client.input(lines.back());
    for (size_t i = 0; i < std::size(cases); i++) {
        auto reply = client.waitForResult("r" + std::to_string(i));
        ASSERT_TRUE(reply) << cases[i].expr;
        std::string result = reply->get("result").serialize();
        if (cases[i].expected[0] == '{') EXPECT_EQ(result, cases[i].expected) << cases[i].expr;
        else EXPECT_NE(result.find(cases[i].expected), std::string::npos) << result;
    }
    // The executed report of the last line marks the end of all the console work sent above.
    auto isLast = [&](const Message &m) { return m.op() == "executed" && m.get("command").to_str() == lines.back(); };
    ASSERT_TRUE(client.waitUntil(isLast));
    ASSERT_TRUE(client.waitForOutput("[1] TRUE\n", "out", from));
    std::vector<std::string> reports;
    for (size_t i = from; i < client.received.size(); i++) {
        auto &m = client.received[i];
        if (m.op() == "executing" || m.op() == "executed") reports.push_back(m.op() + " " + m.get("command").to_str());
    }
    std::vector<std::string> expected;
    // Every line sent must appear as executing and then executed, in sending order, so no line was
    // taken by a request.
    for (auto &line : lines) expected.insert(expected.end(), {"executing " + line, "executed " + line});
    EXPECT_EQ(reports, expected);
    EXPECT_TRUE(client.all("prompt", from).empty());  // the prompt stayed "> " throughout
    std::string out = client.outputText("out", from);
    for (size_t i = 0; i < std::size(cases); i++) {
        EXPECT_NE(out.find("line " + std::to_string(i) + "\n"), std::string::npos) << out;
    }
}

// The listing runs active bindings at every prompt; one that reads the console takes no line.
TEST_F(Requests, active_binding_that_reads_the_console_takes_no_line) {
    // The binding calls readline. The listing sent at the next prompt shows its value as an empty
    // string.
    ASSERT_TRUE(session.run("makeActiveBinding('asks', function() readline('Name? '), globalenv())\n"));
    EXPECT_EQ(client.waitForListing()["asks"].get("value").to_str(), "");
    size_t from = mark();
    // The next line runs exactly as sent, so the binding's read consumed none of it.
    auto executed = session.run("cat('after\\n')\n");
    ASSERT_TRUE(executed);
    EXPECT_EQ(executed->get("command").to_str(), "cat('after\\n')\n");
    EXPECT_TRUE(client.waitForOutput("after\n", "out", from));
    // No prompt message arrives, so R never switched to the binding's own prompt.
    EXPECT_TRUE(client.all("prompt", from).empty());
}

// According to these cases, matrices, vectors longer than one, data frames and factors set the
// complex flag, while scalars, lists and NULL do not; expr is the expression as R deparses it.
TEST_F(Requests, view_sends_inspect_with_the_complex_flag) {
    ASSERT_TRUE(session.run("m <- matrix(1:4, 2)\n"));
    struct Case {
        std::string line, expr;
        bool complex;
    } cases[] = {
        {"view(m)", "m", true},
        {"view(1)", "1", false},
        {"view(c(1, 2))", "c(1, 2)", true},
        {"view(list(1, 2))", "list(1, 2)", false},
        {"view(data.frame())", "data.frame()", true},
        {"view(NULL)", "NULL", false},
        {"view(factor(c('a', 'b')))", "factor(c(\"a\", \"b\"))", true},
    };
    for (auto &c : cases) {
        size_t from = mark();
        client.input(c.line + "\n");
        auto inspect = client.waitFor("inspect");
        ASSERT_TRUE(inspect) << c.line;
        EXPECT_EQ(inspect->get("expr").to_str(), c.expr);
        EXPECT_EQ(inspect->get("complex").get<bool>(), c.complex) << c.line;
        // Waiting for executed before the next case keeps each case's inspect message and output
        // apart from the next case's.
        ASSERT_TRUE(client.waitFor("executed"));
        EXPECT_EQ(client.outputText("out", from), "") << c.line;
    }
}

TEST_F(Requests, view_of_a_long_expression_sends_its_first_deparsed_line) {
    std::string expr = "c(1111111111, 2222222222, 3333333333, 4444444444, 5555555555, 6666666666, 7777777777)";
    // R computes the first deparsed line itself, so the test does not depend on deparse's line
    // width.
    std::string first = session.valueOf("deparse(quote(" + expr + "))[1]").to_str();
    // If the deparse did not split, the first line would equal the whole expression and the test
    // would prove nothing.
    ASSERT_LT(first.size(), expr.size());
    client.input("view(" + expr + ")\n");
    auto inspect = client.waitFor("inspect");
    ASSERT_TRUE(inspect);
    EXPECT_EQ(inspect->get("expr").to_str(), first);
}

TEST_F(Requests, routines_send_urls_and_refuse_wrong_arguments_with_r_errors) {
    // error is the flag of the executed report. An empty url means that no url message may be
    // sent.
    struct Case {
        std::string line;
        bool error;
        std::string url;  // empty: none sent
    } cases[] = {
        {".Call('QuolmBrowser', 'http://example.org/a')", false, "http://example.org/a"},
        {"browseURL('http://example.org/b')", false, "http://example.org/b"},
        {".Call('QuolmBrowser', NA_character_)", false, ""},
        {".Call('QuolmBrowser', 1)", true, ""},
        {".Call('QuolmBrowser', character(0))", true, ""},
        {".Call('QuolmView', 1, 2)", true, ""},
        {".Call('QuolmView', NA_character_, 2)", false, ""},
    };
    for (auto &c : cases) {
        size_t from = mark();
        auto executed = session.run(c.line + "\n");
        ASSERT_TRUE(executed) << c.line;
        EXPECT_EQ(executed->get("error").get<bool>(), c.error) << c.line;
        auto urls = client.all("url", from);
        // A valid string URL sends exactly one url message; NA and refused arguments send none.
        ASSERT_EQ(urls.size(), c.url.empty() ? 0u : 1u) << c.line;
        if (!c.url.empty()) {
            EXPECT_EQ(urls[0].get("url").to_str(), c.url);
        }
        // None of the QuolmView calls here sends inspect: the numeric first argument is refused
        // with an error, and NA sends nothing.
        EXPECT_TRUE(client.all("inspect", from).empty());
    }
    // After the R errors above, the session still answers requests.
    EXPECT_EQ(session.valueOf("1 + 1").get<double>(), 2);
}

// The full description descends into data frames held as columns: nested past what the
// C stack holds, it ends in R's stack error, answered like any failed description. A
// small stack keeps the nesting, and so the test, short.
TEST(DeepValues, data_frame_nested_past_the_c_stack_is_answered_with_r_stack_error) {
    ProcessOptions options;
    // A 1 MiB stack limit lets 5000 levels of nesting run out of C stack quickly.
    options.stackLimit = 1 << 20;
    Session session(options);
    ASSERT_TRUE(session.ready());
    Client &client = session.client;
    // Each pass wraps the previous frame as the single column d of a new one-row data frame, so d
    // ends up nested 5000 deep.
    ASSERT_TRUE(session.run("d <- data.frame(x = 1); for (i in 1:5000) "
                            "d <- structure(list(d = d), class = 'data.frame', row.names = c(NA, -1L))\n"));
    size_t from = client.received.size();
    for (int attempt = 0; attempt < 2; attempt++) {  // R's stack limit is back after the first
        std::string text = session.valueOf("d").to_str();
        // The answer starts with R's C stack usage error and ends in a newline, like any failed
        // description.
        EXPECT_EQ(text.substr(0, 20), "Error: C stack usage") << text;
        EXPECT_EQ(text.back(), '\n');
    }
    // R still answers after the stack error, and d is intact.
    EXPECT_EQ(session.valueOf("nrow(d)").get<double>(), 1);
    // The excerpt and the listing do not descend into columns, so both report d as a data.frame.
    auto excerpt = session.evaluate("d", true);
    ASSERT_TRUE(excerpt);
    EXPECT_EQ(excerpt->get("type").to_str(), "data.frame");
    client.listEnv();
    EXPECT_EQ(client.waitForListing()["d"].get("type").to_str(), "data.frame");
    ASSERT_TRUE(session.run("invisible(0)\n"));
    client.waitForValueOutput(from, patienceMs(), "invisible(0)\n");  // what came before that line's prompt is in
    EXPECT_EQ(client.outputText("out", from) + client.outputText("err", from), "");
}

// Strings that class code makes afresh at each read (as lazily loaded columns give them),
// Latin-1 so that each is translated: under R's torture collector, which collects at every
// allocation, each string lives until it is copied, in values, excerpts, columns and names.
TEST_F(Requests, fresh_strings_survive_their_translation_under_the_torture_collector) {
    const int n = 500;
    // The library's latin1Strings makes the n strings marked Latin-1; ALTREP_STRINGS is a string
    // literal that is joined to the surrounding literals.
    ASSERT_TRUE(session.run("invisible(dyn.load('" ALTREP_STRINGS "')); s <- .Call('latin1Strings', " +
                            std::to_string(n) + "L)\n"));
    // strings(count) builds the expected JSON array of the first count texts, each a fixed UTF-8
    // prefix followed by its index, as the translated strings should read.
    auto strings = [](int count) {
        picojson::array texts;
        for (int i = 0; i < count; i++) texts.emplace_back("caf\xc3\xa9 " + std::to_string(i));
        return picojson::value(texts).serialize();
    };
    // Full descriptions list all 500 strings, while excerpts list only the first 15, with count
    // still 500.
    const std::string vector = R"({"count":500,"subtype":"string","type":"vector","value":)";
    struct Case {
        std::string expr;
        bool excerpt;
        std::string key, expected;  // the member of the result that holds the strings
    } cases[] = {
        {"s", false, "", vector + strings(n) + "}"},
        {"s", true, "", vector + strings(15) + "}"},
        {"structure(list(s = s), class = 'data.frame', row.names = c(NA, -500L))", false, "value",
         R"([{"content":)" + vector + strings(n) + R"(},"name":"s"}])"},
        {"setNames(as.list(seq_along(s)), s)", true, "names", strings(15)},
    };
    for (auto &c : cases) {
        // gctorture is switched on inside the evaluated text, so it stays on while the reply is
        // described.
        auto result = session.evaluate("{gctorture(TRUE); " + c.expr + "}", c.excerpt);
        ASSERT_TRUE(result) << c.expr;
        // gctorture returns the previous setting, so TRUE shows that torture lasted through the
        // description; switching it off keeps the following cases fast.
        EXPECT_EQ(session.valueOf("gctorture(FALSE)").get<bool>(), true);
        // An empty key compares the whole result; otherwise only the member that holds the strings
        // is compared.
        EXPECT_EQ((c.key.empty() ? *result : result->get(c.key)).serialize(), c.expected) << c.expr;
    }
}

// An interrupt that stops a description is answered as an interrupt, never with the text
// of an earlier error, and R's console is open again afterwards.
TEST_F(Requests, interrupted_description_is_answered_interrupted_not_with_an_old_error) {
    ASSERT_TRUE(session.run("invisible(dyn.load('" ALTREP_STRINGS "'))\n"));
    // This error becomes R's last error, and the interrupted request must not answer with its
    // text.
    ASSERT_TRUE(session.run("stop('an unrelated error')\n"));
    size_t from = mark();
    client.expr("waits", ".Call('waitingStrings', 2L)");
    // The printed line shows that the library call has started waiting, so the interrupt lands
    // during the request.
    ASSERT_TRUE(client.waitForOutput("waiting for an interrupt\n", "out", from));
    client.interrupt();
    auto reply = client.waitForResult("waits");
    ASSERT_TRUE(reply);
    // The reply is the interrupt's own error string, not the message of the earlier stop.
    EXPECT_EQ(reply->get("result").serialize(), R"({"subtype":"","type":"string","value":"Error: interrupted\n"})");
    from = mark();
    // interactive() printing TRUE at the console shows that R's interactive state came back after
    // the request.
    ASSERT_TRUE(session.run("cat(interactive(), '\\n')\n"));
    EXPECT_TRUE(client.waitForOutput("TRUE \n", "out", from));
}

// A plain HTTP/1.0 GET on 127.0.0.1; the whole response, or what came before the timeout.
std::string httpGet(int port, const std::string &path) {
    // The Client is used only for its socket; a failed connect gives an empty response.
    Client http;
    if (!http.connect(port)) return "";
    http.sendRaw("GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
    std::string response;
    char chunk[4096];
    // The loop reads until poll times out, or recv reports a closed connection or an error. An
    // HTTP/1.0 server closes the connection after the response, which ends the loop early.
    pollfd p{http.fd, POLLIN, 0};
    while (poll(&p, 1, patienceMs()) > 0) {
        ssize_t n = recv(http.fd, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        response.append(chunk, n);
    }
    return response;
}

TEST_F(Requests, help_page_url_is_sent_and_served_on_the_help_port) {
    // With help_type set to html, help() sends a url message that points at the session's help
    // server.
    client.input("help('sum')\n");
    auto url = client.waitFor("url");
    ASSERT_TRUE(url);
    std::string text = url->get("url").to_str();
    std::string head = "http://127.0.0.1:" + std::to_string(session.helpPort) + "/";
    ASSERT_EQ(text.substr(0, head.size()), head) << text;
    ASSERT_TRUE(client.waitFor("executed"));
    // head.size() - 1 keeps the slash, so the path starts with "/".
    std::string response = httpGet(session.helpPort, text.substr(head.size() - 1));
    // The status line runs up to the first CR; dropping its first 8 characters removes the
    // protocol version, so "HTTP/1.0 200 OK" gives " 200 OK".
    EXPECT_EQ(response.substr(0, response.find('\r')).substr(8), " 200 OK") << response.substr(0, 200);
    EXPECT_NE(response.find("Sum of Vector Elements"), std::string::npos);
}

}  // namespace
