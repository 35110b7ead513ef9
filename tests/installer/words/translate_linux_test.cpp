// The installer's texts from the C library's catalogs come out in UTF-8 as
// the catalog holds them, even where the locale's character type is ASCII
// (gettext would otherwise convert them to it). The catalog is compiled by
// msgfmt from a small German one.
#include "installer/cards/card.h"
#include "installer/words/translate.h"

#include "support/image.h"
#include "support/peers.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <fstream>
#include <libintl.h>

namespace {

// "Kein Speicherplatz übrig – die Karte ist voll" in UTF-8.
const char *const NOSPACE_GERMAN = "Kein Speicherplatz \xC3\xBC" "brig \xE2\x80\x93 die Karte ist voll";

class TranslateLinux : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char *folder = bindtextdomain(MESSAGE_DOMAIN, nullptr);
        savedFolder_ = folder ? folder : "";
        const char *codeset = bind_textdomain_codeset(MESSAGE_DOMAIN, nullptr);
        savedCodeset_ = codeset ? codeset : "";
        const char *language = getenv("LANGUAGE");
        hadLanguage_ = language != nullptr;
        savedLanguage_ = language ? language : "";
        savedCtype_ = setlocale(LC_CTYPE, nullptr);
        savedMessages_ = setlocale(LC_MESSAGES, nullptr);
    }
    void TearDown() override
    {
        bindtextdomain(MESSAGE_DOMAIN, savedFolder_.c_str());
        if (!savedCodeset_.empty())
            bind_textdomain_codeset(MESSAGE_DOMAIN, savedCodeset_.c_str());
        if (hadLanguage_)
            setenv("LANGUAGE", savedLanguage_.c_str(), 1);
        else
            unsetenv("LANGUAGE");
        setlocale(LC_CTYPE, savedCtype_.c_str());
        setlocale(LC_MESSAGES, savedMessages_.c_str());
    }

    // folder/de/LC_MESSAGES/fat32tav.mo translating NOSPACE.
    static void MakeGermanCatalog(const std::string &folder)
    {
        const std::string po = folder + "/de.po";
        std::ofstream(po) << "msgid \"\"\nmsgstr \"Content-Type: text/plain; charset=UTF-8\\n\"\n\n"
                          << "msgid \"NOSPACE\"\nmsgstr \"" << NOSPACE_GERMAN << "\"\n";
        const std::string messages = folder + "/de/LC_MESSAGES";
        const CommandResult made = run_command("mkdir -p " + shell_quote(messages) + " && msgfmt -o " +
                                               shell_quote(messages + "/" + MESSAGE_DOMAIN + ".mo") + " " +
                                               shell_quote(po));
        ASSERT_EQ(made.status, 0) << made.output;
    }

private:
    std::string savedFolder_, savedCodeset_, savedLanguage_, savedCtype_, savedMessages_;
    bool hadLanguage_ = false;
};

TEST_F(TranslateLinux, GermanArrivesInUtf8WhateverTheCharacterType)
{
    TempImage holder(0);
    MakeGermanCatalog(holder.dir());
    // Messages looked up in German, characters in ASCII: the C library
    // would write "?" or "u" for the umlaut and the dash without the
    // codeset the translations are bound to.
    ASSERT_NE(setlocale(LC_MESSAGES, "C.UTF-8"), nullptr);
    ASSERT_NE(setlocale(LC_CTYPE, "C"), nullptr);
    setenv("LANGUAGE", "de", 1);

    translate_use_catalogs(holder.dir(), nullptr);
    EXPECT_STREQ(translate("NOSPACE"), NOSPACE_GERMAN);
    EXPECT_EQ(fs_result_name(FS_NOSPACE), NOSPACE_GERMAN);
    // Texts the catalog does not hold stay English.
    EXPECT_STREQ(translate("DEVICE"), "DEVICE");
    EXPECT_EQ(fs_result_name(99), "UNKNOWN");
}

TEST_F(TranslateLinux, AFolderWithoutCatalogsLeavesEnglish)
{
    TempImage holder(0);
    ASSERT_NE(setlocale(LC_MESSAGES, "C.UTF-8"), nullptr);
    setenv("LANGUAGE", "de", 1);
    translate_use_catalogs(holder.dir() + "/none", nullptr);
    EXPECT_STREQ(translate("NOSPACE"), "NOSPACE");
}

} // namespace
