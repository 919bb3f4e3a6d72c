/*
 * Checks the way from a request path to plain bytes: find_asset picks an entry of the table that
 * test_page() returns, and decompress unpacks it for comparison with the source file below
 * WM_TESTDATA. The other tests cover the edges of these steps, namely fallback routes, damaged
 * data, wrong sizes and odd file names.
 */
#include "window-shell/assets.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

wm::shell::AssetTable test_page();

namespace wm::shell {
namespace {

// Binary mode keeps line ends as they are, so the comparison is byte for byte. An empty file gives
// an empty string.
std::string source_file(const std::string& relative) {
  std::ifstream in(std::string(WM_TESTDATA) + relative, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(Assets, PackedFilesDecompressToTheirSourceWithTheirType) {
  struct Case {
    const char* path;
    const char* mime;
  };
  for (const Case& c : {Case{"/index.html", "text/html"}, Case{"/app.js", "text/javascript"},
                        Case{"/img/logo.svg", "image/svg+xml"}, Case{"/empty.txt", "text/plain"}}) {
    SCOPED_TRACE(c.path);
    const Asset* asset = find_asset(test_page(), c.path);
    ASSERT_NE(asset, nullptr);
    EXPECT_EQ(asset->mime, c.mime);
    auto data = decompress(*asset);
    ASSERT_TRUE(data) << data.error().message();
    EXPECT_EQ(*data, source_file(c.path));
    // Brotli adds some framing, so a tiny or empty file can grow when packed; the gain is asserted
    // above 64 bytes.
    if (asset->size > 64) {
      EXPECT_LT(asset->compressed.size(), asset->size);
    }
  }
}

TEST(Assets, UnknownPathsFallBackToTheIndexOnlyWithoutAnExtension) {
  struct Case {
    const char* request;
    const char* served;  // nullptr: 404
  };
  for (const Case& c : {
           // Query and fragment do not take part in the lookup, and a dot counts as an extension
           // in the last segment alone: img.d in /img.d/route is a directory.
           Case{"/", "/index.html"},
           Case{"", "/index.html"},
           Case{"/about_tessel", "/index.html"},
           Case{"/deep/route/x", "/index.html"},
           Case{"/index.html?x=1#frag", "/index.html"},
           Case{"/app.js?v=2", "/app.js"},
           Case{"/missing.js", nullptr},
           Case{"/img/missing.png", nullptr},
           Case{"/img.d/route", "/index.html"},
       }) {
    SCOPED_TRACE(c.request);
    const Asset* asset = find_asset(test_page(), c.request);
    if (c.served == nullptr) {
      EXPECT_EQ(asset, nullptr);
    } else {
      ASSERT_NE(asset, nullptr);
      EXPECT_EQ(asset->path, c.served);
    }
  }
}

TEST(Assets, CorruptDataIsAnErrorNotGarbage) {
  const std::uint8_t junk[] = {1, 2, 3, 4, 5};
  Asset asset{"/x.js", "text/javascript", junk, 10};
  EXPECT_FALSE(decompress(asset));
  auto packed = compress("some text");
  ASSERT_TRUE(packed);
  std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(packed->data()),
                                      packed->size());
  // A wrong recorded size is caught too.
  EXPECT_FALSE(decompress(Asset{"/x.txt", "text/plain", bytes, 4}));
  // The text is 9 bytes long, so the data that fails with a recorded size of 4 unpacks here.
  EXPECT_EQ(decompress(Asset{"/x.txt", "text/plain", bytes, 9}).value_or(""), "some text");
}

TEST(Assets, MimeTypesByExtension) {
  EXPECT_EQ(mime_for("/a/b.CSS"), "text/css");
  EXPECT_EQ(mime_for("/bg.png"), "image/png");
  // The last extension decides: this name is looked up by gz, not by tar.
  EXPECT_EQ(mime_for("/x.tar.gz"), "application/octet-stream");
  EXPECT_EQ(mime_for("/dir.js/file"), "application/octet-stream");
}

}  // namespace
}  // namespace wm::shell
