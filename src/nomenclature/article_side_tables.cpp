// The article's barcode uniqueness, additional information and central lock state.

#include <memory>
#include <string>

#include "nomenclature/article.h"

namespace kevrin {

namespace {

// Clears `column` (1 or 2) of the first article that holds `barcode` there.
void TakeBarcodeAway(TDM& dm, int column, const std::string& barcode) {
  // The column number goes into the statement text because a column name cannot be a parameter;
  // the barcode itself is bound.
  const std::string number = std::to_string(column);
  std::unique_ptr<TQuery> q =
      dm.CreateQuery("SELECT ID FROM ARTICLE WHERE BARCODE" + number + " = :BARCODE_DATA;");
  q->ParamByName("BARCODE_DATA").SetString(barcode);
  q->Open();
  if (q->Eof()) return;
  const int32_t holder = q->FieldByName("ID").AsInteger();
  q->Close();
  dm.ExecSQL("UPDATE ARTICLE SET BARCODE" + number +
             " = NULL WHERE ID = " + std::to_string(holder) + ";");
}

TValue TextOrNull(const std::string& text) {
  return text.empty() ? TValue() : TValue(text);
}

}  // namespace

// Each barcode is taken away from both columns, since another article may hold it in either. The
// search does not leave out this article, so the call belongs before its own row is written;
// afterwards it could clear the barcode just saved.
void TArticle::EnsureUniqueBarcodes() {
  TDM& dm = DM();
  if (!BARCODE1_.empty()) {
    TakeBarcodeAway(dm, 1, BARCODE1_);
    TakeBarcodeAway(dm, 2, BARCODE1_);
  }
  if (!BARCODE2_.empty()) {
    TakeBarcodeAway(dm, 2, BARCODE2_);
    TakeBarcodeAway(dm, 1, BARCODE2_);
  }
}

// Names and values pair by position; the empty last value holds the place of ARES.
void TArticle::SaveAdditionalInfo() {
  DM().ExecProcedure(
      "SP_UPD_ARTICLE_ADDITIONAL_INFO",
      {"ARTICLE_ID", "ADDITIONAL_INFO", "SHOW_INFO_DIRECT_SALE", "SHOW_INFO_SALE_NZOK", "ARES"},
      {ID(), TextOrNull(ADDITIONAL_INFO_), BoolToChar(SHOW_ADDITIONAL_INFO_IN_DIRECT_SALE_),
       BoolToChar(SHOW_ADDITIONAL_INFO_IN_SALE_NZOK_), TValue()});
}

// Works from its arguments alone, so no loaded article is needed, and an empty reason is passed as
// NULL.
void TArticle::UpdateLockInfo(TDM& dm, int32_t article_id, const std::string& lock_reason,
                              bool is_locked) {
  dm.ExecProcedure("SP_UPD_ARTICLE_LOCK_INFO",
                   {"AARTICLE_ID", "AIS_CENTRAL_LOCKED", "ALOCK_REASON", "ARES"},
                   {article_id, BoolToChar(is_locked), TextOrNull(lock_reason), TValue()});
}

}  // namespace kevrin
