#pragma once

// The XML data-packet form of a client data set (its non-UTF-8 form), written from a
// statement's columns and rows:
//
//   <?xml version="1.0" standalone="yes"?>  <DATAPACKET Version="2.0"><METADATA><FIELDS>
//   <FIELD attrname="ID" fieldtype="i4" required="true"/>...</FIELDS><PARAMS/></METADATA>
//   <ROWDATA><ROW ID="1" .../>...</ROWDATA></DATAPACKET>
//
// all on one line. The file is pure ASCII: every byte of Windows-1251 text outside printable
// ASCII is written as "&#N;" with the byte's decimal value (three digits at least, "&#013;").
//
// A column whose name is no plain XML name is carried in ROW under its encoded name (see
// database/xml_names.h): its FIELD's attrname is that name, which is how a reader finds the
// column of each ROW attribute, and a "fieldname" attribute after it holds the column's
// own name, <FIELD attrname="A_x0020_B" fieldname="A B" .../>. A plain name is written as
// before, without fieldname.
//
// XML 1.0 has no form for the control characters other than tab, line feed and carriage
// return, not even as a character reference. Such a byte in a value (0x00-0x08, 0x0B, 0x0C,
// 0x0E-0x1F) is written as "?", as a code-page conversion writes a character the target
// cannot hold; the writer counts them per column, so that the export can say so.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "database/column_info.h"

namespace kevrin {

// The statement and transaction of the client's API (database/fb_api.h, which only the
// .cpp files of this folder include).
namespace fb {
class TStatement;
class TTransaction;
}  // namespace fb

// One column's definition in the packet.
struct TXmlFieldDef {
  std::string name;       // the column's name, Windows-1251 bytes
  std::string attrname;   // the ROW attribute name (ASCII); differs from name when encoded
  std::string fieldtype;  // i2 i4 i8 fixed r8 string date time dateTime bin.hex boolean
  std::string subtype;    // "FixedChar", "Text", "Binary" or empty
  int decimals = 0;       // fixed only
  int width = 0;          // fixed (precision of the storage: 4, 9, 18) and string (length)
  bool required = false;  // NOT NULL
};

// The packet's field of a column as the server describes it. CHAR(n) is "string" with
// SUBTYPE="FixedChar"; NUMERIC/DECIMAL with a scale of 1 to 4 is "fixed"; other scales,
// FLOAT and DOUBLE PRECISION are "r8"; BLOB SUB_TYPE 1 is "bin.hex" with SUBTYPE="Text",
// other blobs SUBTYPE="Binary". Raises EDatabaseError naming the column and its table for
// a type the form has no field for (see UnsupportedPacketType) and for an empty name.
TXmlFieldDef XmlFieldDef(const TColumnInfo& column);

// The server's name of a column type the packet has no field for ("ARRAY", "INT128",
// "DECFLOAT(16)", "DECFLOAT(34)", "TIME WITH TIME ZONE", "TIMESTAMP WITH TIME ZONE", or
// "type N" for a code it does not know); empty for a type it holds.
std::string UnsupportedPacketType(const TColumnInfo& column);

// Appends `bytes` (Windows-1251) escaped for an attribute value: &amp; &lt; &gt; &quot;
// &apos;, "&#N;" for tab, line feed, carriage return and every byte above 126, and "?" for
// each other byte below 32 (which XML 1.0 cannot hold). Returns how many bytes became "?".
size_t AppendXmlEscaped(std::string& out, std::string_view bytes);

// Writes data packets of one statement's rows. The statement is prepared (the constructor
// judges its columns); AppendRow formats its current (last fetched) row.
class TXmlDataPacketWriter {
 public:
  // `tr` is the transaction the statement runs in; blobs are read in it.
  TXmlDataPacketWriter(fb::TStatement& statement, fb::TTransaction& tr);

  const std::vector<TXmlFieldDef>& Fields() const { return fields_; }
  // Per field: the control characters written as "?" in the rows appended so far.
  const std::vector<int64_t>& ReplacedCharacters() const { return replaced_; }

  // Prolog, METADATA and "<ROWDATA>".
  void AppendHeader(std::string& out) const;
  // One "<ROW .../>" of the statement's current row; NULL leaves the attribute out.
  void AppendRow(std::string& out);
  // "</ROWDATA></DATAPACKET>".
  void AppendFooter(std::string& out) const;

 private:
  fb::TStatement& statement_;
  fb::TTransaction& tr_;
  std::vector<TXmlFieldDef> fields_;
  std::vector<std::string> attr_prefixes_;  // " NAME=\"" per column
  std::vector<int64_t> replaced_;
};

// One packet file being written: the header when it is created, then the rows, then the
// footer and the close in Finish(). The destructor removes a file that was not finished,
// so an error never leaves a cut-off packet behind. File errors raise Exception naming the
// file and the system's reason.
class TXmlPacketFile {
 public:
  // Creates (or truncates) `file_name` and writes the header.
  TXmlPacketFile(TXmlDataPacketWriter& writer, std::string file_name);
  ~TXmlPacketFile();
  TXmlPacketFile(const TXmlPacketFile&) = delete;
  TXmlPacketFile& operator=(const TXmlPacketFile&) = delete;

  // Appends the statement's current row.
  void AddRow();
  // Writes the footer and closes the file; it stays.
  void Finish();
  int64_t Rows() const { return rows_; }

 private:
  void Flush();
  [[noreturn]] void Fail(const char* what);

  TXmlDataPacketWriter& writer_;
  std::string name_;
  std::string buffer_;
  int fd_ = -1;
  bool finished_ = false;
  int64_t rows_ = 0;
};

// Writes the rows that the open cursor of `statement` still delivers, at most `max_rows`
// (a negative value: all), as one data packet into `file_name` (overwritten). The rows
// are streamed: memory stays bounded whatever their number. Returns the rows written.
// On an error the partly written file is removed and the error raised: EDatabaseError
// from the server, Exception naming the file and the system's reason for the file.
int64_t SaveDataSetAsXml(fb::TStatement& statement, fb::TTransaction& tr,
                         const std::string& file_name, int64_t max_rows = -1);

}  // namespace kevrin
