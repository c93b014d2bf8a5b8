#pragma once
// The catalogue files as compiled into the box (generated from catalogue/*.txt at build time), so the
// box needs no files beside its binary.
#include <span>
#include <string_view>

namespace tethra::serverbox {

struct CatalogueText {
  std::string_view name;  // the file name without ".txt"
  std::string_view text;
};

std::span<const CatalogueText> catalogueTexts();

}  // namespace tethra::serverbox
