#pragma once

// Reads an XML data-packet file back with expat, a real XML parser, for the tests of the
// packet writer and the paged export. Character references "&#N;" name Windows-1251 bytes
// in this form, so every parsed character must be below 256; the values are returned as
// the UTF-8 of those Windows-1251 bytes.

#include <expat.h>

#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/text_encoding.h"
#include "support/temp_folder.h"

namespace kevrin::testkit {

using TXmlAttributes = std::map<std::string, std::string>;

struct TParsedPacket {
  std::string version;                   // DATAPACKET Version
  std::vector<TXmlAttributes> fields;    // FIELD attributes in order (UTF-8)
  std::vector<std::string> field_order;  // attrname in order
  std::vector<TXmlAttributes> rows;      // ROW attributes (UTF-8)
  std::vector<std::string> path_log;     // every element as its path, in document order
};

namespace detail {

// Expat's UTF-8 back to the Windows-1251 bytes that the references named, then to UTF-8.
inline std::string PacketText(const char* utf8) {
  std::string bytes;
  std::string_view in(utf8);
  size_t pos = 0;
  while (pos < in.size()) {
    char32_t c = DecodeUtf8(in, pos);
    if (c > 255) throw std::runtime_error("character above 255 in a packet: " + std::string(in));
    bytes.push_back(static_cast<char>(c));
  }
  return Cp1251ToUtf8(bytes);
}

struct TReaderState {
  TParsedPacket packet;
  std::vector<std::string> stack;
  std::string error;
};

inline void XMLCALL OnStart(void* data, const XML_Char* name, const XML_Char** atts) {
  auto* s = static_cast<TReaderState*>(data);
  s->stack.emplace_back(name);
  std::string path;
  for (const std::string& e : s->stack) path += "/" + e;
  s->packet.path_log.push_back(path);
  TXmlAttributes attrs;
  try {
    for (int i = 0; atts[i] != nullptr; i += 2)
      attrs[PacketText(atts[i])] = PacketText(atts[i + 1]);
  } catch (const std::exception& e) {
    s->error = e.what();
  }
  if (path == "/DATAPACKET") {
    s->packet.version = attrs["Version"];
  } else if (path == "/DATAPACKET/METADATA/FIELDS/FIELD") {
    s->packet.field_order.push_back(attrs["attrname"]);
    s->packet.fields.push_back(std::move(attrs));
  } else if (path == "/DATAPACKET/ROWDATA/ROW") {
    s->packet.rows.push_back(std::move(attrs));
  }
}

inline void XMLCALL OnEnd(void* data, const XML_Char*) {
  static_cast<TReaderState*>(data)->stack.pop_back();
}

inline void XMLCALL OnText(void* data, const XML_Char* text, int len) {
  auto* s = static_cast<TReaderState*>(data);
  for (int i = 0; i < len; ++i) {
    if (text[i] != ' ') s->error = "unexpected character data in the packet";
  }
}

}  // namespace detail

// Parses `text`; throws std::runtime_error with expat's message on malformed XML.
inline TParsedPacket ParsePacketText(const std::string& text) {
  detail::TReaderState state;
  std::unique_ptr<XML_ParserStruct, void (*)(XML_Parser)> parser(XML_ParserCreate(nullptr),
                                                                 XML_ParserFree);
  XML_SetUserData(parser.get(), &state);
  XML_SetElementHandler(parser.get(), detail::OnStart, detail::OnEnd);
  XML_SetCharacterDataHandler(parser.get(), detail::OnText);
  if (XML_Parse(parser.get(), text.data(), static_cast<int>(text.size()), XML_TRUE) ==
      XML_STATUS_ERROR) {
    throw std::runtime_error(std::string("XML error: ") +
                             XML_ErrorString(XML_GetErrorCode(parser.get())) + " at column " +
                             std::to_string(XML_GetCurrentColumnNumber(parser.get())));
  }
  if (!state.error.empty()) throw std::runtime_error(state.error);
  return state.packet;
}

inline TParsedPacket ParsePacketFile(const std::string& path) {
  std::string text = ReadFile(path);
  if (text.empty()) throw std::runtime_error("empty or missing packet file " + path);
  return ParsePacketText(text);
}

// The rows as a reader of the packet sees them: each ROW attribute is taken to the FIELD
// whose attrname it is, and named after that column (the FIELD's fieldname, or its
// attrname where it has none). Throws for a ROW attribute without a FIELD.
inline std::vector<TXmlAttributes> RowsByColumnName(const TParsedPacket& packet) {
  std::map<std::string, std::string> column_of;
  for (const TXmlAttributes& field : packet.fields) {
    auto fieldname = field.find("fieldname");
    column_of[field.at("attrname")] =
        fieldname == field.end() ? field.at("attrname") : fieldname->second;
  }
  std::vector<TXmlAttributes> rows;
  for (const TXmlAttributes& row : packet.rows) {
    TXmlAttributes named;
    for (const auto& [attribute, value] : row) {
      auto column = column_of.find(attribute);
      if (column == column_of.end()) {
        throw std::runtime_error("ROW attribute " + attribute + " has no FIELD");
      }
      named[column->second] = value;
    }
    rows.push_back(std::move(named));
  }
  return rows;
}

// The attribute of a row, or nothing when it was left out (NULL).
inline std::optional<std::string> RowValue(const TXmlAttributes& row, const std::string& name) {
  auto it = row.find(name);
  if (it == row.end()) return std::nullopt;
  return it->second;
}

}  // namespace kevrin::testkit
