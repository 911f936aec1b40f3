#pragma once

#include <string>

#include "nomenclature/catalogue_object.h"

namespace kevrin {

// A producer (table PRODUCER). Every property but Modified has a setter that sets Modified
// when the value differs from the current one. Texts are written as they are (an empty
// text is not NULL). Assign is the base one. Clear empties the texts and leaves isActive and
// Modified as they are; ReadFrom stores every value through its setter. Fields() has the
// columns, the stored form's order and the statements.
class TProducer : public TCatalogueObject<TProducer> {
 public:
  explicit TProducer(TDM* dm);
  const char* ClassName() const override { return "TProducer"; }

  // Skips (true) an update of an unknown record and an insert of an existing one; an insert
  // draws a key from PRODUCER_ID when ID is -1. Never raises: failures roll back and return
  // false with the message in LastError.
  bool Save() override;
  bool CanDelete(int32_t id) override;
  // SP_DELETE_PRODUCER(PRODUCER_ID): true when it answers "T". An error's message goes to
  // LastError.
  bool Delete(TDM& dm, int32_t id) override;

  bool isActive() const { return is_active_; }
  void SetisActive(bool value) { Change(is_active_, value); }
#define KEVRIN_PRODUCER_TEXT(Name, member) \
  const std::string& Name() const {        \
    return member;                         \
  }                                        \
  void Set##Name(std::string value) {      \
    Change(member, std::move(value));      \
  }
  KEVRIN_PRODUCER_TEXT(ProdName, prod_name_)
  KEVRIN_PRODUCER_TEXT(Address, address_)
  KEVRIN_PRODUCER_TEXT(Tel, tel_)
  KEVRIN_PRODUCER_TEXT(Email, email_)
  KEVRIN_PRODUCER_TEXT(TaxNo, tax_no_)
  KEVRIN_PRODUCER_TEXT(Bulstat, bulstat_)
  KEVRIN_PRODUCER_TEXT(BankName, bank_name_)
  KEVRIN_PRODUCER_TEXT(BankAccount, bank_account_)
  KEVRIN_PRODUCER_TEXT(BankCode, bank_code_)
  KEVRIN_PRODUCER_TEXT(IbanBankCode, iban_bank_code_)
  KEVRIN_PRODUCER_TEXT(IbanBankAccount, iban_bank_account_)
  KEVRIN_PRODUCER_TEXT(IbanVatAccount, iban_vat_account_)
  KEVRIN_PRODUCER_TEXT(VatID, vat_id_)
#undef KEVRIN_PRODUCER_TEXT
  bool Modified() const {
    return modified_;
  }
  void SetModified(bool value) {
    modified_ = value;
  }

  // The fields, in stored-form order; the table binds the two statements below by name.
  static const TFieldTable<TProducer>& Fields();
  static const TSqlStatement kInsertStatement;
  static const TSqlStatement kUpdateStatement;

 private:
  template <typename T>
  void Change(T& field, T value) {
    if (ChangeField(field, std::move(value))) modified_ = true;
  }

  bool is_active_ = false;
  std::string prod_name_;
  std::string address_;
  std::string tel_;
  std::string email_;
  std::string tax_no_;
  std::string bulstat_;
  std::string bank_name_;
  std::string bank_account_;
  std::string bank_code_;
  std::string iban_bank_code_;
  std::string iban_bank_account_;
  std::string iban_vat_account_;
  std::string vat_id_;
  bool modified_ = false;
};

}  // namespace kevrin
