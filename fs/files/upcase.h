// Upper-casing of single characters for names compared without regard to
// case: a fixed table, the same on every system and in every locale. Internal.
#pragma once

#include <cstdint>

// The capital of cp by simple one-to-one upper-casing, as Windows' own
// upcase table folds names, for the letters of Latin (Latin-1 Supplement,
// Latin Extended-A and -B, the IPA letters whose capitals are there, Latin
// Extended Additional), Greek and Cyrillic; every other code point, ASCII
// included, is its own capital. Letters whose capital is a pair of letters
// (ß) or lies in ASCII (the dotless i, the long s) stay as they are, so that
// no name with such a letter matches an ASCII one; so do the Greek symbol
// forms (ϐ, ϑ, ϕ, ϖ, ϰ, ϱ, ϵ) and the micro sign, which are no letters of a
// word.
uint32_t name_upcase(uint32_t cp);
