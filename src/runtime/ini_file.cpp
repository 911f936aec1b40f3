/*
 * Keeps an INI file as a list of lines, each with its own line end, so that keys can be added
 * without disturbing the rest. Load reads the bytes and hands them to FromText, which notes the
 * encoding, converts UTF-16 to UTF-8 and splits the lines. Lookups parse the stored lines anew on
 * each call, so no index has to follow the changes Append makes. Text joins the lines in the noted
 * encoding, and Save puts that text in place through a temporary file and a rename.
 */
#include "runtime/ini_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "base/errors.h"
#include "base/text_encoding.h"
#include "base/unique_fd.h"

namespace kevrin {
namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";
constexpr std::string_view kUtf16LeBom = "\xFF\xFE";
constexpr std::string_view kUtf16BeBom = "\xFE\xFF";

// UTF-16 (without its byte-order mark) to UTF-8. Raises for an odd byte count or a lone
// surrogate: such a file cannot be written back unchanged.
std::string Utf16ToUtf8Text(std::string_view bytes, bool little_endian) {
  // With an even length, reading the byte at i + 1 stays inside the text for every unit.
  if (bytes.size() % 2 != 0) throw Exception("the UTF-16 text has an odd number of bytes");
  auto unit = [&](size_t i) -> char32_t {
    const auto a = static_cast<unsigned char>(bytes[i]);
    const auto b = static_cast<unsigned char>(bytes[i + 1]);
    return little_endian ? (char32_t{b} << 8 | a) : (char32_t{a} << 8 | b);
  };
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size(); i += 2) {
    char32_t c = unit(i);
    // A high surrogate needs a whole unit after it, bytes i + 2 and i + 3. For example D83D DE00
    // gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The extra step of 2 skips the low half, and
    // the loop adds the other 2.
    if (c >= 0xD800 && c <= 0xDBFF && i + 3 < bytes.size()) {
      const char32_t low = unit(i + 2);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        AppendUtf8(out, 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00));
        i += 2;
        continue;
      }
    }
    // Reached by a low surrogate without a high one before it, and by a high one not followed by a
    // low one.
    if (c >= 0xD800 && c <= 0xDFFF) throw Exception("the UTF-16 text holds a lone surrogate");
    AppendUtf8(out, c);
  }
  return out;
}

std::string Utf8ToUtf16Text(std::string_view text, bool little_endian) {
  std::string out;
  auto put = [&](char32_t unit) {
    const char hi = static_cast<char>((unit >> 8) & 0xFF);
    const char lo = static_cast<char>(unit & 0xFF);
    out += little_endian ? lo : hi;
    out += little_endian ? hi : lo;
  };
  // The loop has no step of its own: DecodeUtf8 moves pos past the character it returns.
  for (size_t pos = 0; pos < text.size();) {
    const char32_t c = DecodeUtf8(text, pos);
    // Characters beyond 16 bits are split in two: 0x1F600 less 0x10000 is 0xF600, whose upper bits
    // 0x3D give D83D and whose lower ten bits 0x200 give DE00.
    if (c >= 0x10000) {
      put(0xD800 + ((c - 0x10000) >> 10));
      put(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      put(c);
    }
  }
  return out;
}

bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

// Cuts `value` to at most `max_chars` UTF-8 characters, never inside a character.
std::string_view CapCharacters(std::string_view value, size_t max_chars) {
  size_t chars = 0;
  for (size_t i = 0; i < value.size(); ++i) {
    const auto byte = static_cast<unsigned char>(value[i]);
    // Bytes of the form 10xxxxxx continue a character, so only the others are counted. The cut
    // falls on the first byte of the character that would exceed the limit: with a limit of 1, the
    // bytes C3 A9 61 are cut after A9.
    if ((byte & 0xC0) != 0x80) {
      if (chars == max_chars) return value.substr(0, i);
      ++chars;
    }
  }
  return value;
}

// A value enclosed in the same quotation mark (' or ") at both ends loses the two marks.
std::string_view Unquote(std::string_view value) {
  // The length test keeps a single quotation mark, which is both first and last character, from
  // being taken for a pair.
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front()) {
    return value.substr(1, value.size() - 2);
  }
  return value;
}

struct TParsedLine {
  enum TKind { kOther, kSection, kKey } kind = kOther;
  std::string_view name;
  std::string_view value;
};

// The returned views point into `raw`, so the line must outlive the result and stay unchanged
// while it is used.
TParsedLine ParseLine(std::string_view raw) {
  TParsedLine parsed;
  const std::string_view text = Trim(raw);
  if (text.empty() || text.front() == ';') return parsed;
  if (text.front() == '[') {
    std::string_view name = text.substr(1);
    // Text after the first "]" is ignored, and a header without one takes the rest of the line: "[
    // Main ] x" and "[Main" both name "Main".
    if (const auto close = name.find(']'); close != std::string_view::npos) {
      name = name.substr(0, close);
    }
    parsed.kind = TParsedLine::kSection;
    parsed.name = Trim(name);
    return parsed;
  }
  // The first "=" splits the line, so "a = b=c" has the name "a" and the value "b=c". A line with
  // nothing before the "=" stays kOther.
  const auto equals = text.find('=');
  if (equals == std::string_view::npos) return parsed;
  parsed.name = Trim(text.substr(0, equals));
  if (parsed.name.empty()) return parsed;
  parsed.kind = TParsedLine::kKey;
  parsed.value = Trim(text.substr(equals + 1));
  return parsed;
}

std::string ErrorText(const std::string& what, const std::string& path, int error) {
  return what + " " + path + ": " + std::strerror(error);
}

// Removes the temporary file unless the rename has taken it over.
class TTemporaryFileGuard {
 public:
  explicit TTemporaryFileGuard(std::string path) : path_(std::move(path)) {}
  ~TTemporaryFileGuard() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  TTemporaryFileGuard(const TTemporaryFileGuard&) = delete;
  TTemporaryFileGuard& operator=(const TTemporaryFileGuard&) = delete;
  // An empty path disarms the destructor. After the rename the temporary name is no longer ours,
  // so it must not be unlinked.
  void Release() { path_.clear(); }

 private:
  std::string path_;
};

// A write may take only part of the data, so the loop goes on with the remainder. A call
// interrupted by a signal is repeated; on any other error errno is left for the caller's message.
bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The target `path` names when it is a symbolic link whose target does not exist, else "".
std::string DanglingLinkTarget(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return "";
  // lstat above looked at the link itself, while stat follows it, so success here means that the
  // target is there.
  if (::stat(path.c_str(), &st) == 0) return "";
  std::string target(4096, '\0');
  const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
  // The callers take an empty string to mean that there is no such link, so an unreadable target
  // still needs some text.
  if (n <= 0) return "?";
  target.resize(static_cast<size_t>(n));
  return target;
}

// The path a write must replace: the target of a symbolic link, or `path` itself. A link
// whose target does not exist is refused: replacing it would lose the link.
std::string ResolveTarget(const std::string& path) {
  // This check must come before realpath, which also fails for such a link: the fallback below
  // would return the link's own path, and the rename would replace it.
  if (const std::string dangling = DanglingLinkTarget(path); !dangling.empty()) {
    throw Exception("Unable to write " + path + ": it is a symbolic link to " + dangling +
                    ", which does not exist");
  }
  char* resolved = ::realpath(path.c_str(), nullptr);
  // A file that does not exist yet has no resolved path, so it will be created at `path` as given.
  if (resolved == nullptr) return path;
  std::string result(resolved);
  std::free(resolved);
  return result;
}

}  // namespace

TIniFile TIniFile::Load(const std::string& path) {
  TUniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.Get() < 0) {
    // Saved at once, because the calls made by the link check can change errno.
    const int error = errno;
    if (error == ENOENT) {
      // A link whose target is missing is a file the administrator has, not a missing one.
      if (const std::string dangling = DanglingLinkTarget(path); !dangling.empty()) {
        throw Exception("Unable to read " + path + ": it is a symbolic link to " + dangling +
                        ", which does not exist");
      }
      return TIniFile();
    }
    throw Exception(ErrorText("Unable to read", path, error));
  }
  std::string text;
  char buffer[8192];
  for (;;) {
    // Opening a folder for reading succeeds, so a folder at `path` is reported by the failure of
    // this read.
    const ssize_t n = ::read(fd.Get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw Exception(ErrorText("Unable to read", path, errno));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  try {
    return FromText(text);
  } catch (const Exception& e) {
    // FromText knows only the text, so the path is added to its reason here.
    throw Exception("Unable to read " + path + ": " + e.what());
  }
}

TIniFile TIniFile::FromText(std::string_view text) {
  TIniFile file;
  // Declared outside the branch because `text` becomes a view of it and is used until the last
  // line is split off.
  std::string decoded;
  if (text.starts_with(kUtf16LeBom) || text.starts_with(kUtf16BeBom)) {
    const bool little_endian = text.starts_with(kUtf16LeBom);
    file.encoding_ = little_endian ? TEncoding::kUtf16Le : TEncoding::kUtf16Be;
    decoded = Utf16ToUtf8Text(text.substr(2), little_endian);
    text = decoded;
  } else if (text.starts_with(kBom)) {
    file.encoding_ = TEncoding::kUtf8WithBom;
    text.remove_prefix(kBom.size());
  }
  // Checked after decoding, so a NUL character inside marked UTF-16 text is refused as well.
  // Unmarked UTF-16 is caught by the zero byte that each ASCII character carries.
  if (text.find('\0') != std::string_view::npos) {
    throw Exception(
        "the text holds NUL bytes: it is neither UTF-8 nor UTF-16 with a byte-order mark");
  }
  while (!text.empty()) {
    // "a\r\nb\rc" becomes "a" with CR LF, "b" with CR and "c" with no end. CR LF is tested first,
    // or it would count as two line ends. A line end at the very end of the text adds no empty
    // line after it.
    const auto end = text.find_first_of("\r\n");
    TLine line;
    if (end == std::string_view::npos) {
      line.text = std::string(text);
      text = {};
    } else {
      line.text = std::string(text.substr(0, end));
      if (text.substr(end).starts_with("\r\n")) {
        line.end = "\r\n";
      } else {
        line.end = std::string(1, text[end]);
      }
      text.remove_prefix(end + line.end.size());
    }
    file.lines_.push_back(std::move(line));
  }
  return file;
}

std::vector<TIniFile::TSectionLine> TIniFile::SectionLines(std::string_view section) const {
  std::vector<TSectionLine> result;
  bool in_section = false;
  for (size_t i = 0; i < lines_.size(); ++i) {
    const TParsedLine parsed = ParseLine(lines_[i].text);
    if (parsed.kind == TParsedLine::kSection) {
      // Every header sets the flag anew, so lines are gathered from all sections of that name, and
      // a different header stops the gathering.
      in_section = SameTextAscii(parsed.name, section);
      continue;
    }
    if (!in_section) continue;
    const std::string_view trimmed = Trim(lines_[i].text);
    if (trimmed.empty() || trimmed.front() == ';') continue;
    // Line numbers count from 1 while the index counts from 0. The strings are copies, so the
    // result stays valid when the file object changes.
    result.push_back(
        {i + 1, parsed.kind == TParsedLine::kKey, std::string(parsed.name), std::string(trimmed)});
  }
  return result;
}

std::vector<TIniFile::TSectionLine> TIniFile::LinesBeforeAnySection() const {
  std::vector<TSectionLine> result;
  for (size_t i = 0; i < lines_.size(); ++i) {
    const TParsedLine parsed = ParseLine(lines_[i].text);
    if (parsed.kind == TParsedLine::kSection) break;
    const std::string_view trimmed = Trim(lines_[i].text);
    if (trimmed.empty() || trimmed.front() == ';') continue;
    result.push_back(
        {i + 1, parsed.kind == TParsedLine::kKey, std::string(parsed.name), std::string(trimmed)});
  }
  return result;
}

bool TIniFile::HasSection(std::string_view section) const {
  for (const TLine& line : lines_) {
    const TParsedLine parsed = ParseLine(line.text);
    if (parsed.kind == TParsedLine::kSection && SameTextAscii(parsed.name, section)) return true;
  }
  return false;
}

bool TIniFile::HasContent() const {
  for (const TLine& line : lines_) {
    const std::string_view trimmed = Trim(line.text);
    // A section header alone counts as content, and so does a line that no reader would
    // understand.
    if (!trimmed.empty() && trimmed.front() != ';') return true;
  }
  return false;
}

std::optional<std::string> TIniFile::Read(std::string_view section, std::string_view key) const {
  bool in_section = false;
  for (const TLine& line : lines_) {
    const TParsedLine parsed = ParseLine(line.text);
    if (parsed.kind == TParsedLine::kSection) {
      in_section = SameTextAscii(parsed.name, section);
    } else if (parsed.kind == TParsedLine::kKey && in_section && SameTextAscii(parsed.name, key)) {
      // The marks are removed before the cut, so they do not count towards the limit and a long
      // value still has its closing mark to match. A key with nothing after the "=" gives an empty
      // string, unlike an absent key.
      return std::string(CapCharacters(Unquote(parsed.value), kMaxValueChars));
    }
  }
  return std::nullopt;
}

// The first line that has an end decides, so a file with mixed line ends gets new lines in the
// style of its beginning.
std::string TIniFile::DefaultLineEnd() const {
  for (const TLine& line : lines_) {
    if (!line.end.empty()) return line.end;
  }
  return "\n";
}

// Existing keys are not looked for: if the key already stands earlier in that section, Read goes
// on returning the earlier value.
void TIniFile::Append(std::string_view section, std::string_view key, std::string_view value) {
  const std::string end = DefaultLineEnd();
  TLine entry{std::string(key) + "=" + std::string(value), end};

  // Find the first section of that name and its last non-blank line.
  size_t insert_after = lines_.size();  // npos-like: "no section"
  bool in_section = false;
  bool found = false;
  for (size_t i = 0; i < lines_.size(); ++i) {
    const TParsedLine parsed = ParseLine(lines_[i].text);
    if (parsed.kind == TParsedLine::kSection) {
      // The next header after the wanted section ends the search, so a later section of the same
      // name is not extended.
      if (found) break;
      in_section = SameTextAscii(parsed.name, section);
      if (in_section) {
        found = true;
        insert_after = i;
      }
    } else if (in_section && !Trim(lines_[i].text).empty()) {
      // Comments move the position too, but blank lines do not, so the new key lands before the
      // blank lines that separate this section from the next.
      insert_after = i;
    }
  }

  if (!found) {
    // A last line without a line end needs one now, or the new header would be joined to it.
    if (!lines_.empty() && lines_.back().end.empty()) lines_.back().end = end;
    lines_.push_back(TLine{"[" + std::string(section) + "]", end});
    lines_.push_back(std::move(entry));
    return;
  }
  if (lines_[insert_after].end.empty()) lines_[insert_after].end = end;
  lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(insert_after) + 1, std::move(entry));
}

std::string TIniFile::Text() const {
  std::string text = encoding_ == TEncoding::kUtf8WithBom ? std::string(kBom) : std::string();
  // Lines are held as UTF-8 whatever the file's encoding, so a UTF-16 file is converted as a whole
  // once they are joined.
  for (const TLine& line : lines_) {
    text += line.text;
    text += line.end;
  }
  switch (encoding_) {
    case TEncoding::kUtf16Le:
      return std::string(kUtf16LeBom) + Utf8ToUtf16Text(text, true);
    case TEncoding::kUtf16Be:
      return std::string(kUtf16BeBom) + Utf8ToUtf16Text(text, false);
    default:
      return text;
  }
}

void TIniFile::Save(const std::string& path) const {
  const std::string target = ResolveTarget(path);
  struct stat existing {};
  const bool exists = ::stat(target.c_str(), &existing) == 0;

  const auto slash = target.rfind('/');
  const std::string folder =
      slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
  // For "/etc/app.ini" the pattern is "/etc/.app.ini.XXXXXX". It must be in the target's folder
  // because a rename cannot cross file systems.
  std::string temp_path = folder + "." + name + ".XXXXXX";

  // mkostemp creates the file with mode 0600.
  TUniqueFd fd(::mkostemp(temp_path.data(), O_CLOEXEC));
  if (fd.Get() < 0) throw Exception(ErrorText("Unable to write", path, errno));
  // Made after mkostemp, which writes the chosen name over the X's in temp_path. From here on,
  // every exception removes the temporary file.
  TTemporaryFileGuard guard(temp_path);

  if (exists) {
    // fchmod is not subject to the umask, so the old permission bits are carried over exactly.
    if (::fchmod(fd.Get(), existing.st_mode & 07777) != 0) {
      throw Exception(ErrorText("Unable to write", path, errno));
    }
    if (existing.st_uid != ::geteuid() || existing.st_gid != ::getegid()) {
      // Keeping the owner needs privileges; without them the file stays ours.
      if (::fchown(fd.Get(), existing.st_uid, existing.st_gid) != 0) {
      }
    }
  }
  // The data must be on the disk before the rename; otherwise a crash could leave the final name
  // on a file with missing content. The steps stop at the first failure, while the old file is
  // still in place.
  if (!WriteAll(fd.Get(), Text()) || ::fsync(fd.Get()) != 0 || fd.Close() != 0) {
    throw Exception(ErrorText("Unable to write", path, errno));
  }
  if (::rename(temp_path.c_str(), target.c_str()) != 0) {
    throw Exception(ErrorText("Unable to write", path, errno));
  }
  guard.Release();

  // Make the rename itself durable; a failure here leaves a complete file either way.
  TUniqueFd dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.Get() >= 0) ::fsync(dir.Get());
}

}  // namespace kevrin
