/*
 * Turns a customer record into name=value lines, the text that AssignCustomer packs into the login
 * block.
 */
#include "protocol/order_customer.h"

#include "protocol/variant.h"

namespace kevrin {

std::string CustomerText(const TOrderCustomer& c) {
  std::string text;
  const auto line = [&text](const char* name, const std::u16string& value) {
    text += name;
    text += '=';
    text += Utf16ToUtf8(value);
    text += "\r\n";
  };
  // An empty field still produces its line, such as "PharmacyNo=", so the names and their order
  // never vary with the data.
  line("CompanyName", c.CompanyName);
  line("CompanyAddress", c.CompanyAddress);
  line("CompanyPhone", c.CompanyPhone);
  line("CompanyMOL", c.CompanyMOL);
  line("CompanyManagerEGN", c.CompanyManagerEGN);
  line("PharmacyNo", c.PharmacyNo);
  line("CompanyLicence", c.CompanyLicence);
  line("CompanyTaxNo", c.CompanyTaxNo);
  line("CompanyBulstat", c.CompanyBulstat);
  line("Password", c.Password);
  text += "CustomerCode=" + std::to_string(c.CustomerCode) + "\r\n";
  return text;
}

}  // namespace kevrin
