// Where the programs find their catalogs: locale/ beside the executable (a
// build tree, the Windows folder) wins over share/locale above it (an
// installed /usr/bin, or a package unpacked anywhere); with neither there
// is none.
#include "installer/words/translate.h"
#include "support/image.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

TEST(CatalogFolder, BesideTheProgramThenSharedAboveIt)
{
    TempImage scratch(0, "unused");
    const std::string prefix = scratch.dir() + "/usr";
    const std::string bin = prefix + "/bin";
    std::filesystem::create_directories(std::filesystem::u8path(bin));
    EXPECT_EQ(catalog_folder(bin), "");

    std::filesystem::create_directories(std::filesystem::u8path(prefix + "/share/locale/de/LC_MESSAGES"));
    const std::string shared = catalog_folder(bin);
    ASSERT_NE(shared, "");
    EXPECT_TRUE(std::filesystem::equivalent(std::filesystem::u8path(shared),
                                            std::filesystem::u8path(prefix + "/share/locale")))
        << shared;

    std::filesystem::create_directories(std::filesystem::u8path(bin + "/locale"));
    EXPECT_EQ(catalog_folder(bin), bin + "/locale");
}

} // namespace
