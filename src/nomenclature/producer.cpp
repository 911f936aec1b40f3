#include "nomenclature/producer.h"

namespace kevrin {

TProducer::TProducer(TDM* dm) : TNomenklatureObject(dm) {
  TProducer::Clear();
  modified_ = false;
}

void TProducer::Clear() {
  TNomenklatureObject::Clear();
  for (std::string* text :
       {&prod_name_, &address_, &tel_, &email_, &tax_no_, &bulstat_, &bank_name_, &bank_account_,
        &bank_code_, &iban_bank_code_, &iban_bank_account_, &iban_vat_account_, &vat_id_}) {
    text->clear();
  }
}

bool TProducer::Save() {
  try {
    TDM& dm = DM();
    const bool exists =
        dm.QueryHasRows("SELECT ID FROM PRODUCER WHERE ID = " + std::to_string(ID()));
    const bool update = CheckReason() == ncrUpdate;
    if (update != exists) return true;
    if (update) {
      ExecUpdateById(dm, "PRODUCER",
                     {{"NAME", prod_name_},
                      {"IS_ACTIVE", BoolToChar(is_active_)},
                      {"ADDRESS", address_},
                      {"TEL", tel_},
                      {"EMAIL", email_},
                      {"TAX_NO", tax_no_},
                      {"BULSTAT", bulstat_},
                      {"BANK_NAME", bank_name_},
                      {"BANK_ACCOUNT", bank_account_},
                      {"BANK_CODE", bank_code_},
                      {"IBAN_BANK_CODE", iban_bank_code_},
                      {"IBAN_BANK_ACCOUNT", iban_bank_account_},
                      {"IBAN_VAT_ACCOUNT", iban_vat_account_},
                      {"VAT_ID", vat_id_}},
                     ID());
    } else {
      if (ID() == -1) SetID(dm.NextGeneratorValue("PRODUCER_ID"));
      ExecInsert(dm, "PRODUCER",
                 {{"ID", ID()},
                  {"NAME", prod_name_},
                  {"ADDRESS", address_},
                  {"TEL", tel_},
                  {"EMAIL", email_},
                  {"IS_ACTIVE", BoolToChar(is_active_)},
                  {"TAX_NO", tax_no_},
                  {"BULSTAT", bulstat_},
                  {"BANK_NAME", bank_name_},
                  {"BANK_ACCOUNT", bank_account_},
                  {"BANK_CODE", bank_code_},
                  {"IBAN_BANK_CODE", iban_bank_code_},
                  {"IBAN_BANK_ACCOUNT", iban_bank_account_},
                  {"IBAN_VAT_ACCOUNT", iban_vat_account_},
                  {"VAT_ID", vat_id_}});
    }
    dm.CommitRetaining();
    return true;
  } catch (const std::exception& e) {
    return FailedWrite(DataModule(), e);
  }
}

bool TProducer::CanDelete(int32_t id) {
  return !DM().QueryHasRows("SELECT FIRST 1 ID FROM ARTICLE WHERE PRODUCER_ID = " +
                            std::to_string(id));
}

bool TProducer::Delete(TDM& dm, int32_t id) {
  return DeleteByProcedure(dm, "SP_DELETE_PRODUCER", "PRODUCER_ID", id);
}

void TProducer::ReadFrom(TQvReader& reader) {
  TNomenklatureObject::ReadFrom(reader);
  SetID(reader.ReadInteger());
  SetisActive(reader.ReadBoolean());
  SetProdName(reader.ReadString());
  SetAddress(reader.ReadString());
  SetTel(reader.ReadString());
  SetEmail(reader.ReadString());
  SetTaxNo(reader.ReadString());
  SetBulstat(reader.ReadString());
  SetBankName(reader.ReadString());
  SetBankAccount(reader.ReadString());
  SetBankCode(reader.ReadString());
  SetIbanBankCode(reader.ReadString());
  SetIbanBankAccount(reader.ReadString());
  SetIbanVatAccount(reader.ReadString());
  SetVatID(reader.ReadString());
}

void TProducer::WriteTo(TQvWriter& writer) const {
  writer.WriteInteger(ID());
  writer.WriteBoolean(is_active_);
  for (const std::string* text :
       {&prod_name_, &address_, &tel_, &email_, &tax_no_, &bulstat_, &bank_name_, &bank_account_,
        &bank_code_, &iban_bank_code_, &iban_bank_account_, &iban_vat_account_, &vat_id_}) {
    writer.WriteString(*text);
  }
}

}  // namespace kevrin
