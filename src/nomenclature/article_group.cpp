#include "nomenclature/article_group.h"

namespace kevrin {

namespace {
constexpr const char* kTable = "ARTICLE_GROUP";
}  // namespace

const TSqlStatement TArticleGroup::kInsertStatement{
    "INSERT INTO ARTICLE_GROUP(ID,NAME,MAX_OVERRATE,DEFAULT_DISCOUNT,DEFAULT_NZOK_DISCOUNT, "
    "TICKET_GROUP, CUSTOM_CARDS_DISCOUNT) "
    "VALUES(:ID,:NAME,:MAX_OVERRATE,:DEFAULT_DISCOUNT,:DEFAULT_NZOK_DISCOUNT,:TICKET_GROUP,"
    ":CUSTOM_CARDS_DISCOUNT)"};
// Only the name: the amounts and the ticket group stay as the database has them.
const TSqlStatement TArticleGroup::kUpdateStatement{
    "UPDATE ARTICLE_GROUP SET NAME=:NAME WHERE ID=:ID"};

// The rows stand in stored-form order. The amounts go to the database as floating-point
// numbers.
const TFieldTable<TArticleGroup>& TArticleGroup::Fields() {
  using F = TFieldRow<TArticleGroup>;
  using G = TArticleGroup;
  constexpr TParamForm kAsDouble = TParamForm::kDouble;
  static const TFieldTable<TArticleGroup> kFields(
      {
          F::Key(),
          F::Column("NAME", &G::name_),
          F::Column("MAX_OVERRATE", &G::max_overrate_).Param(kAsDouble),
          F::Column("DEFAULT_DISCOUNT", &G::default_discount_).Param(kAsDouble),
          F::Column("TICKET_GROUP", &G::ticket_group_, 1),
          F::Column("DEFAULT_NZOK_DISCOUNT", &G::default_nzok_discount_).Param(kAsDouble),
          F::Column("CUSTOM_CARDS_DISCOUNT", &G::custom_cards_discount_).Param(kAsDouble),
      },
      {kInsertStatement, kUpdateStatement});
  return kFields;
}

TArticleGroup::TArticleGroup(TDM* dm) : TCatalogueObject(dm) {
  TArticleGroup::Clear();
}

void TArticleGroup::Assign(const TNomenklatureObject& source) {
  AssignFields(source);
}

bool TArticleGroup::Save() {
  // An error of the existence query is the caller's to handle.
  return SaveRow(kTable, "ARTICLE_GROUP_ID", TExistenceErrors::kRaised,
                 [this](TDM& dm, bool update) {
                   Fields().Exec(dm, *this, update ? kUpdateStatement : kInsertStatement);
                 });
}

bool TArticleGroup::CanDelete(int32_t id) {
  return !DM().QueryHasRows("SELECT FIRST 1 ID FROM ARTICLE WHERE GROUP_ID = " +
                            std::to_string(id));
}

bool TArticleGroup::Delete(TDM& dm, int32_t id) {
  return DeleteByProcedure(dm, "SP_DELETE_ARTICLE_GROUP", "AID", id);
}

}  // namespace kevrin
