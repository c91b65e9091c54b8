#pragma once
// The order of the controller's symbol map: symbols compare without regard to case, in every
// script ("éS" and "ÉS" are one symbol, as are "es" and "ES"), so a broker event finds its
// symbol whatever case either side wrote it in.
#include <string>
#include <string_view>

struct TSymbolKeyLess {
    // Compares the UTF-8 texts code point by code point after simple case folding; ASCII keys
    // keep the order of their upper-case bytes. Bytes that are no valid UTF-8 compare as
    // themselves, each distinct from every character.
    bool operator()(std::string_view A, std::string_view B) const;
};

// One text for all the spellings TSymbolKeyLess holds equal, and distinct texts for symbols it
// tells apart: a key for hashing a symbol as the controller matches it.
std::string FoldedSymbolKey(std::string_view Symbol);
