#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"

namespace wm::shell {

// One file of a page packed at build time: brotli-compressed bytes and the MIME type.
struct Asset {
  std::string_view path;  // "/index.html"
  std::string_view mime;
  std::span<const std::uint8_t> compressed;
  std::size_t size;  // decompressed
};

using AssetTable = std::span<const Asset>;

// The MIME type the page gets for a file name, by its extension.
std::string_view mime_for(std::string_view path);

// Which asset answers a request path: the file itself; without an extension the page's
// index.html (client-side routes); with one, nothing (404).
const Asset* find_asset(AssetTable table, std::string_view request_path);

Result<std::string> decompress(const Asset& asset);

// Brotli at the best quality, for the build-time packer.
Result<std::string> compress(std::string_view data);

}  // namespace wm::shell
