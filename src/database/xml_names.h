#pragma once

// The names under which a data packet's rows carry their columns. A ROW element holds each
// value as an attribute named after its column, so the name must be an XML name, while a
// database column may be called anything ("ЦЕНА С ДДС", "1ST", "A:B", "PRICE$").
//
// A column whose name is already a plain XML name (ASCII letters, digits, "_", "-" and
// "."; not starting with a digit, "-" or "."; not "xmlns") keeps it. Any other name is
// encoded by the rule of the SQL/XML mapping of identifiers (ISO/IEC 9075-14), which
// ADO.NET's XmlConvert.EncodeName also follows: each character that cannot stand where it
// stands becomes "_xHHHH_", HHHH its Unicode code point in upper-case hexadecimal (six
// digits above U+FFFF). Here every character outside printable ASCII is encoded too, and so
// is ":" (a namespace-aware reader takes "A:B" as prefix A), so the name is ASCII and a
// valid NCName. A "_" that would start a text of the form "_xHHHH_" becomes "_x005F_", so
// the encoding never gives two columns one name; the leading "x" of "xmlns" becomes
// "_x0078_". Decoding each "_xHHHH_" back gives the column's name.
//
//   "ID" -> "ID"     "A B" -> "A_x0020_B"     "1ST" -> "_x0031_ST"     "Аб" -> "_x0410__x0431_"

#include <string>
#include <string_view>

namespace kevrin {

// The attribute name of the column named `utf8_name` (UTF-8); empty for an empty name.
std::string PacketAttributeName(std::string_view utf8_name);

}  // namespace kevrin
