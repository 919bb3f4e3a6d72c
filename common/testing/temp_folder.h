#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace wm::test_support {

// A fresh folder of this process's own (mode 0700) under the temporary folder, removed with
// everything in it when it goes. The prefix shows in the name: a space in it tests such paths.
class TempFolder {
 public:
  explicit TempFolder(std::string_view prefix = "wm-test");
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// The whole file's bytes; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);

// The file's lines without their line ends; none when it cannot be read.
std::vector<std::string> read_lines(const std::filesystem::path& path);

// A text's lines without their line ends.
std::vector<std::string> lines_of(const std::string& text);

}  // namespace wm::test_support
