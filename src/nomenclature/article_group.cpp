#include "nomenclature/article_group.h"

namespace kevrin {

namespace {
constexpr const char* kTable = "ARTICLE_GROUP";
}  // namespace

const TSqlStatement TArticleGroup::kInsertStatement{TSqlVerb::kInsertRow, kTable, kInsert,
                                                    kCompactSql};
const TSqlStatement TArticleGroup::kUpdateStatement{TSqlVerb::kUpdateRow, kTable, kUpdate,
                                                    kCompactSql};

// The rows stand in INSERT order; the stored form carries TICKET_GROUP before
// DEFAULT_NZOK_DISCOUNT. The UPDATE writes only NAME. The amounts go to the database as
// floating-point numbers. The INSERT's column list has ", " before its last two columns.
const TFieldTable<TArticleGroup>& TArticleGroup::Fields() {
  using F = TFieldRow<TArticleGroup>;
  using G = TArticleGroup;
  static const TFieldTable<TArticleGroup> table({
      F::Key().Stored(0),
      F::Column("NAME", &G::name_).Stored(1),
      F::Column("MAX_OVERRATE", &G::max_overrate_).In(kInsert).Param(TParamForm::kDouble).Stored(2),
      F::Column("DEFAULT_DISCOUNT", &G::default_discount_)
          .In(kInsert)
          .Param(TParamForm::kDouble)
          .Stored(3),
      F::Column("DEFAULT_NZOK_DISCOUNT", &G::default_nzok_discount_)
          .In(kInsert)
          .Param(TParamForm::kDouble)
          .Stored(5),
      F::Column("TICKET_GROUP", &G::ticket_group_, 1).In(kInsert).InsertSeparator(", ").Stored(4),
      F::Column("CUSTOM_CARDS_DISCOUNT", &G::custom_cards_discount_)
          .In(kInsert)
          .Param(TParamForm::kDouble)
          .InsertSeparator(", ")
          .Stored(6),
  });
  return table;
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
