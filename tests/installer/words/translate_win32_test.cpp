// Without the C library's catalogs the installer's texts come from the
// translator the window installs: English until then, each text asked for
// once, and every text handed out staying valid as more are asked for.
#include "installer/cards/card.h"
#include "installer/words/translate.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace {

std::map<std::string, int> asked;

std::string GermanTranslator(const char *msgid)
{
    asked[msgid]++;
    if (std::string(msgid) == "NOSPACE")
        return "Kein Speicherplatz \xC3\xBC" "brig";
    return std::string(msgid) + " (de)";
}

class TranslateWin32 : public ::testing::Test {
protected:
    // The translator is process-wide: the other tests expect English.
    void TearDown() override { translate_use_catalogs("", nullptr); }
};

TEST_F(TranslateWin32, EnglishUntilATranslatorIsInstalled)
{
    EXPECT_STREQ(translate("NOSPACE"), "NOSPACE");
    EXPECT_EQ(fs_result_name(FS_NOSPACE), "NOSPACE");
}

TEST_F(TranslateWin32, TextsComeFromTheTranslatorAndStayValid)
{
    asked.clear();
    translate_use_catalogs("Z:\\nowhere", GermanTranslator);
    const char *nospace = translate("NOSPACE");
    EXPECT_STREQ(nospace, "Kein Speicherplatz \xC3\xBC" "brig");
    EXPECT_EQ(fs_result_name(FS_NOSPACE), "Kein Speicherplatz \xC3\xBC" "brig");

    // Many more texts make the table grow; the first pointer still holds
    // its text and the translator was asked once for it.
    std::vector<std::string> others;
    for (int i = 0; i < 2000; i++)
        others.push_back("text " + std::to_string(i));
    for (const std::string &other : others)
        EXPECT_EQ(std::string(translate(other.c_str())), other + " (de)");
    EXPECT_STREQ(nospace, "Kein Speicherplatz \xC3\xBC" "brig");
    EXPECT_EQ(translate("NOSPACE"), nospace);
    EXPECT_EQ(asked["NOSPACE"], 1);
    EXPECT_EQ(asked["text 7"], 1);
}

TEST_F(TranslateWin32, NullStaysNull)
{
    translate_use_catalogs("", GermanTranslator);
    EXPECT_EQ(translate(nullptr), nullptr);
}

} // namespace

