#include "nomenclature/supplier.h"

namespace kevrin {

TSupplier::TSupplier(TDM* dm) : TNomenklatureObject(dm) {
  TSupplier::Clear();
  modified_ = false;
}

void TSupplier::Clear() {
  TNomenklatureObject::Clear();
  for (std::string* text :
       {&sticker_, &name_, &address_, &tel_, &tax_no_, &bulstat_, &bank_name_, &bank_account_,
        &branch_no_, &bank_address_, &bank_code_, &iban_bank_code_, &iban_bank_account_,
        &iban_vat_account_, &vat_id_, &email_}) {
    text->clear();
  }
  discount_method_ = 0;
  is_tax_registered_ = true;
  pharmacy_code_ = -1;
  is_nzok_supplier_ = false;
}

bool TSupplier::Save() {
  try {
    TDM& dm = DM();
    const bool exists =
        dm.QueryHasRows("SELECT ID FROM SUPPLIER WHERE ID = " + std::to_string(ID()));
    const bool update = CheckReason() == ncrUpdate;
    if (update != exists) return true;
    // The columns in statement order; ID and PHARMACY_CODE only when inserting.
    if (!update && ID() == -1) SetID(dm.NextGeneratorValue("SUPPLIER_ID"));
    std::vector<TColumnValue> values;
    values.reserve(21);
    auto add = [&values](const char* column, TValue value) {
      values.push_back(TColumnValue{column, std::move(value)});
    };
    if (!update) add("ID", ID());
    add("STICKER", sticker_);
    add("NAME", name_);
    add("DISCOUNT_METHOD", discount_method_);
    add("ADDRESS", address_);
    add("TEL", tel_);
    add("IS_TAX_REGISTERED", BoolToChar(is_tax_registered_));
    add("TAX_NO", tax_no_);
    add("BULSTAT", bulstat_);
    add("BANK_NAME", bank_name_);
    add("BANK_ACCOUNT", bank_account_);
    add("BRANCH_NO", branch_no_);
    add("BANK_ADDRESS", bank_address_);
    add("BANK_CODE", bank_code_);
    if (!update) add("PHARMACY_CODE", pharmacy_code_);
    add("IBAN_BANK_CODE", iban_bank_code_);
    add("IBAN_VAT_ACCOUNT", iban_vat_account_);
    add("IBAN_BANK_ACCOUNT", iban_bank_account_);
    add("VAT_ID", vat_id_);
    add("EMAIL", email_);
    add("IS_NZOK_SUPPLIER", BoolToChar(is_nzok_supplier_));
    if (update) {
      ExecUpdateById(dm, "SUPPLIER", values, ID());
    } else {
      ExecInsert(dm, "SUPPLIER", values);
    }
    dm.CommitRetaining();
    return true;
  } catch (const std::exception& e) {
    return FailedWrite(DataModule(), e);
  }
}

bool TSupplier::CanDelete(int32_t id) {
  const std::string key = std::to_string(id);
  const std::vector<TValue> row = DM().QueryValues(
      "SELECT CASE WHEN EXISTS (SELECT FIRST 1 ID FROM DELIVERY WHERE SUPPLIER_ID = " + key +
      ") OR EXISTS (SELECT FIRST 1 ID FROM DELIVERY_ORDER WHERE SUPPLIER_ID = " + key +
      ") OR EXISTS (SELECT FIRST 1 ID FROM INVENTORY_TEMP WHERE SUPPLIER_ID = " + key +
      ") THEN 'F' ELSE 'T' END AS RES FROM DUMMY");
  return !row.empty() && CharToBool(row[0].AsString());
}

bool TSupplier::Delete(TDM& dm, int32_t id) {
  return DeleteByProcedure(dm, "SP_DELETE_SUPPLIER", "SUPPLIER_ID", id);
}

void TSupplier::ReadFrom(TQvReader& reader) {
  TNomenklatureObject::ReadFrom(reader);
  SetID(reader.ReadInteger());
  SetSticker(reader.ReadString());
  SetName(reader.ReadString());
  SetDiscountMethod(reader.ReadInteger());
  SetAddress(reader.ReadString());
  SetTel(reader.ReadString());
  SetTaxNo(reader.ReadString());
  SetBulstat(reader.ReadString());
  SetBankName(reader.ReadString());
  SetBankAccount(reader.ReadString());
  SetBranchNo(reader.ReadString());
  SetBankAddress(reader.ReadString());
  SetBankCode(reader.ReadString());
  is_tax_registered_ = reader.ReadBoolean();
  SetPharmacyCode(reader.ReadInteger());
  SetIbanBankCode(reader.ReadString());
  SetIbanBankAccount(reader.ReadString());
  SetIbanVatAccount(reader.ReadString());
  SetVatID(reader.ReadString());
  SetEmail(reader.ReadString());
  is_nzok_supplier_ = reader.ReadBoolean();
  modified_ = reader.ReadBoolean();
}

void TSupplier::WriteTo(TQvWriter& writer) const {
  writer.WriteInteger(ID());
  writer.WriteString(sticker_);
  writer.WriteString(name_);
  writer.WriteInteger(discount_method_);
  for (const std::string* text : {&address_, &tel_, &tax_no_, &bulstat_, &bank_name_,
                                  &bank_account_, &branch_no_, &bank_address_, &bank_code_}) {
    writer.WriteString(*text);
  }
  writer.WriteBoolean(is_tax_registered_);
  writer.WriteInteger(pharmacy_code_);
  for (const std::string* text :
       {&iban_bank_code_, &iban_bank_account_, &iban_vat_account_, &vat_id_, &email_}) {
    writer.WriteString(*text);
  }
  writer.WriteBoolean(is_nzok_supplier_);
  writer.WriteBoolean(modified_);
}

}  // namespace kevrin
