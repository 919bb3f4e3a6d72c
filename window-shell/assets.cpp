/*
 * Finds assets in a table by request path, names a media type from a file extension, and packs and
 * unpacks the contents with Brotli. The compressed data does not carry its length for the reader
 * here: decompress takes it from Asset::size, so whoever fills the table has to store the original
 * size beside the output of compress.
 */
#include "window-shell/assets.h"

#include <brotli/decode.h>
#include <brotli/encode.h>

#include <algorithm>
#include <array>
#include <utility>

namespace wm::shell {

std::string_view mime_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kTypes{{
      {".html", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".ico", "image/vnd.microsoft.icon"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain"},
      {".wasm", "application/wasm"},
  }};
  auto slash = path.rfind('/');
  // The dot is looked for in the last segment only, so "/v1.2/app" has no extension, while
  // "/a.min.js" gives ".js".
  auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    std::string ext(name.substr(dot));
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const auto& [known, mime] : kTypes) {
      if (ext == known) return mime;
    }
  }
  return "application/octet-stream";
}

const Asset* find_asset(AssetTable table, std::string_view request_path) {
  auto path = request_path.substr(0, request_path.find_first_of("?#"));
  if (path.empty() || path == "/") path = "/index.html";
  auto lookup = [&](std::string_view p) -> const Asset* {
    for (const auto& asset : table) {
      if (asset.path == p) return &asset;
    }
    return nullptr;
  };
  if (const Asset* asset = lookup(path)) return asset;
  auto slash = path.rfind('/');
  auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // A name with a dot, such as "/app.js", gives null when it is not in the table. One without,
  // such as "/settings/user", gets the index page.
  if (name.find('.') != std::string_view::npos) return nullptr;
  return lookup("/index.html");
}

Result<std::string> decompress(const Asset& asset) {
  std::string out(asset.size, '\0');
  std::size_t size = out.size();
  auto status = BrotliDecoderDecompress(asset.compressed.size(), asset.compressed.data(), &size,
                                        reinterpret_cast<std::uint8_t*>(out.data()));
  // `size` goes in as the room in the buffer and comes back as the bytes written, so output
  // shorter than asset.size is an error too.
  if (status != BROTLI_DECODER_RESULT_SUCCESS || size != asset.size) {
    return fail("Failed to decompress asset " + std::string(asset.path));
  }
  return out;
}

Result<std::string> compress(std::string_view data) {
  std::string out(BrotliEncoderMaxCompressedSize(data.size()), '\0');
  if (out.empty()) out.resize(16);
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                             data.size(), reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data()))) {
    return fail("Failed to compress");
  }
  // Cuts the buffer from the worst-case size down to the bytes written.
  out.resize(size);
  return out;
}

}  // namespace wm::shell
