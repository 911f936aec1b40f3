#include "database/xml_names.h"

#include <expat.h>
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>

#include "base/text_encoding.h"

namespace kevrin {
namespace {

// "_xHHHH_" back to its character, as a reader of SQL/XML-mapped names decodes them.
std::string DecodeName(const std::string& name) {
  std::string out;
  for (size_t i = 0; i < name.size();) {
    if (name.compare(i, 2, "_x") == 0 && i + 7 <= name.size() && name[i + 6] == '_') {
      AppendUtf8(out, static_cast<char32_t>(std::stoul(name.substr(i + 2, 4), nullptr, 16)));
      i += 7;
    } else {
      out.push_back(name[i++]);
    }
  }
  return out;
}

// Whether a namespace-aware XML parser takes `name` as the name of an ordinary attribute.
bool ParsesAsAttributeName(const std::string& name) {
  std::unique_ptr<XML_ParserStruct, void (*)(XML_Parser)> parser(XML_ParserCreateNS(nullptr, '|'),
                                                                 XML_ParserFree);
  struct TSeen {
    std::string name;
    int count = 0;
  } seen;
  XML_SetUserData(parser.get(), &seen);
  XML_SetStartElementHandler(parser.get(), [](void* data, const XML_Char*, const XML_Char** atts) {
    auto* s = static_cast<TSeen*>(data);
    for (int i = 0; atts[i] != nullptr; i += 2) {
      s->name = atts[i];
      ++s->count;
    }
  });
  const std::string text = "<ROW " + name + "=\"1\"/>";
  if (XML_Parse(parser.get(), text.data(), static_cast<int>(text.size()), XML_TRUE) ==
      XML_STATUS_ERROR) {
    return false;
  }
  return seen.count == 1 && seen.name == name;
}

TEST(PacketAttributeNameTest, PlainNamesStayAndOthersAreEncodedReversibly) {
  struct TCase {
    std::string column;
    std::string attribute;
  };
  const TCase cases[] = {
      // Plain XML names, as the pharmacy's columns are, keep their bytes.
      {"ID", "ID"},
      {"BASE_PRICE", "BASE_PRICE"},
      {"_A1.B-2", "_A1.B-2"},
      {"XMLNS", "XMLNS"},
      {"XML_TEXT", "XML_TEXT"},
      // Everything else.
      {"A B", "A_x0020_B"},
      {"PRICE$", "PRICE_x0024_"},
      {"SAY \"HI\"", "SAY_x0020__x0022_HI_x0022_"},
      {"IT'S", "IT_x0027_S"},
      {"A<B>", "A_x003C_B_x003E_"},
      {"R&D", "R_x0026_D"},
      {"ЦЕНА", "_x0426__x0415__x041D__x0410_"},
      {"Цена 2", "_x0426__x0435__x043D__x0430__x0020_2"},
      {"1ST", "_x0031_ST"},
      {"-X", "_x002D_X"},
      {".X", "_x002E_X"},
      {"NS:NAME", "NS_x003A_NAME"},
      {":", "_x003A_"},
      {"xmlns", "_x0078_mlns"},
      {"A\tB", "A_x0009_B"},
      {"€", "_x20AC_"},
      // A name that reads like an escape keeps apart from the name it would decode to.
      {"A_x0020_B", "A_x005F_x0020_B"},
      {"_x00e9_", "_x005F_x00e9_"},
      {"_x12", "_x12"},
      {"", ""},
  };
  std::set<std::string> attributes;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.column);
    const std::string attribute = PacketAttributeName(c.column);
    EXPECT_EQ(attribute, c.attribute);
    EXPECT_EQ(DecodeName(attribute), c.column);
    for (unsigned char ch : attribute) EXPECT_LT(ch, 128) << attribute;
    if (!c.column.empty()) {
      EXPECT_TRUE(ParsesAsAttributeName(attribute)) << attribute;
    }
    EXPECT_TRUE(attributes.insert(attribute).second) << "two columns, one name: " << attribute;
  }
  // The names that the encoding avoids are indeed no attribute names.
  for (const char* bad : {"A B", "PRICE$", "1ST", "NS:NAME", "A<B>", "R&D", "xmlns"}) {
    EXPECT_FALSE(ParsesAsAttributeName(bad)) << bad;
  }
}

}  // namespace
}  // namespace kevrin
