#include "nomenclature/article_group.h"

namespace kevrin {

TArticleGroup::TArticleGroup(TDM* dm) : TNomenklatureObject(dm) {
  TArticleGroup::Clear();
}

void TArticleGroup::Assign(const TNomenklatureObject& source) {
  const auto* group = dynamic_cast<const TArticleGroup*>(&source);
  if (group == nullptr) throw Exception("Invalid assign operation on TArticleGroup");
  if (group == this) return;
  TNomenklatureObject::Assign(source);
  name_ = group->name_;
  max_overrate_ = group->max_overrate_;
  default_discount_ = group->default_discount_;
  ticket_group_ = group->ticket_group_;
  default_nzok_discount_ = group->default_nzok_discount_;
  custom_cards_discount_ = group->custom_cards_discount_;
}

void TArticleGroup::Clear() {
  TNomenklatureObject::Clear();
  name_.clear();
  max_overrate_ = Currency{};
  default_discount_ = Currency{};
  ticket_group_ = 1;
  default_nzok_discount_ = Currency{};
  custom_cards_discount_ = Currency{};
}

bool TArticleGroup::Save() {
  // An error of the existence query is the caller's to handle.
  const bool exists =
      DM().QueryHasRows("SELECT ID FROM ARTICLE_GROUP WHERE ID = " + std::to_string(ID()));
  const bool update = CheckReason() == ncrUpdate;
  if (update != exists) return true;
  try {
    std::unique_ptr<TQuery> q;
    if (update) {
      q = DM().CreateQuery("UPDATE ARTICLE_GROUP SET NAME=:NAME WHERE ID=:ID");
      q->ParamByName("NAME").SetString(name_);
      q->ParamByName("ID").SetInteger(ID());
    } else {
      if (ID() == -1) SetID(DM().NextGeneratorValue("ARTICLE_GROUP_ID"));
      q = DM().CreateQuery(
          "INSERT INTO ARTICLE_GROUP(ID,NAME,MAX_OVERRATE,DEFAULT_DISCOUNT,DEFAULT_NZOK_DISCOUNT, "
          "TICKET_GROUP, CUSTOM_CARDS_DISCOUNT) "
          "VALUES(:ID,:NAME,:MAX_OVERRATE,:DEFAULT_DISCOUNT,:DEFAULT_NZOK_DISCOUNT,:TICKET_GROUP,"
          ":CUSTOM_CARDS_DISCOUNT)");
      q->ParamByName("ID").SetInteger(ID());
      q->ParamByName("NAME").SetString(name_);
      q->ParamByName("MAX_OVERRATE").SetDouble(max_overrate_.ToDouble());
      q->ParamByName("DEFAULT_DISCOUNT").SetDouble(default_discount_.ToDouble());
      q->ParamByName("DEFAULT_NZOK_DISCOUNT").SetDouble(default_nzok_discount_.ToDouble());
      q->ParamByName("TICKET_GROUP").SetInteger(ticket_group_);
      q->ParamByName("CUSTOM_CARDS_DISCOUNT").SetDouble(custom_cards_discount_.ToDouble());
    }
    q->ExecSQL();
    DM().CommitRetaining();
    return true;
  } catch (const std::exception& e) {
    return FailedWrite(DataModule(), e);
  }
}

bool TArticleGroup::CanDelete(int32_t id) {
  return !DM().QueryHasRows("SELECT FIRST 1 ID FROM ARTICLE WHERE GROUP_ID = " +
                            std::to_string(id));
}

bool TArticleGroup::Delete(TDM& dm, int32_t id) {
  return DeleteByProcedure(dm, "SP_DELETE_ARTICLE_GROUP", "AID", id);
}

void TArticleGroup::ReadFrom(TQvReader& reader) {
  TNomenklatureObject::ReadFrom(reader);
  SetID(reader.ReadInteger());
  name_ = reader.ReadString();
  max_overrate_ = reader.ReadCurrency();
  default_discount_ = reader.ReadCurrency();
  ticket_group_ = reader.ReadInteger();
  default_nzok_discount_ = reader.ReadCurrency();
  custom_cards_discount_ = reader.ReadCurrency();
}

void TArticleGroup::WriteTo(TQvWriter& writer) const {
  writer.WriteInteger(ID());
  writer.WriteString(name_);
  writer.WriteCurrency(max_overrate_);
  writer.WriteCurrency(default_discount_);
  writer.WriteInteger(ticket_group_);
  writer.WriteCurrency(default_nzok_discount_);
  writer.WriteCurrency(custom_cards_discount_);
}

}  // namespace kevrin
