# Turns the catalogue's text files into one C++ source with their bytes.
#   cmake -DOUTPUT=<file.cpp> -DINPUTS=<a.txt|b.txt> -P generate_catalogue.cmake
string(REPLACE "|" ";" INPUTS "${INPUTS}")
set(_arrays "")
set(_entries "")
set(_i 0)
foreach(_f ${INPUTS})
  get_filename_component(_name "${_f}" NAME)
  string(REGEX REPLACE "\\.txt$" "" _name "${_name}")
  file(READ "${_f}" _hex HEX)
  string(LENGTH "${_hex}" _hex_len)
  math(EXPR _len "${_hex_len} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _bytes "${_hex}")
  string(APPEND _arrays "const unsigned char kFile${_i}[] = {${_bytes}};\n")
  string(APPEND _entries "      {\"${_name}\", std::string_view(reinterpret_cast<const char*>(kFile${_i}), ${_len})},\n")
  math(EXPR _i "${_i} + 1")
endforeach()
file(WRITE "${OUTPUT}.tmp" "// Generated from testbed/serverbox/catalogue/*.txt by generate_catalogue.cmake; do not edit.
#include \"testbed/serverbox/catalogue_texts.h\"

#include <array>

namespace tethra::serverbox {
namespace {
${_arrays}}  // namespace

std::span<const CatalogueText> catalogueTexts() {
  static const std::array<CatalogueText, ${_i}> kTexts = {{
${_entries}  }};
  return kTexts;
}

}  // namespace tethra::serverbox
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
