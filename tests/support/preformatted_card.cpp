// The card fixture over the product's card maker (tools/mkcard/mkcard.h), so that
// the tests, `tavfs mkcard` and the demo card tool make the same card.
#include "support/preformatted_card.h"

#include "tools/mkcard/mkcard.h"

std::string preformatted_placeholder_name(uint32_t i) { return card_placeholder_name(i); }

fs_result preformatted_card_make(const std::string &path, const PreformattedCardParams &p)
{
    return card_make(path, p);
}

PreformattedCard::PreformattedCard(const PreformattedCardParams &p)
    : params(p), img(p.image_size), made(preformatted_card_make(img.path(), p))
{
}
