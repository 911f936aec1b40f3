#pragma once

#include <string>

#include "nomenclature/catalogue_object.h"

namespace kevrin {

// A supplier (table SUPPLIER). Every property but IsTaxRegistered, IsNZOKSupplier and
// Modified has a setter that sets Modified when the value differs from the current one.
// Texts are written as they are (an empty text is not NULL). Assign is the base one. Clear
// empties the texts, DiscountMethod 0, IsTaxRegistered true, PharmacyCode -1, IsNZOKSupplier
// false, and leaves Modified as it is; ReadFrom stores every value through its setter where
// it has one, and the stored Modified last. Fields() has the columns, the stored form's
// order and the statements.
class TSupplier : public TCatalogueObject<TSupplier> {
 public:
  explicit TSupplier(TDM* dm);
  const char* ClassName() const override { return "TSupplier"; }

  // Skips (true) an update of an unknown record and an insert of an existing one. An insert
  // draws a key from SUPPLIER_ID when ID is -1 and writes PHARMACY_CODE; an update leaves
  // PHARMACY_CODE alone. Never raises: failures roll back and return false with the message
  // in LastError.
  bool Save() override;
  // False when a DELIVERY, DELIVERY_ORDER or INVENTORY_TEMP row names the supplier.
  bool CanDelete(int32_t id) override;
  // SP_DELETE_SUPPLIER(SUPPLIER_ID): true when it answers "T". An error's message goes to
  // LastError.
  bool Delete(TDM& dm, int32_t id) override;

#define KEVRIN_SUPPLIER_TEXT(Name, member) \
  const std::string& Name() const {        \
    return member;                         \
  }                                        \
  void Set##Name(std::string value) {      \
    Change(member, std::move(value));      \
  }
  KEVRIN_SUPPLIER_TEXT(Sticker, sticker_)
  KEVRIN_SUPPLIER_TEXT(Name, name_)
  KEVRIN_SUPPLIER_TEXT(Address, address_)
  KEVRIN_SUPPLIER_TEXT(Tel, tel_)
  KEVRIN_SUPPLIER_TEXT(TaxNo, tax_no_)
  KEVRIN_SUPPLIER_TEXT(Bulstat, bulstat_)
  KEVRIN_SUPPLIER_TEXT(BankName, bank_name_)
  KEVRIN_SUPPLIER_TEXT(BankAccount, bank_account_)
  KEVRIN_SUPPLIER_TEXT(BranchNo, branch_no_)
  KEVRIN_SUPPLIER_TEXT(BankAddress, bank_address_)
  KEVRIN_SUPPLIER_TEXT(BankCode, bank_code_)
  KEVRIN_SUPPLIER_TEXT(IbanBankCode, iban_bank_code_)
  KEVRIN_SUPPLIER_TEXT(IbanBankAccount, iban_bank_account_)
  KEVRIN_SUPPLIER_TEXT(IbanVatAccount, iban_vat_account_)
  KEVRIN_SUPPLIER_TEXT(VatID, vat_id_)
  KEVRIN_SUPPLIER_TEXT(Email, email_)
#undef KEVRIN_SUPPLIER_TEXT
  int32_t DiscountMethod() const {
    return discount_method_;
  }
  void SetDiscountMethod(int32_t value) {
    Change(discount_method_, value);
  }
  int32_t PharmacyCode() const {
    return pharmacy_code_;
  }
  void SetPharmacyCode(int32_t value) {
    Change(pharmacy_code_, value);
  }
  bool IsTaxRegistered() const {
    return is_tax_registered_;
  }
  void SetIsTaxRegistered(bool value) {
    is_tax_registered_ = value;
  }
  bool IsNZOKSupplier() const {
    return is_nzok_supplier_;
  }
  void SetIsNZOKSupplier(bool value) {
    is_nzok_supplier_ = value;
  }
  bool Modified() const {
    return modified_;
  }
  void SetModified(bool value) {
    modified_ = value;
  }

  // The fields, in stored-form order; the table binds the two statements below by name.
  static const TFieldTable<TSupplier>& Fields();
  static const TSqlStatement kInsertStatement;
  static const TSqlStatement kUpdateStatement;

 private:
  template <typename T>
  void Change(T& field, T value) {
    if (ChangeField(field, std::move(value))) modified_ = true;
  }

  // Set by Clear from the field table.
  std::string sticker_;
  std::string name_;
  int32_t discount_method_ = 0;
  std::string address_;
  std::string tel_;
  std::string tax_no_;
  std::string bulstat_;
  std::string bank_name_;
  std::string bank_account_;
  std::string branch_no_;
  std::string bank_address_;
  std::string bank_code_;
  bool is_tax_registered_ = false;
  int32_t pharmacy_code_ = 0;
  std::string iban_bank_code_;
  std::string iban_bank_account_;
  std::string iban_vat_account_;
  std::string vat_id_;
  std::string email_;
  bool is_nzok_supplier_ = false;
  bool modified_ = false;
};

}  // namespace kevrin
