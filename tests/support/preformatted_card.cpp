// The card fixture over the product's card maker (tools/mkcard.h), so that
// the tests, `tavfs mkcard` and the demo card tool make the same card.
#include "support/preformatted_card.h"

#include "tools/mkcard.h"

std::string preformatted_placeholder_name(uint32_t i) { return card_placeholder_name(i); }

fs_result preformatted_card_make(const std::string &path, const PreformattedCardParams &p)
{
    CardMakeParams made;
    made.image_size = p.image_size;
    made.placeholders = p.placeholders;
    made.groups_each = p.groups_each;
    made.label = p.label;
    made.sectors_per_cluster = p.sectors_per_cluster;
    made.clusters_per_group = p.clusters_per_group;
    return card_make(path, made);
}

PreformattedCard::PreformattedCard(const PreformattedCardParams &p)
    : params(p), img(p.image_size), made(preformatted_card_make(img.path(), p))
{
}
