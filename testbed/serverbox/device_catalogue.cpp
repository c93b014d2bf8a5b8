#include "testbed/serverbox/device_catalogue.h"

#include "testbed/serverbox/catalogue_texts.h"

namespace tethra::serverbox {
namespace {

std::vector<DescriptorFile> parseBuiltIn() {
  std::vector<DescriptorFile> entries;
  for (const CatalogueText& t : catalogueTexts()) entries.push_back(DescriptorFile::parse(t.name, t.text));
  return entries;
}

}  // namespace

const DeviceCatalogue& DeviceCatalogue::builtIn() {
  static const DeviceCatalogue catalogue(parseBuiltIn());
  return catalogue;
}

DeviceCatalogue::DeviceCatalogue(std::vector<DescriptorFile> entries) : entries_(std::move(entries)) {}

const DescriptorFile* DeviceCatalogue::find(std::string_view name) const {
  for (const DescriptorFile& e : entries_) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

}  // namespace tethra::serverbox
