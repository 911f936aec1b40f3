// The change history of an article's health-insurance-relevant values
// (ARTICLE_NZOK_HISTORY), written before every save and delete of an article.

#include <string>
#include <vector>

#include "base/text_encoding.h"
#include "nomenclature/article.h"

namespace kevrin {

namespace {

// Records an article's old and new values side by side in one ARTICLE_NZOK_HISTORY row, the old
// ones read from the database and the new ones from the object in memory. One table of names,
// kinds, source columns and getters drives the select, the insert and the binding, so an entry
// added there reaches all three; ArticleChanged keeps a list of its own. WriteNzokHistory first
// decides whether there is something to record, then reads the stored values, draws an ID and
// inserts. It must run before the article's rows change, or old and new would be the same.
enum class TKind { kText, kInteger, kFloat, kFlag };

// One value pair of the history row: NAME_OLD and NAME_NEW.
struct THistoryValue {
  const char* name;
  TKind kind;
  const char* stored;  // the stored value in the stored-values query
  bool article_level;  // from ARTICLE (or its producer), not from ARTICLE_NZOK
  // Null when the value does not come from the article object, so it must be tested before the
  // call.
  TValue (*of)(const TArticle&);
};

TValue TextOrNull(const std::string& text) {
  // Texts that pass through here are recorded as NULL when empty, so clearing a text shows as a
  // value going to NULL.
  return text.empty() ? TValue() : TValue(text);
}

// The pairs in column order. PRODUCER_NAME's new value is looked up, not taken from here.
const std::vector<THistoryValue>& HistoryValues() {
  // Built once, on the first call. The lambdas must stay without captures, or they would not
  // convert to the plain function pointer.
  static const std::vector<THistoryValue> kValues = {
      {"GENERICA", TKind::kText, "A.GENERICA", true,
       [](const TArticle& a) { return TextOrNull(a.GENERICA()); }},
      {"ATC_CODE", TKind::kText, "A.ATC_CODE", true,
       [](const TArticle& a) { return TextOrNull(a.ATC_CODE()); }},
      {"ACTIVE_QUANTITY", TKind::kText, "A.ACTIVE_QUANTITY", true,
       [](const TArticle& a) { return TextOrNull(a.ACTIVE_QUANTITY()); }},
      {"PRODUCER_NAME", TKind::kText, "P.NAME", true, nullptr},
      {"PRESCRIPTION_TYPE_ID", TKind::kInteger, "AN.PRESCRIPTION_TYPE_ID", false,
       [](const TArticle& a) { return TValue(a.PRESCRIPTION_TYPE_ID()); }},
      {"NZOK_CODE", TKind::kText, "AN.NZOK_CODE", false,
       [](const TArticle& a) { return TValue(a.NZOK_CODE()); }},
      {"NZOK_GROUP", TKind::kInteger, "AN.NZOK_GROUP", false,
       [](const TArticle& a) { return TValue(a.NZOK_GROUP()); }},
      {"QUANTITY_PER_PACK", TKind::kInteger, "AN.QUANTITY_PER_PACK", false,
       [](const TArticle& a) { return TValue(a.QUANTITY_PER_PACK()); }},
      {"REINBURSEMENT", TKind::kFloat, "AN.REINBURSEMENT", false,
       [](const TArticle& a) { return TValue(a.REINBURSEMENT()); }},
      {"IS_DIVISIBLE", TKind::kFlag, "AN.IS_DIVISIBLE", false,
       [](const TArticle& a) { return TValue(BoolToChar(a.IS_DIVISIBLE())); }},
      {"MIN_AGE", TKind::kFloat, "AN.MIN_AGE", false,
       [](const TArticle& a) { return TValue(a.MIN_AGE()); }},
      {"MAX_AGE", TKind::kFloat, "AN.MAX_AGE", false,
       [](const TArticle& a) { return TValue(a.MAX_AGE()); }},
      {"IS_FREE", TKind::kFlag, "AN.IS_FREE", false,
       [](const TArticle& a) { return TValue(BoolToChar(a.IS_FREE())); }},
      {"IS_ACTIVE", TKind::kFlag, "AN.IS_ACTIVE", false,
       [](const TArticle& a) { return TValue(BoolToChar(a.IS_ACTIVE())); }},
      {"PRODUCT_GROUP_ID", TKind::kInteger, "AN.PRODUCT_GROUP_ID", false,
       [](const TArticle& a) { return TValue(a.PRODUCT_GROUP_ID()); }},
      {"MEDICAL_ARTICLE_TYPE_ID", TKind::kInteger, "AN.MEDICAL_ARTICLE_TYPE_ID", false,
       [](const TArticle& a) { return TValue(a.MEDICAL_ARTICLE_TYPE_ID()); }},
      {"IS_FULLY_PAID", TKind::kFlag, "AN.IS_FULLY_PAID", false,
       [](const TArticle& a) { return TValue(BoolToChar(a.IS_FULLY_PAID())); }},
  };
  return kValues;
}

// A stored value as the parameter of its pair takes it; NULL stays NULL.
TValue Typed(const TValue& v, TKind kind) {
  if (v.IsNull()) return TValue();
  switch (kind) {
    case TKind::kInteger:
      return TValue(v.AsInteger());
    case TKind::kFloat:
      return TValue(v.AsDouble());
    // Flags stay text, since the new side is text from BoolToChar as well.
    case TKind::kText:
    case TKind::kFlag:
      return TValue(v.AsString());
  }
  // Reached only by a kind outside the enum.
  return v;
}

// Whether the stored row differs from the article in a value the history follows.
bool ArticleChanged(TDM& dm, const TArticle& a, int32_t article_id) {
  std::unique_ptr<TQuery> q = dm.OpenQuery(
      "SELECT A.ACTIVE_QUANTITY, A.ATC_CODE, A.GENERICA, AN.IS_DIVISIBLE, AN.IS_ACTIVE, "
      "AN.IS_FREE, AN.NZOK_CODE, AN.NZOK_GROUP, AN.PRESCRIPTION_TYPE_ID, A.PRODUCER_ID, "
      "AN.QUANTITY_PER_PACK, AN.REINBURSEMENT, AN.MEDICAL_ARTICLE_TYPE_ID, AN.PRODUCT_GROUP_ID, "
      "AN.IS_FULLY_PAID, AN.MIN_AGE, AN.MAX_AGE FROM ARTICLE A LEFT OUTER JOIN ARTICLE_NZOK AN "
      "ON AN.ID = A.ID WHERE A.ID = " +
      std::to_string(article_id));
  // Without a stored row there is no old state to differ from, so an update of such an article
  // leaves no history.
  if (q->Eof()) return false;
  auto text = [&](const char* f) { return q->FieldByName(f).AsString(); };
  auto flag = [&](const char* f) { return CharToBool(q->FieldByName(f).AsString()); };
  auto integer = [&](const char* f) { return q->FieldByName(f).AsInteger(); };
  auto real = [&](const char* f) { return q->FieldByName(f).AsDouble(); };
  // The producer is compared by its ID although the history records its name, so renaming a
  // producer is not a change of the article. Numbers of type double are compared exactly.
  return text("NZOK_CODE") != a.NZOK_CODE() || text("ACTIVE_QUANTITY") != a.ACTIVE_QUANTITY() ||
         text("ATC_CODE") != a.ATC_CODE() || text("GENERICA") != a.GENERICA() ||
         flag("IS_DIVISIBLE") != a.IS_DIVISIBLE() || flag("IS_ACTIVE") != a.IS_ACTIVE() ||
         flag("IS_FREE") != a.IS_FREE() || flag("IS_FULLY_PAID") != a.IS_FULLY_PAID() ||
         integer("NZOK_GROUP") != a.NZOK_GROUP() ||
         integer("PRESCRIPTION_TYPE_ID") != a.PRESCRIPTION_TYPE_ID() ||
         integer("PRODUCER_ID") != a.PRODUCER_ID() ||
         integer("QUANTITY_PER_PACK") != a.QUANTITY_PER_PACK() ||
         integer("MEDICAL_ARTICLE_TYPE_ID") != a.MEDICAL_ARTICLE_TYPE_ID() ||
         integer("PRODUCT_GROUP_ID") != a.PRODUCT_GROUP_ID() ||
         real("REINBURSEMENT") != a.REINBURSEMENT() || real("MIN_AGE") != a.MIN_AGE() ||
         real("MAX_AGE") != a.MAX_AGE();
}

// The stored values, each under its name with "_OLD". PRODUCER is joined outer: an
// article whose PRODUCER_ID names no producer (0 included) still has its stored values.
std::string StoredValuesSql(int32_t article_id) {
  std::string columns;
  // The first entry gives "A.GENERICA AS GENERICA_OLD"; WriteNzokHistory reads the columns back
  // under these names.
  for (const THistoryValue& v : HistoryValues()) {
    if (!columns.empty()) columns += ", ";
    columns += std::string(v.stored) + " AS " + v.name + "_OLD";
  }
  return "SELECT " + columns +
         " FROM ARTICLE A LEFT OUTER JOIN PRODUCER P ON P.ID = A.PRODUCER_ID LEFT OUTER JOIN "
         "ARTICLE_NZOK AN ON A.ID = AN.ID WHERE A.ID = " +
         std::to_string(article_id);
}

// Columns and parameters grow in the same loop, which keeps them aligned: GENERICA adds
// GENERICA_OLD and GENERICA_NEW to one list and the same names with a colon to the other.
// DATE_MODIFIED is set by the server and has no parameter.
std::string HistoryInsertSql() {
  std::string columns = "ID, ACTION_REQUEST_ID, DATE_MODIFIED, ARTICLE_ID";
  std::string params = ":ID, :ACTION_REQUEST_ID, CURRENT_TIMESTAMP, :ARTICLE_ID";
  for (const THistoryValue& v : HistoryValues()) {
    for (const char* suffix : {"_OLD", "_NEW"}) {
      columns += std::string(", ") + v.name + suffix;
      params += std::string(", :") + v.name + suffix;
    }
  }
  return "INSERT INTO ARTICLE_NZOK_HISTORY (" + columns + ") VALUES (" + params + ")";
}

}  // namespace

// True when the whole note, without outer blanks and regardless of case, is one of the two fixed
// texts. A note that merely contains one of them does not match.
bool TArticle::IsNzokActualizationNote(std::string_view text) {
  // The cast matters for UTF-8: where char is signed, a Cyrillic lead byte such as 0xD0 is -48,
  // would count as a blank and be cut off.
  auto trim = [](std::string_view s) {
    while (!s.empty() && static_cast<unsigned char>(s.front()) <= ' ') s.remove_prefix(1);
    while (!s.empty() && static_cast<unsigned char>(s.back()) <= ' ') s.remove_suffix(1);
    return s;
  };
  // Works on decoded letters, because a Cyrillic letter spans two bytes and cannot be raised byte
  // by byte.
  auto upper = [](std::string_view s) {
    std::string out;
    size_t pos = 0;
    while (pos < s.size()) AppendUtf8(out, UpperCaseLetter(DecodeUtf8(s, pos)));
    return out;
  };
  const std::string note = upper(trim(text));
  return note == upper("акт. НЗОК - нова стока") || note == upper("акт. НЗОК - промяна на стока");
}

// A null article stands for a deletion by ID alone. Returns the ID drawn for the history row, or
// -1 when it stops before drawing one.
int32_t TArticle::WriteNzokHistory(TDM& dm, TArticle* article, int32_t action_request_id,
                                   int32_t article_id) {
  int32_t result = -1;
  if (article_id == -1) return result;
  try {
    const std::string id = std::to_string(article_id);
    TNomCheckReason reason = ncrDelete;
    if (article != nullptr) {
      // An article carrying one of the actualization notes gets no history row from here.
      if (!article->CentralNote_.empty() && IsNzokActualizationNote(article->CentralNote_)) {
        return result;
      }
      // The answer is also kept in the article, so the call changes the object even when nothing
      // is recorded.
      article->NzokRowExists_ = dm.QueryHasRows("SELECT ID FROM ARTICLE_NZOK WHERE ID=" + id);
      if (!article->HasNzokData_ && !article->NzokRowExists_) return result;
      reason = article->CheckReason();
    } else if (!dm.QueryHasRows("SELECT ID FROM ARTICLE_NZOK WHERE ID=" + id)) {
      return result;
    }
    // Inserts and deletes are recorded without a comparison. The order also protects the
    // dereference: with a null article the reason is ncrDelete, and ArticleChanged is not reached.
    const bool changed = reason != ncrUpdate || ArticleChanged(dm, *article, article_id);
    if (!changed || !dm.TableExists("ARTICLE_NZOK_HISTORY")) return result;

    std::unique_ptr<TQuery> stored = dm.OpenQuery(StoredValuesSql(article_id));
    std::unique_ptr<TQuery> insert = dm.CreateQuery(HistoryInsertSql());
    result = dm.NextGeneratorValue("ARTICLE_NZOK_HISTORY_ID");
    insert->ParamByName("ID").SetInteger(result);
    insert->ParamByName("ACTION_REQUEST_ID").SetInteger(action_request_id);
    insert->ParamByName("ARTICLE_ID").SetInteger(article_id);

    const bool stored_row = !stored->Eof();
    // A missing ARTICLE_NZOK row shows as NULL through the outer join, and a row without a code is
    // treated the same way.
    const bool stored_nzok = stored_row && !stored->FieldByName("NZOK_CODE_OLD").IsNull();
    TValue producer_name;
    if (article != nullptr) {
      // The stored query gives the name of the old producer; this one is for the ID now in the
      // object. An unknown ID leaves the new name NULL.
      std::unique_ptr<TQuery> p = dm.OpenQuery("SELECT NAME FROM PRODUCER WHERE ID = " +
                                               std::to_string(article->PRODUCER_ID_));
      if (!p->Eof()) producer_name = Typed(p->Field(0).Value(), TKind::kText);
    }
    const bool new_nzok = article != nullptr && !article->NZOK_CODE_.empty();
    for (const THistoryValue& v : HistoryValues()) {
      const std::string name = v.name;
      TValue old_value;
      // An insert has no stored row, so every old value is NULL. With a stored row but no NZOK
      // code, GENERICA is still recorded while NZOK_GROUP stays NULL.
      if (stored_row && (stored_nzok || v.article_level)) {
        old_value = Typed(stored->FieldByName(name + "_OLD").Value(), v.kind);
      }
      insert->ParamByName(name + "_OLD").Set(old_value);
      TValue new_value;
      if (article != nullptr) {
        if (v.of == nullptr) {
          new_value = producer_name;
        } else if (v.article_level || new_nzok) {
          new_value = v.of(*article);
        }
      }
      insert->ParamByName(name + "_NEW").Set(new_value);
    }
    insert->ExecSQL();
    return result;
  } catch (...) {
    // An error ends here, so a failed history does not stop the save or delete it belongs to.
    return result;
  }
}

}  // namespace kevrin
