// The capitals that names compared without regard to case fold to.
#include <gtest/gtest.h>

#include "fs/files/upcase.h"

namespace {

struct UpcaseCase {
    uint32_t small;
    uint32_t capital; // the small letter itself where it has no single capital
    const char *what;
};

void PrintTo(const UpcaseCase &c, std::ostream *os) { *os << c.what; }

const UpcaseCase UPCASE_CASES[] = {
    // ASCII is not this table's: the comparison folds it apart.
    {'a', 'a', "ASCII small a"},
    {'Z', 'Z', "ASCII capital Z"},
    // Latin-1 Supplement.
    {0x00E4, 0x00C4, "a with diaeresis"},
    {0x00C4, 0x00C4, "A with diaeresis stays"},
    {0x00DF, 0x00DF, "sharp s has no single capital"},
    {0x00F7, 0x00F7, "division sign"},
    {0x00FE, 0x00DE, "thorn"},
    {0x00FF, 0x0178, "y with diaeresis, whose capital is in Latin Extended-A"},
    {0x00B5, 0x00B5, "micro sign"},
    // Latin Extended-A: pairs, with the breaks.
    {0x0101, 0x0100, "a with macron"},
    {0x0100, 0x0100, "A with macron stays"},
    {0x0131, 0x0131, "dotless i: its capital is ASCII I"},
    {0x0142, 0x0141, "l with stroke (odd pairs after the break)"},
    {0x0141, 0x0141, "L with stroke stays"},
    {0x0149, 0x0149, "n preceded by apostrophe"},
    {0x0151, 0x0150, "o with double acute"},
    {0x017E, 0x017D, "z with caron"},
    {0x017F, 0x017F, "long s: its capital is ASCII S"},
    // Latin Extended-B and the IPA letters with capitals there.
    {0x0180, 0x0243, "b with stroke"},
    {0x01C6, 0x01C4, "dz with caron"},
    {0x01C5, 0x01C4, "title-case Dz with caron"},
    {0x01DD, 0x018E, "turned e"},
    {0x0219, 0x0218, "s with comma below"},
    {0x021B, 0x021A, "t with comma below"},
    {0x0253, 0x0181, "b with hook"},
    {0x0259, 0x018F, "schwa"},
    {0x0292, 0x01B7, "ezh"},
    {0x024F, 0x024E, "y with stroke"},
    // Greek, with the accented letters and both sigmas.
    {0x03B1, 0x0391, "alpha"},
    {0x03C9, 0x03A9, "omega"},
    {0x03C3, 0x03A3, "sigma"},
    {0x03C2, 0x03A3, "final sigma"},
    {0x03AC, 0x0386, "alpha with tonos"},
    {0x03AF, 0x038A, "iota with tonos"},
    {0x03CC, 0x038C, "omicron with tonos"},
    {0x03CE, 0x038F, "omega with tonos"},
    {0x03CA, 0x03AA, "iota with dialytika"},
    {0x0390, 0x0390, "iota with dialytika and tonos has no single capital"},
    {0x03E3, 0x03E2, "Coptic shei"},
    // Cyrillic.
    {0x0430, 0x0410, "a"},
    {0x044F, 0x042F, "ya"},
    {0x0451, 0x0401, "io"},
    {0x045F, 0x040F, "dzhe"},
    {0x0450, 0x0400, "ie with grave"},
    {0x0491, 0x0490, "ghe with upturn"},
    {0x04C2, 0x04C1, "zhe with breve"},
    {0x04CF, 0x04C0, "palochka"},
    {0x04E9, 0x04E8, "barred o"},
    {0x0527, 0x0526, "shha with descender"},
    // Latin Extended Additional.
    {0x1E03, 0x1E02, "b with dot above"},
    {0x1E9E, 0x1E9E, "capital sharp s stays"},
    {0x1EA1, 0x1EA0, "a with dot below"},
    {0x1EF9, 0x1EF8, "y with tilde"},
    // Scripts the table does not hold.
    {0x65E5, 0x65E5, "a CJK ideograph"},
    {0x1F600, 0x1F600, "an emoji above the BMP"},
    {0x0561, 0x0561, "Armenian ayb"},
};

class NameUpcase : public ::testing::TestWithParam<UpcaseCase> {};

TEST_P(NameUpcase, GivesTheSimpleCapital)
{
    const UpcaseCase c = GetParam();
    EXPECT_EQ(name_upcase(c.small), c.capital) << std::hex << c.small;
    // A capital is its own capital.
    EXPECT_EQ(name_upcase(c.capital), c.capital) << std::hex << c.capital;
}

INSTANTIATE_TEST_SUITE_P(Letters, NameUpcase, ::testing::ValuesIn(UPCASE_CASES));

} // namespace
