#include "database/xml_data_packet.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>

#include "base/date_time.h"
#include "base/text_encoding.h"
#include "database/fb_api.h"
#include "database/xml_names.h"

namespace kevrin {
namespace {

// Type codes of newer servers (Firebird 4) that the client headers here do not name.
constexpr short kSqlTimestampTzEx = 32748;
constexpr short kSqlTimeTzEx = 32750;
constexpr short kSqlInt128 = 32752;
constexpr short kSqlTimestampTz = 32754;
constexpr short kSqlTimeTz = 32756;
constexpr short kSqlDecFloat16 = 32760;
constexpr short kSqlDecFloat34 = 32762;

constexpr size_t kFlushBytes = size_t{256} << 10;

constexpr std::string_view kProlog = "<?xml version=\"1.0\" standalone=\"yes\"?>  ";

// Per byte: 0 written as it is, 1 an entity or a character reference, 2 a byte XML 1.0
// cannot hold in any form.
constexpr std::array<unsigned char, 256> MakeEscapeTable() {
  std::array<unsigned char, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = c < 32 ? 2 : c > 126 ? 1 : 0;
  t['\t'] = t['\n'] = t['\r'] = 1;
  t['&'] = t['<'] = t['>'] = t['"'] = t['\''] = 1;
  return t;
}
constexpr std::array<unsigned char, 256> kEscape = MakeEscapeTable();

template <typename T>
T Load(const char* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

int64_t Pow10(int n) {
  int64_t r = 1;
  while (n-- > 0) r *= 10;
  return r;
}

void AppendUnsigned(std::string& out, uint64_t v) {
  char buf[24];
  char* end = buf + sizeof buf;
  char* p = end;
  do {
    *--p = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  out.append(p, end);
}

void AppendInteger(std::string& out, int64_t v) {
  if (v < 0) {
    out.push_back('-');
    AppendUnsigned(out, uint64_t{0} - static_cast<uint64_t>(v));
  } else {
    AppendUnsigned(out, static_cast<uint64_t>(v));
  }
}

void AppendDigits(std::string& out, unsigned v, int width) {
  char buf[8];
  for (int i = width - 1; i >= 0; --i) {
    buf[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  out.append(buf, static_cast<size_t>(width));
}

// A scaled integer with `decimals` digits after the point: "12.5", "-0.25", "3".
void AppendFixed(std::string& out, int64_t raw, int decimals) {
  uint64_t magnitude =
      raw < 0 ? uint64_t{0} - static_cast<uint64_t>(raw) : static_cast<uint64_t>(raw);
  const auto factor = static_cast<uint64_t>(Pow10(decimals));
  uint64_t whole = magnitude / factor;
  uint64_t fraction = magnitude % factor;
  if (raw < 0) out.push_back('-');
  AppendUnsigned(out, whole);
  if (fraction == 0) return;
  int digits = decimals;
  while (fraction % 10 == 0) {
    fraction /= 10;
    --digits;
  }
  out.push_back('.');
  AppendDigits(out, static_cast<unsigned>(fraction), digits);
}

// Up to 15 significant digits, "." as the decimal point, an exponent without "+" and
// without leading zeros: "0.1", "-2.5", "1E20", "1.5E-7".
void AppendDouble(std::string& out, double v) {
  if (v == 0) {
    out.push_back('0');
    return;
  }
  char buf[40];
  int n = std::snprintf(buf, sizeof buf, "%.15G", v);
  if (n <= 0) return;
  std::string_view text(buf, static_cast<size_t>(n));
  size_t e = text.find('E');
  if (e == std::string_view::npos) {
    out.append(text);
    return;
  }
  out.append(text.substr(0, e + 1));
  size_t p = e + 1;
  if (p < text.size() && (text[p] == '+' || text[p] == '-')) {
    if (text[p] == '-') out.push_back('-');
    ++p;
  }
  while (p + 1 < text.size() && text[p] == '0') ++p;
  out.append(text.substr(p));
}

// yyyymmdd.
void AppendDate(std::string& out, const TDateTimeFields& f) {
  AppendDigits(out, static_cast<unsigned>(f.year), 4);
  AppendDigits(out, f.month, 2);
  AppendDigits(out, f.day, 2);
}

// hh:nn:sszzz (milliseconds, the ticks below them dropped).
void AppendTime(std::string& out, const TDateTimeFields& f) {
  AppendDigits(out, f.hour, 2);
  out.push_back(':');
  AppendDigits(out, f.minute, 2);
  out.push_back(':');
  AppendDigits(out, f.second, 2);
  AppendDigits(out, f.tick / 10, 3);
}

void AppendBase64(std::string& out, std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  size_t i = 0;
  out.reserve(out.size() + (bytes.size() + 2) / 3 * 4);
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = (uint32_t{static_cast<unsigned char>(bytes[i])} << 16) |
                 (uint32_t{static_cast<unsigned char>(bytes[i + 1])} << 8) |
                 static_cast<unsigned char>(bytes[i + 2]);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  size_t rest = bytes.size() - i;
  if (rest == 0) return;
  uint32_t v = uint32_t{static_cast<unsigned char>(bytes[i])} << 16;
  if (rest == 2) v |= uint32_t{static_cast<unsigned char>(bytes[i + 1])} << 8;
  out.push_back(kAlphabet[(v >> 18) & 63]);
  out.push_back(kAlphabet[(v >> 12) & 63]);
  out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
  out.push_back('=');
}

// The raw (unscaled) integer of a SMALLINT, INTEGER or BIGINT storage.
int64_t RawInteger(const XSQLVAR& v) {
  switch (v.sqltype & ~1) {
    case SQL_SHORT:
      return Load<int16_t>(v.sqldata);
    case SQL_LONG:
      return Load<int32_t>(v.sqldata);
    default:
      return Load<int64_t>(v.sqldata);
  }
}

}  // namespace

size_t AppendXmlEscaped(std::string& out, std::string_view bytes) {
  size_t replaced = 0;
  const char* p = bytes.data();
  const char* end = p + bytes.size();
  while (p < end) {
    const char* run = p;
    while (p < end && kEscape[static_cast<unsigned char>(*p)] == 0) ++p;
    out.append(run, p);
    if (p == end) break;
    const auto c = static_cast<unsigned char>(*p++);
    if (kEscape[c] == 2) {
      out.push_back('?');
      ++replaced;
      continue;
    }
    switch (c) {
      case '&':
        out.append("&amp;");
        break;
      case '<':
        out.append("&lt;");
        break;
      case '>':
        out.append("&gt;");
        break;
      case '"':
        out.append("&quot;");
        break;
      case '\'':
        out.append("&apos;");
        break;
      default: {
        const char ref[6] = {'&',
                             '#',
                             static_cast<char>('0' + c / 100),
                             static_cast<char>('0' + c / 10 % 10),
                             static_cast<char>('0' + c % 10),
                             ';'};
        out.append(ref, sizeof ref);
      }
    }
  }
  return replaced;
}

std::string UnsupportedPacketType(const TColumnInfo& column) {
  switch (column.sql_type) {
    case SQL_SHORT:
    case SQL_LONG:
    case SQL_INT64:
    case SQL_FLOAT:
    case SQL_DOUBLE:
    case SQL_D_FLOAT:
    case SQL_VARYING:
    case SQL_TEXT:
    case SQL_TYPE_DATE:
    case SQL_TYPE_TIME:
    case SQL_TIMESTAMP:
    case SQL_BLOB:
    case SQL_BOOLEAN:
      return "";
    case SQL_ARRAY:
      return "ARRAY";
    case kSqlInt128:
      return "INT128";
    case kSqlDecFloat16:
      return "DECFLOAT(16)";
    case kSqlDecFloat34:
      return "DECFLOAT(34)";
    case kSqlTimeTz:
    case kSqlTimeTzEx:
      return "TIME WITH TIME ZONE";
    case kSqlTimestampTz:
    case kSqlTimestampTzEx:
      return "TIMESTAMP WITH TIME ZONE";
    default:
      return "type " + std::to_string(column.sql_type);
  }
}

TXmlFieldDef XmlFieldDef(const TColumnInfo& column) {
  const std::string table = column.relation.empty() ? "" : " of table " + column.relation;
  const std::string unsupported = UnsupportedPacketType(column);
  if (!unsupported.empty()) {
    throw EDatabaseError("Column " + column.name + table +
                         " has a type the data packet cannot hold (" + unsupported + ")");
  }
  if (column.name.empty()) {
    throw EDatabaseError("A column" + table + " has no name for the data packet");
  }
  TXmlFieldDef f;
  f.name = Utf8ToCp1251(column.name);
  f.attrname = PacketAttributeName(column.name);
  f.required = !column.nullable;
  auto scaled = [&](const char* integer_type, int width) {
    if (column.scale == 0) {
      f.fieldtype = integer_type;
    } else if (column.scale >= -4 && column.scale < 0) {
      f.fieldtype = "fixed";
      f.decimals = -column.scale;
      f.width = width;
    } else {
      f.fieldtype = "r8";
    }
  };
  switch (column.sql_type) {
    case SQL_SHORT:
      scaled("i2", 4);
      break;
    case SQL_LONG:
      scaled("i4", 9);
      break;
    case SQL_INT64:
      scaled("i8", 18);
      break;
    case SQL_FLOAT:
    case SQL_DOUBLE:
    case SQL_D_FLOAT:
      f.fieldtype = "r8";
      break;
    case SQL_VARYING:
      f.fieldtype = "string";
      f.width = column.length;
      break;
    case SQL_TEXT:
      f.fieldtype = "string";
      f.subtype = "FixedChar";
      f.width = column.length;
      break;
    case SQL_TYPE_DATE:
      f.fieldtype = "date";
      break;
    case SQL_TYPE_TIME:
      f.fieldtype = "time";
      break;
    case SQL_TIMESTAMP:
      f.fieldtype = "dateTime";
      break;
    case SQL_BLOB:
      f.fieldtype = "bin.hex";
      f.subtype = column.sub_type == 1 ? "Text" : "Binary";
      break;
    case SQL_BOOLEAN:
      f.fieldtype = "boolean";
      break;
  }
  return f;
}

TXmlDataPacketWriter::TXmlDataPacketWriter(fb::TStatement& statement, fb::TTransaction& tr)
    : statement_(statement), tr_(tr) {
  for (int i = 0; i < statement_.OutputCount(); ++i) {
    fields_.push_back(XmlFieldDef(statement_.Output(i)));
    attr_prefixes_.push_back(" " + fields_.back().attrname + "=\"");
  }
  replaced_.assign(fields_.size(), 0);
}

void TXmlDataPacketWriter::AppendHeader(std::string& out) const {
  out.append(kProlog);
  out.append("<DATAPACKET Version=\"2.0\"><METADATA><FIELDS>");
  for (const TXmlFieldDef& f : fields_) {
    out.append("<FIELD attrname=\"");
    out.append(f.attrname);
    if (f.attrname != f.name) {
      out.append("\" fieldname=\"");
      AppendXmlEscaped(out, f.name);
    }
    out.append("\" fieldtype=\"");
    out.append(f.fieldtype);
    out.push_back('"');
    if (f.required) out.append(" required=\"true\"");
    if (!f.subtype.empty()) {
      out.append(" SUBTYPE=\"");
      out.append(f.subtype);
      out.push_back('"');
    }
    if (f.fieldtype == "fixed") {
      out.append(" DECIMALS=\"");
      AppendInteger(out, f.decimals);
      out.push_back('"');
    }
    if (f.fieldtype == "fixed" || f.fieldtype == "string") {
      out.append(" WIDTH=\"");
      AppendInteger(out, f.width);
      out.push_back('"');
    }
    out.append("/>");
  }
  out.append("</FIELDS><PARAMS/></METADATA><ROWDATA>");
}

void TXmlDataPacketWriter::AppendRow(std::string& out) {
  out.append("<ROW");
  for (int i = 0; i < static_cast<int>(fields_.size()); ++i) {
    const XSQLVAR& v = statement_.OutputVar(i);
    if ((v.sqltype & 1) != 0 && v.sqlind != nullptr && *v.sqlind < 0) continue;
    const char* p = v.sqldata;
    out.append(attr_prefixes_[static_cast<size_t>(i)]);
    switch (v.sqltype & ~1) {
      case SQL_SHORT:
      case SQL_LONG:
      case SQL_INT64: {
        int64_t raw = RawInteger(v);
        if (v.sqlscale == 0) {
          AppendInteger(out, raw);
        } else if (v.sqlscale >= -4 && v.sqlscale < 0) {
          AppendFixed(out, raw, -v.sqlscale);
        } else if (v.sqlscale < 0) {
          AppendDouble(out, static_cast<double>(raw) / static_cast<double>(Pow10(-v.sqlscale)));
        } else {
          AppendDouble(out, static_cast<double>(raw) * static_cast<double>(Pow10(v.sqlscale)));
        }
        break;
      }
      case SQL_FLOAT:
        AppendDouble(out, static_cast<double>(Load<float>(p)));
        break;
      case SQL_DOUBLE:
      case SQL_D_FLOAT:
        AppendDouble(out, Load<double>(p));
        break;
      case SQL_TEXT:
        replaced_[static_cast<size_t>(i)] +=
            AppendXmlEscaped(out, std::string_view(p, static_cast<size_t>(v.sqllen)));
        break;
      case SQL_VARYING: {
        size_t n = Load<uint16_t>(p);
        if (n > static_cast<size_t>(v.sqllen)) throw EDatabaseError("Malformed text value");
        replaced_[static_cast<size_t>(i)] += AppendXmlEscaped(out, std::string_view(p + 2, n));
        break;
      }
      case SQL_TYPE_DATE:
        AppendDate(out, TDateTime::FromFb({Load<ISC_DATE>(p), 0}).Fields());
        break;
      case SQL_TYPE_TIME:
        AppendTime(out, TDateTime::FromFbTime(Load<ISC_TIME>(p)).Fields());
        break;
      case SQL_TIMESTAMP: {
        auto ts = Load<ISC_TIMESTAMP>(p);
        const TDateTimeFields f =
            TDateTime::FromFb({ts.timestamp_date, ts.timestamp_time}).Fields();
        AppendDate(out, f);
        out.push_back('T');
        AppendTime(out, f);
        break;
      }
      case SQL_BLOB: {
        std::string bytes = statement_.BlobBytes(i, tr_);
        if (v.sqlsubtype == 1) {
          replaced_[static_cast<size_t>(i)] += AppendXmlEscaped(out, bytes);
        } else {
          AppendBase64(out, bytes);
        }
        break;
      }
      case SQL_BOOLEAN:
        out.append(*p != 0 ? "TRUE" : "FALSE");
        break;
      default:
        throw EDatabaseError("Unsupported column type " + std::to_string(v.sqltype & ~1));
    }
    out.push_back('"');
  }
  out.append("/>");
}

void TXmlDataPacketWriter::AppendFooter(std::string& out) const {
  out.append("</ROWDATA></DATAPACKET>");
}

TXmlPacketFile::TXmlPacketFile(TXmlDataPacketWriter& writer, std::string file_name)
    : writer_(writer), name_(std::move(file_name)) {
  fd_ = ::open(name_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd_ < 0) Fail("Cannot create");
  buffer_.reserve(kFlushBytes + 64 * 1024);
  writer_.AppendHeader(buffer_);
}

TXmlPacketFile::~TXmlPacketFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!finished_) ::unlink(name_.c_str());
}

void TXmlPacketFile::Fail(const char* what) {
  throw Exception(std::string(what) + " file " + name_ + ": " + std::strerror(errno));
}

void TXmlPacketFile::Flush() {
  std::string_view bytes = buffer_;
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      Fail("Cannot write");
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  buffer_.clear();
}

void TXmlPacketFile::AddRow() {
  writer_.AppendRow(buffer_);
  ++rows_;
  if (buffer_.size() >= kFlushBytes) Flush();
}

void TXmlPacketFile::Finish() {
  writer_.AppendFooter(buffer_);
  Flush();
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) Fail("Cannot write");
  finished_ = true;
}

int64_t SaveDataSetAsXml(fb::TStatement& statement, fb::TTransaction& tr,
                         const std::string& file_name, int64_t max_rows) {
  TXmlDataPacketWriter writer(statement, tr);
  TXmlPacketFile file(writer, file_name);
  while ((max_rows < 0 || file.Rows() < max_rows) && statement.Fetch()) file.AddRow();
  file.Finish();
  return file.Rows();
}

}  // namespace kevrin
