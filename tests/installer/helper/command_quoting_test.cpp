// Arguments as they must stand on a Windows command line: a table of
// arguments and their quoted texts, following the splitting rules of the
// C runtime and CommandLineToArgvW (backslashes are literal unless a quote
// follows them; 2n backslashes before a quote give n, 2n+1 give n and a
// literal quote). The Windows build also hands each text back to the
// system's own splitter (command_quoting_win32_test.cpp).
#include "installer/helper/command_quoting.h"

#include <gtest/gtest.h>

#include <ostream>

namespace {

struct QuotingCase {
    const char *name;
    std::string arg;
    std::string quoted;
};
void PrintTo(const QuotingCase &c, std::ostream *os) { *os << c.name << ": [" << c.arg << "] -> [" << c.quoted << "]"; }

class CommandQuoting : public ::testing::TestWithParam<QuotingCase> {};

TEST_P(CommandQuoting, QuotesOneArgument)
{
    EXPECT_EQ(quote_command_argument(GetParam().arg), GetParam().quoted);
}

const QuotingCase QUOTING_CASES[] = {
    {"Plain", "--no-uac-request", "--no-uac-request"},
    {"Empty", "", "\"\""},
    {"Blank", "a b", "\"a b\""},
    {"Tab", "a\tb", "\"a\tb\""},
    {"LineBreak", "a\nb", "\"a\nb\""},
    {"OnlyBlanks", "  ", "\"  \""},
    // A path's backslashes stay single, quoted or not.
    {"PathWithoutBlank", "C:\\cards\\card.img", "C:\\cards\\card.img"},
    {"PathWithBlank", "C:\\my cards\\card.img", "\"C:\\my cards\\card.img\""},
    {"TrailingBackslashWithoutBlank", "C:\\cards\\", "C:\\cards\\"},
    // Before the closing quote they double, or the quote would be literal.
    {"TrailingBackslashWithBlank", "C:\\my cards\\", "\"C:\\my cards\\\\\""},
    {"TwoTrailingBackslashes", "a b\\\\", "\"a b\\\\\\\\\""},
    {"Quote", "say \"hi\"", "\"say \\\"hi\\\"\""},
    {"OnlyQuote", "\"", "\"\\\"\""},
    {"BackslashBeforeQuote", "a\\\"b", "\"a\\\\\\\"b\""},
    {"TwoBackslashesBeforeQuote", "a\\\\\"b", "\"a\\\\\\\\\\\"b\""},
    {"BackslashesInsideStaySingle", "a\\\\b c", "\"a\\\\b c\""},
    // UTF-8 bytes are text like any other.
    {"NonAscii", "Kart\xC3\xA4", "Kart\xC3\xA4"},
    {"NonAsciiWithBlank", "Neue Kart\xC3\xA4.img", "\"Neue Kart\xC3\xA4.img\""},
};

INSTANTIATE_TEST_SUITE_P(Table, CommandQuoting, ::testing::ValuesIn(QUOTING_CASES),
                         [](const ::testing::TestParamInfo<QuotingCase> &info) { return std::string(info.param.name); });

TEST(CommandQuotingJoin, QuotesEachArgumentOnItsOwn)
{
    // The relaunch's own case: an argument holding a blank stays one.
    EXPECT_EQ(join_command_arguments({"--no-uac-request", "a", "b c", ""}), "--no-uac-request a \"b c\" \"\"");
    EXPECT_EQ(join_command_arguments({"--image", "C:\\my cards\\"}), "--image \"C:\\my cards\\\\\"");
}

TEST(CommandQuotingJoin, NoArgumentsGiveAnEmptyLine)
{
    EXPECT_EQ(join_command_arguments({}), "");
    EXPECT_EQ(join_command_arguments({""}), "\"\"");
}

} // namespace
