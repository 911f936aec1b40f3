#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kevrin {

// One INI file, read with the Windows profile-file rules:
// - section and key names are compared without regard to (ASCII) letter case;
// - names and values are trimmed of blanks (space, tab); a value enclosed in a matching
//   pair of single or double quotation marks loses the two marks; a value read is cut to
//   at most kMaxValueChars characters;
// - the first occurrence of a key wins (sections of the same name are searched in order);
// - lines beginning with ";" are comments; lines without "=" are ignored;
// - CR LF and LF line ends are both read; a UTF-8 byte-order mark at the start is skipped.
// The text is UTF-8. Adding keys keeps every other line byte for byte.
class IniFile {
 public:
  static constexpr size_t kMaxValueChars = 2047;

  IniFile() = default;

  // Reads `path`. A missing file gives an empty IniFile. A file that exists but cannot be
  // read (permission denied, a folder, an I/O error) raises kevrin::Exception
  // "Unable to read <path>: <reason>".
  static IniFile Load(const std::string& path);

  // Parses `text` as the content of a file.
  static IniFile FromText(std::string_view text);

  // The value of `key` in `section`, or nothing when the key is absent.
  std::optional<std::string> Read(std::string_view section, std::string_view key) const;

  bool HasKey(std::string_view section, std::string_view key) const {
    return Read(section, key).has_value();
  }

  // Appends "key=value" after the last non-blank line of the first section named `section`,
  // creating the section at the end of the file when there is none. New lines take the
  // line end the file already uses (LF for a new file).
  void Append(std::string_view section, std::string_view key, std::string_view value);

  // The whole file text as it would be written.
  std::string Text() const;

  // Writes the text to `path` atomically: a temporary file in the same folder is written,
  // flushed to disk and renamed over `path` (a symbolic link is followed). An existing file
  // keeps its mode and owner; a new one is created with mode 0600. Raises kevrin::Exception
  // "Unable to write <path>: <reason>" on failure, leaving the old file untouched.
  void Save(const std::string& path) const;

 private:
  struct Line {
    std::string text;  // without its line end
    std::string end;   // "\r\n", "\n", or "" for a last line without one
  };

  std::string DefaultLineEnd() const;

  std::vector<Line> lines_;
  bool has_bom_ = false;
};

}  // namespace kevrin
