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
// - CR LF, LF and a lone CR all end a line;
// - the text is UTF-8 (a UTF-8 byte-order mark at the start is skipped), or UTF-16 in
//   either byte order when it begins with its byte-order mark; a UTF-16 file is written
//   back in its own encoding. Text holding NUL bytes without a UTF-16 byte-order mark is
//   refused: it is no UTF-8 text, and appending UTF-8 to it would spoil it.
// Adding keys keeps every other line byte for byte.
class TIniFile {
 public:
  static constexpr size_t kMaxValueChars = 2047;

  TIniFile() = default;

  // Reads `path`. A missing file gives an empty TIniFile. A file that exists but cannot be
  // read (permission denied, a folder, an I/O error, text that is neither UTF-8 nor UTF-16
  // with its byte-order mark), and a symbolic link whose target does not exist (a volume
  // not mounted yet), raise kevrin::Exception "Unable to read <path>: <reason>".
  static TIniFile Load(const std::string& path);

  // Parses `text` as the content of a file. Raises kevrin::Exception (the reason alone)
  // for text that cannot be read as described above.
  static TIniFile FromText(std::string_view text);

  // The lines of every section named `section`, for the checks of a reader: key lines
  // with their name, and the other lines that are neither blank nor comments.
  struct TSectionLine {
    size_t line_number;  // from 1
    bool is_key;
    std::string name;  // the key's name (key lines)
    std::string text;  // the line as written, trimmed
  };
  std::vector<TSectionLine> SectionLines(std::string_view section) const;
  // The same for the lines before the first section (no reader sees them).
  std::vector<TSectionLine> LinesBeforeAnySection() const;
  bool HasSection(std::string_view section) const;
  // Whether the file holds anything but blank lines and comments.
  bool HasContent() const;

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
  // flushed to disk and renamed over `path`; a symbolic link is followed, so its target gets
  // the new text and the link stays (a link whose target does not exist is refused). An
  // existing file keeps its mode and owner; a new one is created with mode 0600. Raises
  // kevrin::Exception "Unable to write <path>: <reason>" on failure, leaving the old file
  // untouched.
  void Save(const std::string& path) const;

 private:
  struct TLine {
    std::string text;  // without its line end
    std::string end;   // "\r\n", "\n", or "" for a last line without one
  };

  std::string DefaultLineEnd() const;

  enum class TEncoding { kUtf8, kUtf8WithBom, kUtf16Le, kUtf16Be };

  std::vector<TLine> lines_;
  TEncoding encoding_ = TEncoding::kUtf8;
};

}  // namespace kevrin
