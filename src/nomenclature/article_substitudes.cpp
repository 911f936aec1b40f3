/*
 * Stores an article's links to its substitutes, inserting only those marked new, and carries the
 * whole list, marks included, through a writer and reader.
 */
#include "nomenclature/article_substitudes.h"

namespace kevrin {

void TArticleSubstitudes::Save(TDM& dm, int32_t article_id) {
  for (TArticleSubstitude& link : items_) {
    // Stored links are skipped, so a second Save inserts nothing twice.
    if (!link.IsNew) continue;
    link.ID = dm.NextGeneratorValue("SUBSTITUDE_ARTICLE_ID");
    std::unique_ptr<TQuery> q = dm.CreateQuery(
        "INSERT INTO SUBSTITUDE_ARTICLE(ID, ARTICLE_ID, SUBSTITUDE_ARTICLE_ID) VALUES (:ID, "
        ":ARTICLE_ID, :SUBSTITUDE_ARTICLE_ID)");
    q->ParamByName("ID").SetInteger(link.ID);
    q->ParamByName("ARTICLE_ID").SetInteger(article_id);
    q->ParamByName("SUBSTITUDE_ARTICLE_ID").SetInteger(link.SubstituteArticleID);
    q->ExecSQL();
    // Cleared only after the insert succeeded; a link whose insert throws stays new.
    link.IsNew = false;
  }
}

// The count comes first, and ReadFrom must take the four fields in this same order.
void TArticleSubstitudes::WriteTo(TQvWriter& writer) const {
  writer.WriteInteger(Count());
  for (const TArticleSubstitude& link : items_) {
    writer.WriteInteger(link.ID);
    writer.WriteInteger(link.SubstituteArticleID);
    writer.WriteString(link.CyrName);
    writer.WriteBoolean(link.IsNew);
  }
}

void TArticleSubstitudes::ReadFrom(TQvReader& reader) {
  items_.clear();
  const int32_t count = reader.ReadInteger();
  for (int32_t i = 0; i < count; ++i) {
    TArticleSubstitude link;
    link.ID = reader.ReadInteger();
    link.SubstituteArticleID = reader.ReadInteger();
    link.CyrName = reader.ReadString();
    link.IsNew = reader.ReadBoolean();
    items_.push_back(std::move(link));
  }
}

}  // namespace kevrin
