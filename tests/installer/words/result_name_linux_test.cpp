// Result names through the C library's message catalogs (Linux).
#include "installer/cards/card.h"

#include "support/image.h"

#include <gtest/gtest.h>
#include <libintl.h>

namespace {

// With the domain bound to a folder that holds no catalog the lookup falls
// back to the untranslated name.
TEST(ResultName, UntranslatedWithoutACatalog)
{
    TempImage holder(0);
    const char *previous = bindtextdomain(MESSAGE_DOMAIN, nullptr);
    const std::string saved = previous ? previous : "";
    ASSERT_NE(bindtextdomain(MESSAGE_DOMAIN, holder.dir().c_str()), nullptr);
    EXPECT_EQ(fs_result_name(FS_NOSPACE), "NOSPACE");
    EXPECT_EQ(fs_result_name(99), "UNKNOWN");
    bindtextdomain(MESSAGE_DOMAIN, saved.c_str());
}

} // namespace
