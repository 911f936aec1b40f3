#include "nomenclature/article.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "base/errors.h"
#include "nomenclature/catalogue_checks.h"
#include "runtime/log.h"

namespace kevrin {

namespace {

// The ARTICLE row: the INSERT writes every column; the UPDATE leaves the overrate, the
// reserves, the default measures, the shelf, the discount, the default prices and the
// inventory flag as the database has them.
constexpr TSqlStatement kArticleInsert{
    "INSERT INTO ARTICLE (ID, GROUP_ID, PRODUCER_ID, SALE_DEFAULT_MEASURE_ID, NAME, CYR_NAME, "
    "GENERICA, ATC_CODE, ACTIVE_QUANTITY, DESCRIPTION, VAT, MAX_OVERRATE, BASE_PRICE, "
    "MIN_RESERVE, MAX_RESERVE, MIN_RESERVE_MEASURE_ID, IS_DRUG, DRUG_TYPE_ID, "
    "IS_MINISTRY_PRICE, IS_INVENTORISED, BARCODE1, BARCODE2, PRINT_BARCODE, SHELF_ID, "
    "AUTO_DELIVERY_MEASURE_ID, IS_SALABLE, DEFAULT_DISCOUNT, WITH_PRESCRIPTION_ONLY, "
    "DEFAULT_DIRECT_SALE_PRICE, DEFAULT_NZOK_SALE_PRICE, IS_MEDICINE, "
    "DIRECT_SALE_MAX_PRICE) VALUES (:ID, :GROUP_ID, :PRODUCER_ID, :SALE_DEFAULT_MEASURE_ID, "
    ":NAME, :CYR_NAME, :GENERICA, :ATC_CODE, :ACTIVE_QUANTITY, :DESCRIPTION, :VAT, "
    ":MAX_OVERRATE, :BASE_PRICE, :MIN_RESERVE, :MAX_RESERVE, :MIN_RESERVE_MEASURE_ID, "
    ":IS_DRUG, :DRUG_TYPE_ID, :IS_MINISTRY_PRICE, :IS_INVENTORISED, :BARCODE1, :BARCODE2, "
    ":PRINT_BARCODE, :SHELF_ID, :AUTO_DELIVERY_MEASURE_ID, :IS_SALABLE, :DEFAULT_DISCOUNT, "
    ":WITH_PRESCRIPTION_ONLY, :DEFAULT_DIRECT_SALE_PRICE, :DEFAULT_NZOK_SALE_PRICE, "
    ":IS_MEDICINE, :DIRECT_SALE_MAX_PRICE)"};
constexpr TSqlStatement kArticleUpdate{
    "UPDATE ARTICLE SET GROUP_ID = :GROUP_ID, PRODUCER_ID = :PRODUCER_ID, NAME = :NAME, "
    "CYR_NAME = :CYR_NAME, GENERICA = :GENERICA, ATC_CODE = :ATC_CODE, "
    "ACTIVE_QUANTITY = :ACTIVE_QUANTITY, DESCRIPTION = :DESCRIPTION, VAT = :VAT, "
    "BASE_PRICE = :BASE_PRICE, IS_DRUG = :IS_DRUG, DRUG_TYPE_ID = :DRUG_TYPE_ID, "
    "IS_MINISTRY_PRICE = :IS_MINISTRY_PRICE, BARCODE1 = :BARCODE1, BARCODE2 = :BARCODE2, "
    "PRINT_BARCODE = :PRINT_BARCODE, IS_SALABLE = :IS_SALABLE, "
    "WITH_PRESCRIPTION_ONLY = :WITH_PRESCRIPTION_ONLY, IS_MEDICINE = :IS_MEDICINE, "
    "DIRECT_SALE_MAX_PRICE = :DIRECT_SALE_MAX_PRICE WHERE ID = :ID"};
// The ARTICLE_NZOK row, keyed by the article's ID: the UPDATE leaves the reserves, the
// shelf and the default discount as the database has them.
constexpr TSqlStatement kArticleNzokInsert{
    "INSERT INTO ARTICLE_NZOK (ID, PRESCRIPTION_TYPE_ID, NZOK_CODE, NZOK_GROUP, "
    "QUANTITY_PER_PACK, MAX_PRICE, REINBURSEMENT, MAX_PRICE_OLD, REINBURSEMENT_OLD, "
    "MIN_RESERVE_NZOK, MAX_RESERVE_NZOK, MIN_RESERVE_NZOK_MEASURE_ID, IS_FREE, HAS_STICKER, "
    "IS_DIVISIBLE, DAY_DOSE_ALLOWED, IS_ACTIVE, NZOK_SHELF_ID, IS_STANDALONE, "
    "IS_CONTROLLED_DOSE, MIN_AGE, MAX_AGE, DEFAULT_DISCOUNT_NZOK, PRESCRIPTION_PERIOD, "
    "PRODUCT_GROUP_ID, MEDICAL_ARTICLE_TYPE_ID, IS_FULLY_PAID, MAX_PATIENT_PRICE, "
    "IS_CONTRACT_DISCOUNTED) VALUES (:ID, :PRESCRIPTION_TYPE_ID, :NZOK_CODE, :NZOK_GROUP, "
    ":QUANTITY_PER_PACK, :MAX_PRICE, :REINBURSEMENT, :MAX_PRICE_OLD, :REINBURSEMENT_OLD, "
    ":MIN_RESERVE_NZOK, :MAX_RESERVE_NZOK, :MIN_RESERVE_NZOK_MEASURE_ID, :IS_FREE, "
    ":HAS_STICKER, :IS_DIVISIBLE, :DAY_DOSE_ALLOWED, :IS_ACTIVE, :NZOK_SHELF_ID, "
    ":IS_STANDALONE, :IS_CONTROLLED_DOSE, :MIN_AGE, :MAX_AGE, :DEFAULT_DISCOUNT_NZOK, "
    ":PRESCRIPTION_PERIOD, :PRODUCT_GROUP_ID, :MEDICAL_ARTICLE_TYPE_ID, :IS_FULLY_PAID, "
    ":MAX_PATIENT_PRICE, :IS_CONTRACT_DISCOUNTED)"};
constexpr TSqlStatement kArticleNzokUpdate{
    "UPDATE ARTICLE_NZOK SET PRESCRIPTION_TYPE_ID=:PRESCRIPTION_TYPE_ID,NZOK_CODE=:NZOK_CODE,"
    "NZOK_GROUP=:NZOK_GROUP,QUANTITY_PER_PACK=:QUANTITY_PER_PACK,MAX_PRICE=:MAX_PRICE,"
    "REINBURSEMENT=:REINBURSEMENT,MAX_PRICE_OLD=:MAX_PRICE_OLD,"
    "REINBURSEMENT_OLD=:REINBURSEMENT_OLD,IS_FREE=:IS_FREE,HAS_STICKER=:HAS_STICKER,"
    "IS_DIVISIBLE=:IS_DIVISIBLE,DAY_DOSE_ALLOWED=:DAY_DOSE_ALLOWED,IS_ACTIVE=:IS_ACTIVE,"
    "IS_STANDALONE=:IS_STANDALONE,IS_CONTROLLED_DOSE=:IS_CONTROLLED_DOSE,MIN_AGE=:MIN_AGE,"
    "MAX_AGE=:MAX_AGE,PRESCRIPTION_PERIOD=:PRESCRIPTION_PERIOD,"
    "PRODUCT_GROUP_ID=:PRODUCT_GROUP_ID,MEDICAL_ARTICLE_TYPE_ID=:MEDICAL_ARTICLE_TYPE_ID,"
    "IS_FULLY_PAID=:IS_FULLY_PAID,MAX_PATIENT_PRICE=:MAX_PATIENT_PRICE,"
    "IS_CONTRACT_DISCOUNTED=:IS_CONTRACT_DISCOUNTED WHERE ID=:ID"};

// The stored form: block 0 up to NZOK_CODE, block 1 the health-insurance values (present
// only with a code), block 2 the state after them. Substitutes, measures and the salable
// tag follow, written by hand.
constexpr uint8_t kNzokBlock = 1;
constexpr uint8_t kStateBlock = 2;

constexpr const char* kSender = "TArticle";

}  // namespace

const TFieldTable<TArticle>& TArticle::Fields() {
  using F = TFieldRow<TArticle>;
  using A = TArticle;
  constexpr TParamForm kNullWhenEmpty = TParamForm::kNullWhenEmpty;
  constexpr TParamForm kAsCurrency = TParamForm::kCurrency;
  static const TFieldTable<TArticle> kFields(
      {
          // Block 0.
          F::Member(&A::AtomicMeasureID_, -1),
          F::Member(&A::AtomicMeasureFactor_),
          F::Member(&A::AtomicMeasureName_),
          F::Member(&A::PackMeasureID_, -1),
          F::Key("ID"),
          F::Column("GROUP_ID", &A::GROUP_ID_),
          F::Column("PRODUCER_ID", &A::PRODUCER_ID_),
          F::Column("SALE_DEFAULT_MEASURE_ID", &A::SALE_DEFAULT_MEASURE_ID_, -1),
          F::Column("SHELF_ID", &A::SHELF_ID_, 1),
          F::Column("NAME", &A::ANAME_),
          F::Column("CYR_NAME", &A::CYR_NAME_),
          F::Column("GENERICA", &A::GENERICA_).Param(kNullWhenEmpty),
          F::Column("ATC_CODE", &A::ATC_CODE_).Param(kNullWhenEmpty),
          F::Column("ACTIVE_QUANTITY", &A::ACTIVE_QUANTITY_).Param(kNullWhenEmpty),
          F::Column("DESCRIPTION", &A::DESCRIPTION_).Param(kNullWhenEmpty),
          F::Column("VAT", &A::VAT_, 20.0),
          F::Column("MAX_OVERRATE", &A::MAX_OVERRATE_).Param(kAsCurrency),
          F::Column("BASE_PRICE", &A::BASE_PRICE_).Param(kAsCurrency),
          F::Column("MIN_RESERVE", &A::MIN_RESERVE_, 1),
          F::Column("MAX_RESERVE", &A::MAX_RESERVE_, 1),
          F::Column("MIN_RESERVE_MEASURE_ID", &A::MIN_RESERVE_MEASURE_ID_, -1),
          F::Column("IS_DRUG", &A::IS_DRUG_),
          F::Column("DRUG_TYPE_ID", &A::DRUG_TYPE_ID_).ParamOf(&A::DrugTypeParam),
          F::Column("IS_MINISTRY_PRICE", &A::IS_MINISTRY_PRICE_),
          F::Column("IS_INVENTORISED", &A::IS_INVENTORISED_),
          F::Column("BARCODE1", &A::BARCODE1_).Param(kNullWhenEmpty),
          F::Column("BARCODE2", &A::BARCODE2_).Param(kNullWhenEmpty),
          F::Column("PRINT_BARCODE", &A::PRINT_BARCODE_),
          F::Column("AUTO_DELIVERY_MEASURE_ID", &A::AUTO_DELIVERY_MEASURE_ID_, -1),
          F::Column("DEFAULT_DISCOUNT", &A::DEFAULT_DISCOUNT_),
          F::Member(&A::LAST_DELIVERY_ITEM_SALE_PRICE_),
          F::Member(&A::DIRECT_SALE_MARGE_),
          F::Column("WITH_PRESCRIPTION_ONLY", &A::WITH_PRESCRIPTION_ONLY_),
          F::Column("DEFAULT_DIRECT_SALE_PRICE", &A::DEFAULT_DIRECT_SALE_PRICE_),
          F::Column("DEFAULT_NZOK_SALE_PRICE", &A::DEFAULT_NZOK_SALE_PRICE_),
          F::Column("IS_MEDICINE", &A::IS_MEDICINE_),
          F::Column("DIRECT_SALE_MAX_PRICE", &A::DIRECT_SALE_MAX_PRICE_).Param(kAsCurrency),
          // Carried by the salable tag at the end of the stored form.
          F::Column("IS_SALABLE", &A::IS_SALABLE_, true).Stream(TStreamKind::kNone),
          F::Column("NZOK_CODE", &A::NZOK_CODE_),
          // Block 1: the health-insurance values.
          F::Column("PRESCRIPTION_TYPE_ID", &A::PRESCRIPTION_TYPE_ID_, 1).Block(kNzokBlock),
          F::Column("NZOK_GROUP", &A::NZOK_GROUP_).Block(kNzokBlock),
          F::Column("QUANTITY_PER_PACK", &A::QUANTITY_PER_PACK_, 1).Block(kNzokBlock),
          F::Column("MAX_PRICE", &A::MAX_PRICE_).Param(kAsCurrency).Block(kNzokBlock),
          F::Column("REINBURSEMENT", &A::REINBURSEMENT_).Param(kAsCurrency).Block(kNzokBlock),
          F::Column("MAX_PRICE_OLD", &A::MAX_PRICE_OLD_).Param(kAsCurrency).Block(kNzokBlock),
          F::Column("REINBURSEMENT_OLD", &A::REINBURSEMENT_OLD_)
              .Param(kAsCurrency)
              .Block(kNzokBlock),
          F::Column("MIN_RESERVE_NZOK", &A::MIN_RESERVE_NZOK_, 1).Block(kNzokBlock),
          F::Column("MAX_RESERVE_NZOK", &A::MAX_RESERVE_NZOK_, 1).Block(kNzokBlock),
          F::Column("MIN_RESERVE_NZOK_MEASURE_ID", &A::MIN_RESERVE_NZOK_MEASURE_ID_, -1)
              .Block(kNzokBlock),
          F::Column("NZOK_SHELF_ID", &A::NZOK_SHELF_ID_, 1).Block(kNzokBlock),
          F::Column("IS_FREE", &A::IS_FREE_).Block(kNzokBlock),
          F::Column("HAS_STICKER", &A::HAS_STICKER_, true).Block(kNzokBlock),
          F::Column("IS_DIVISIBLE", &A::IS_DIVISIBLE_).Block(kNzokBlock),
          F::Column("DAY_DOSE_ALLOWED", &A::DAY_DOSE_ALLOWED_).Block(kNzokBlock),
          F::Column("IS_ACTIVE", &A::IS_ACTIVE_, true).Block(kNzokBlock),
          F::Column("IS_STANDALONE", &A::IS_STANDALONE_).Block(kNzokBlock),
          F::Column("IS_CONTROLLED_DOSE", &A::IS_CONTROLLED_DOSE_).Block(kNzokBlock),
          F::Column("MIN_AGE", &A::MIN_AGE_).ParamOf(&A::MinAgeParam).Block(kNzokBlock),
          F::Column("MAX_AGE", &A::MAX_AGE_).ParamOf(&A::MaxAgeParam).Block(kNzokBlock),
          F::Column("DEFAULT_DISCOUNT_NZOK", &A::DEFAULT_DISCOUNT_NZOK_).Block(kNzokBlock),
          F::Column("PRESCRIPTION_PERIOD", &A::PRESCRIPTION_PERIOD_).Block(kNzokBlock),
          F::Column("PRODUCT_GROUP_ID", &A::PRODUCT_GROUP_ID_, 1)
              .ParamOf(&A::ProductGroupParam)
              .Block(kNzokBlock),
          F::Column("MEDICAL_ARTICLE_TYPE_ID", &A::MEDICAL_ARTICLE_TYPE_ID_).Block(kNzokBlock),
          F::Column("IS_FULLY_PAID", &A::IS_FULLY_PAID_).Block(kNzokBlock),
          F::Column("MAX_PATIENT_PRICE", &A::MAX_PATIENT_PRICE_)
              .Param(kAsCurrency)
              .Block(kNzokBlock),
          F::Column("IS_CONTRACT_DISCOUNTED", &A::IS_CONTRACT_DISCOUNTED_).Block(kNzokBlock),
          // Block 2: the state.
          F::Member(&A::MeasureNamesOnlyChanged_).Block(kStateBlock),
          F::Member(&A::MeasuresModified_).Block(kStateBlock),
          F::Member(&A::UpdateMode_).KeepOnClear().Block(kStateBlock),
          F::Member(&A::modified_).Block(kStateBlock),
          F::Member(&A::DeliveryPriceLimit_, FormatPriceLimit(0)).Block(kStateBlock),
          F::Member(&A::SalePriceLimit_, FormatPriceLimit(0)).Block(kStateBlock),
          F::Member(&A::HasDeliveries_).KeepOnClear().Block(kStateBlock),
          F::Member(&A::ExtraText1_).KeepOnClear().Block(kStateBlock),
          F::Member(&A::ExtraText2_).KeepOnClear().Block(kStateBlock),
          F::Member(&A::HasNzokData_).Stream(TStreamKind::kInteger).Block(kStateBlock),
          F::Member(&A::NzokRowExists_)
              .Stream(TStreamKind::kInteger)
              .KeepOnClear()
              .Block(kStateBlock),
          // Stored through SP_UPD_ARTICLE_ADDITIONAL_INFO.
          F::Member(&A::ADDITIONAL_INFO_).Block(kStateBlock),
          F::Member(&A::SHOW_ADDITIONAL_INFO_IN_DIRECT_SALE_).Block(kStateBlock),
          F::Member(&A::SHOW_ADDITIONAL_INFO_IN_SALE_NZOK_).Block(kStateBlock),
      },
      {kArticleInsert, kArticleUpdate, kArticleNzokInsert, kArticleNzokUpdate});
  return kFields;
}

TValue TArticle::DrugTypeParam(const TArticle& a) {
  if (a.IS_DRUG_ && (a.DRUG_TYPE_ID_ == 1 || a.DRUG_TYPE_ID_ == 2)) return TValue(a.DRUG_TYPE_ID_);
  return TValue();
}

TValue TArticle::MinAgeParam(const TArticle& a) {
  return TValue(RoundDecimalHalfAway(a.MIN_AGE_, 2));
}

TValue TArticle::MaxAgeParam(const TArticle& a) {
  return TValue(RoundDecimalHalfAway(a.MAX_AGE_, 2));
}

TValue TArticle::ProductGroupParam(const TArticle& a) {
  return TValue(a.PRODUCT_GROUP_ID_ == 0 ? 1 : a.PRODUCT_GROUP_ID_);
}

double PriceLimit(TPriceLimitKind kind, double price) {
  if (price <= 0) return 0;
  const bool sale = kind == TPriceLimitKind::kSale;
  double factor = 0;
  if (price <= 1) {
    factor = sale ? 1.33 : 1.12;
  } else if (price <= 7) {
    factor = sale ? 1.28 : 1.10;
  } else if (price <= 30) {
    factor = sale ? 1.25 : 1.09;
  } else {
    factor = sale ? 1.20 : 1.07;
  }
  return price * factor;
}

namespace {

// `value` as written with 15 significant digits and read back: drops the binary error, so
// that 5.4999999999999991 is the 5.5 it stands for. Independent of the locale.
double FifteenDigits(double value) {
  char text[64];
  const auto written =
      std::to_chars(text, text + sizeof text, value, std::chars_format::general, 15);
  double clean = value;
  std::from_chars(text, written.ptr, clean);
  return clean;
}

}  // namespace

std::string FormatPriceLimit(double amount) {
  char text[64];
  const auto written =
      std::to_chars(text, text + sizeof text, RoundDecimalHalfAway(FifteenDigits(amount), 2),
                    std::chars_format::fixed, 2);
  return std::string(text, written.ptr);
}

double RoundDecimalHalfAway(double value, int decimals) {
  if (!std::isfinite(value)) return value;
  const double scale = std::pow(10.0, decimals);
  // A value that reads as a half (234.49999999999997 for 2.345 scaled) rounds as one.
  return std::round(FifteenDigits(value * scale)) / scale;
}

TArticle::TArticle(TDM* dm) : TCatalogueObject<TArticle>(dm) {
  TArticle::Clear();
}

TArticle::~TArticle() = default;

void TArticle::Clear() {
  TCatalogueObject<TArticle>::Clear();
  SetBASE_PRICE(0);
  modified_ = false;
  measure_list_.Close();
  substitudes_.reset();
}

void TArticle::Assign(const TNomenklatureObject& source) {
  AssignFields(source);
  measure_list_.Assign(dynamic_cast<const TArticle&>(source).measure_list_);
}

void TArticle::SetMAX_OVERRATE(double value) {
  MAX_OVERRATE_ = std::min(100.0, value);
  modified_ = true;
}

void TArticle::SetDEFAULT_DISCOUNT(double value) {
  DEFAULT_DISCOUNT_ = std::min(100.0, value);
  modified_ = true;
}

void TArticle::SetBASE_PRICE(double value) {
  BASE_PRICE_ = value;
  DeliveryPriceLimit_ = FormatPriceLimit(PriceLimit(TPriceLimitKind::kDelivery, value));
  SalePriceLimit_ = FormatPriceLimit(PriceLimit(TPriceLimitKind::kSale, value));
  modified_ = true;
}

void TArticle::SetMeasuresModified(bool value) {
  MeasuresModified_ = value;
  if (value) modified_ = true;
}

TArticleSubstitudes& TArticle::Substitudes() {
  if (!substitudes_) substitudes_ = std::make_unique<TArticleSubstitudes>();
  return *substitudes_;
}

TQuery& TArticle::MeasureQuery() {
  if (!measure_query_) {
    measure_query_ =
        DM().CreateQuery("SELECT * FROM MEASURE WHERE ARTICLE_ID=:ARTICLE_ID ORDER BY FACTOR");
  }
  return *measure_query_;
}

// Stored form -----------------------------------------------------------------------------

void TArticle::WriteTo(TQvWriter& writer) const {
  const TFieldTable<TArticle>& fields = Fields();
  TCatalogueObject<TArticle>::WriteTo(writer);
  if (!NZOK_CODE_.empty()) fields.Write(*this, writer, kNzokBlock);
  fields.Write(*this, writer, kStateBlock);
  if (substitudes_) {
    substitudes_->WriteTo(writer);
  } else {
    TArticleSubstitudes::WriteEmpty(writer);
  }
  WriteMeasureBlock(measure_list_, writer);
  writer.WriteString(IS_SALABLE_ ? "SAL_1" : "SAL_0");
}

void TArticle::ReadFrom(TQvReader& reader) {
  TCatalogueObject<TArticle>::ReadFrom(reader);  // clears the object, reads block 0
  const TFieldTable<TArticle>& fields = Fields();
  if (!NZOK_CODE_.empty()) fields.Read(*this, reader, kNzokBlock);
  fields.Read(*this, reader, kStateBlock);
  Substitudes().ReadFrom(reader);
  ReadMeasureBlock(measure_list_, reader);
  // Older forms end here: a missing or unreadable tag leaves the article salable.
  const size_t tag_start = reader.Stream().Position();
  try {
    const std::string tag = reader.ReadString();
    if (tag.find("SAL_") != std::string::npos && tag.size() >= 5) {
      if (tag[4] == '1') IS_SALABLE_ = true;
      if (tag[4] == '0') IS_SALABLE_ = false;
    }
  } catch (const Exception&) {
    reader.Stream().SetPosition(tag_start);
  }
}

// Save --------------------------------------------------------------------------------------

bool TArticle::Save() {
  TDM* dm = DataModule();
  // Released when the save ends on any path; a release that fails is sent again then.
  TResourceLock lock;
  try {
    TDM& d = DM();
    UpdateMode_ = CheckReason() == ncrUpdate;
    EnsureUniqueBarcodes();
    const bool exists = RecordExists(d, "ARTICLE", ID());
    if (!ProducerExists(d, PRODUCER_ID_)) SetPRODUCER_ID(0);
    if (!ShelfExists(d, SHELF_ID_)) SetSHELF_ID(1);
    if (!ShelfExists(d, NZOK_SHELF_ID_)) SetNZOK_SHELF_ID(1);
    if (UpdateMode_ != exists) return true;
    if (IS_DRUG_ && DRUG_TYPE_ID_ != 1 && DRUG_TYPE_ID_ != 2) SetIS_DRUG(false);
    lock = d.AcquireResourceLock(kArticleSaveLock);
    if (!lock.Held()) {
      SetLastError(std::string(kArticleLockBusyMessage));
      WriteLog(kSender, kArticleLockBusyMessage);
      return false;
    }
  } catch (const std::exception& e) {
    // Nothing of the article is written yet (at most a barcode taken from another article),
    // and nothing is rolled back here; the reason stays for the caller's log.
    try {
      SetLastError("Записът на стока " + std::to_string(ID()) +
                   " е прекъснат преди заключването: " + e.what());
    } catch (...) {  // no memory for the text: the failure itself still reports false
    }
    return false;
  }

  TDM& d = *dm;
  try {
    SaveLocked(d);
  } catch (const std::exception& e) {
    return FailedWrite(&d, e);
  }
  try {
    lock.Release();
  } catch (const std::exception& e) {
    // The release commits the save: without it nothing of the save may stay behind.
    return FailedWrite(&d, e);
  }
  modified_ = false;
  return true;
}

void TArticle::SaveLocked(TDM& d) {
  const TFieldTable<TArticle>& fields = Fields();
  const std::string id = std::to_string(ID());
  if (UpdateMode_) {
    WriteNzokHistory(d, this, ActionRequestID_, ID());
    fields.Exec(d, *this, kArticleUpdate);
    {
      std::unique_ptr<TQuery> q = d.OpenQuery(
          "SELECT SALE_DEFAULT_MEASURE_ID, AUTO_DELIVERY_MEASURE_ID, MIN_RESERVE_MEASURE_ID "
          "FROM ARTICLE WHERE ID = " +
          id);
      SetSALE_DEFAULT_MEASURE_ID(q->FieldByName("SALE_DEFAULT_MEASURE_ID").AsInteger());
      SetAUTO_DELIVERY_MEASURE_ID(q->FieldByName("AUTO_DELIVERY_MEASURE_ID").AsInteger());
      SetMIN_RESERVE_MEASURE_ID(q->FieldByName("MIN_RESERVE_MEASURE_ID").AsInteger());
    }
    NzokRowExists_ = d.QueryHasRows("SELECT ID FROM ARTICLE_NZOK WHERE ID=" + id);
    if (HasNzokData_ && !NzokRowExists_) {
      fields.Exec(d, *this, kArticleNzokInsert);
    } else if (NzokRowExists_ && !HasNzokData_) {
      d.ExecSQL("DELETE FROM ARTICLE_NZOK WHERE ID=" + id);
    } else if (NzokRowExists_ && HasNzokData_) {
      fields.Exec(d, *this, kArticleNzokUpdate);
      const std::vector<TValue> row =
          d.QueryValues("SELECT MIN_RESERVE_NZOK_MEASURE_ID FROM ARTICLE_NZOK WHERE ID=" + id);
      SetMIN_RESERVE_NZOK_MEASURE_ID(row.at(0).AsInteger());
    }
  } else {
    if (ID() == -1) SetID(d.NextGeneratorValue("ARTICLE_ID"));
    WriteNzokHistory(d, this, ActionRequestID_, ID());
    fields.Exec(d, *this, kArticleInsert);
    if (HasNzokData_) fields.Exec(d, *this, kArticleNzokInsert);
    SaveAdditionalInfo();
  }
  SaveMeasures();
  if (substitudes_) substitudes_->Save(d, ID());
  RepairDefaultMeasures();
}

// Delete ----------------------------------------------------------------------------------

bool TArticle::CanDelete(int32_t id) {
  const std::string key = std::to_string(id);
  return NothingRefersTo(
      DM(), "SELECT CASE WHEN EXISTS (SELECT FIRST 1 ID FROM PARCEL WHERE ARTICLE_ID = " + key +
                ") OR EXISTS (SELECT FIRST 1 ID FROM DELIVERY_ORDER_ITEM WHERE ARTICLE_ID = " +
                key + ") THEN 'F' ELSE 'T' END AS RES FROM DUMMY");
}

bool TArticle::Delete(TDM& dm, int32_t id) {
  try {
    const int32_t history_id = WriteNzokHistory(dm, nullptr, ActionRequestID_, id);
    const std::vector<TValue> result =
        dm.ExecProcedure("SP_DELETE_ARTICLE", {"AARTICLE_ID", "ARES"}, {id, TValue()});
    if (CharToBool(result.at(1).AsString())) {
      dm.CommitRetaining();
      return true;
    }
    dm.RollbackRetaining();
    dm.ExecSQL("DELETE FROM ARTICLE_NZOK_HISTORY WHERE ID = " + std::to_string(history_id));
    dm.CommitRetaining();
    SetLastError("Стока " + std::to_string(id) +
                 " не е изтрита: базата данни отказа изтриването (SP_DELETE_ARTICLE).");
    return false;
  } catch (const std::exception& e) {
    dm.RollbackRetainingQuietly();
    try {
      SetLastError("Стока " + std::to_string(id) + " не е изтрита: " + e.what());
    } catch (...) {  // no memory for the text: the failure itself still reports false
    }
    return false;
  }
}

}  // namespace kevrin
