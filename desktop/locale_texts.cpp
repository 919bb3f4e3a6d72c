/*
 * Picks a locale file for a system locale and reads one group of texts from it. translate joins
 * the folder and file name and calls read_group, which loads the file and passes its text to
 * parse_group. There a streaming reader walks the JSON, tracking its depth and whether it is
 * inside the group, and stops at the first error. Nothing is kept between calls, so each lookup
 * reads the file again.
 */
#include "desktop/locale_texts.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <sstream>
#include <utility>

#include "common/utf8.h"

namespace wm::desktop {

std::string_view locale_file_for(std::string_view locale) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kFiles{{
      {"en-US", "en.json"},
      {"id-ID", "id.json"},
      {"zh-CN", "zh_CN.json"},
      {"zh-TW", "zh_TW.json"},
      {"en-UK", "en_UK.json"},
      {"fr-FR", "fr.json"},
      {"de-DE", "de.json"},
      {"it-IT", "it.json"},
      {"ja-JP", "ja.json"},
      {"ko-KR", "ko.json"},
      {"pt-BR", "pt_BR.json"},
      {"es-XL", "es.json"},
      {"th-TH", "th.json"},
      {"tr-TR", "tr.json"},
      {"ru-RU", "ru.json"},
      {"vi-VN", "vi.json"},
  }};
  for (const auto& [code, file] : kFiles) {
    if (code == locale) return file;
  }
  return "en.json";
}

namespace {

// Walks the document once: the top level must be an object; the group's strings are collected,
// everything else is only checked to be JSON.
class GroupReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit GroupReader(std::string_view group) : group_(group) {}

  bool null() override { return scalar("null"); }
  bool boolean(bool) override { return scalar("a boolean"); }
  bool number_integer(number_integer_t) override { return scalar("a number"); }
  bool number_unsigned(number_unsigned_t) override { return scalar("a number"); }
  bool number_float(number_float_t, const string_t&) override { return scalar("a number"); }
  bool binary(binary_t&) override { return scalar("binary data"); }

  bool string(string_t& value) override {
    if (depth_ == 2 && in_group_) {
      // insert_or_assign lets a repeated key's later value win; emplace would keep the first.
      texts_.insert_or_assign(std::move(key_), std::move(value));
      return true;
    }
    return scalar("a string");
  }

  bool start_object(std::size_t) override {
    if (depth_ == 0) {
      ++depth_;
      return true;
    }
    if (!nested("an object")) return false;
    ++depth_;
    return true;
  }
  bool end_object() override {
    --depth_;
    // Back at depth 1 the group's object has closed, so strings in later members are not
    // collected.
    if (depth_ == 1) in_group_ = false;
    return true;
  }
  bool start_array(std::size_t) override {
    if (depth_ == 0) return refuse("the locale file is not an object");
    if (!nested("an array")) return false;
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }

  bool key(string_t& key) override {
    if (depth_ == 1) {
      if (key == group_) {
        // A second group is refused, not merged, even when the first was valid.
        if (seen_group_) return refuse("member \"" + group_ + "\" is given twice");
        seen_group_ = true;
        at_group_ = true;
      } else {
        at_group_ = false;
      }
    } else if (depth_ == 2 && in_group_) {
      key_ = std::move(key);
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    return refuse(e.what());
  }

  // Consumes the reader. A recorded error comes first, so texts collected before it are not
  // returned.
  Result<TextGroup> finish() && {
    if (error_) return wm::fail(std::move(*error_));
    if (!seen_group_) return wm::fail("missing member \"" + group_ + "\"");
    return std::move(texts_);
  }

 private:
  // A value directly below the group's member name, or inside the group.
  bool scalar(const char* what) {
    if (depth_ == 0) return refuse("the locale file is not an object");
    if (depth_ == 1 && at_group_) return refuse("member \"" + group_ + "\" is not an object");
    if (depth_ == 2 && in_group_) {
      return refuse("text \"" + key_ + "\" of \"" + group_ + "\" is " + what + ", not a string");
    }
    return true;
  }
  bool nested(const char* what) {
    if (depth_ == 1 && at_group_) {
      if (std::string_view(what) != "an object") {
        return refuse("member \"" + group_ + "\" is not an object");
      }
      // The group's object is opening. at_group_ is cleared so that values inside it are judged as
      // texts, not as the group itself.
      in_group_ = true;
      at_group_ = false;
      return true;
    }
    // Objects and arrays inside the group are refused, so depth never passes 2 while in_group_ is
    // set.
    if (depth_ == 2 && in_group_) {
      return refuse("text \"" + key_ + "\" of \"" + group_ + "\" is " + what + ", not a string");
    }
    return true;
  }
  bool refuse(std::string message) {
    // Keeps the first reason only; returning false makes the parser stop.
    if (!error_) error_ = std::move(message);
    return false;
  }

  std::string group_;
  // Open objects and arrays together. Depth 2 also occurs inside other members, so it is always
  // tested along with in_group_.
  int depth_ = 0;
  bool seen_group_ = false;
  bool at_group_ = false;  // the member just named is the group
  bool in_group_ = false;  // inside the group's object
  std::string key_;
  TextGroup texts_;
  std::optional<std::string> error_;
};

}  // namespace

Result<TextGroup> parse_group(std::string_view text, std::string_view group) {
  GroupReader reader(group);
  // The result can be ignored: every callback that returns false has recorded its reason through
  // refuse, and finish reports it.
  nlohmann::json::sax_parse(text.begin(), text.end(), &reader);
  return std::move(reader).finish();
}

Result<TextGroup> read_group(const std::filesystem::path& file, std::string_view group) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    return wm::fail(file.string() + ": " + std::strerror(errno));
  }
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return wm::fail(file.string() + ": read failed");
  return parse_group(text.str(), group);
}

std::string translate(const std::filesystem::path& locale_folder,
                      const std::optional<std::string>& locale, std::string_view group,
                      std::string_view key, std::ostream& errors) {
  // The temporary string from value_or lives until the end of this statement, and the returned
  // name points into static data, so nothing dangles.
  const std::filesystem::path file = locale_folder / locale_file_for(locale.value_or("en-US"));
  const std::string& text = file.native();
  // Lossy decoding changes a path only if it holds invalid UTF-8, so a difference means the
  // folder's name is not valid text. The file names themselves are plain ASCII.
  if (decode_utf8_lossy(text) != text) {
    errors << "Error while creating strings path: Invalid locale path" << std::endl;
    return std::string(kTranslationError);
  }
  auto texts = read_group(file, group);
  if (!texts) {
    errors << "Error while loading translations: " << texts.error().full() << std::endl;
    return std::string(kTranslationError);
  }
  // The map's transparent comparison looks up the string_view without building a string.
  auto found = texts->find(key);
  // A missing key gives an empty text and writes nothing to errors, unlike an unusable file.
  return found == texts->end() ? std::string() : found->second;
}

}  // namespace wm::desktop
