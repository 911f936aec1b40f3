#pragma once

#include <cstdint>
#include <string>

namespace kevrin {

// The pharmacy's credentials as the login messages carry them (a plain value object; it is
// not streamed itself). A new one has empty texts and CustomerCode 0.
struct TOrderCustomer {
  std::u16string CompanyName;
  std::u16string CompanyAddress;
  std::u16string CompanyPhone;
  std::u16string CompanyMOL;
  std::u16string CompanyManagerEGN;
  std::u16string PharmacyNo;
  std::u16string CompanyLicence;
  std::u16string CompanyTaxNo;
  std::u16string CompanyBulstat;
  std::u16string Password;
  int32_t CustomerCode = 0;
};

// The credentials text: "CompanyName=...\r\n" ... "Password=...\r\nCustomerCode=%d\r\n",
// eleven lines, as UTF-8 (it goes out in Windows-1251).
std::string CustomerText(const TOrderCustomer& customer);

}  // namespace kevrin
