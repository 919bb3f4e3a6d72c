#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "window-shell/assets.h"

namespace wm::shell {

// For the packed pages' tests: each file's MIME type by its path, every file checked to
// decompress to its recorded size.
inline std::map<std::string, std::string> packed_files(AssetTable table) {
  std::map<std::string, std::string> found;
  for (const auto& asset : table) {
    found[std::string(asset.path)] = std::string(asset.mime);
    auto data = decompress(asset);
    EXPECT_TRUE(data) << asset.path;
    if (data) {
      EXPECT_EQ(data->size(), asset.size) << asset.path;
    }
  }
  return found;
}

}  // namespace wm::shell
