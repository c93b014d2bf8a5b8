#pragma once
// The devices the box can offer: every file of catalogue/, compiled in and parsed once on first use.
// A broken catalogue file throws std::invalid_argument from builtIn() (the box refuses to start).
#include <string>
#include <string_view>
#include <vector>

#include "testbed/serverbox/descriptor_file.h"

namespace tethra::serverbox {

class DeviceCatalogue {
 public:
  static const DeviceCatalogue& builtIn();

  explicit DeviceCatalogue(std::vector<DescriptorFile> entries);

  // The entry of that name (file name without ".txt"), or null.
  const DescriptorFile* find(std::string_view name) const;
  const std::vector<DescriptorFile>& entries() const { return entries_; }

 private:
  std::vector<DescriptorFile> entries_;
};

}  // namespace tethra::serverbox
