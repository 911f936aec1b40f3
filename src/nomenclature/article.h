#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "nomenclature/article_substitudes.h"
#include "nomenclature/catalogue_object.h"
#include "nomenclature/field_table.h"
#include "nomenclature/measure_list.h"
#include "nomenclature/nomenklature_object.h"
#include "protocol/variant.h"

namespace kevrin {

// The resource lock that serialises article saves between connections.
inline constexpr int32_t kArticleSaveLock = 4;

// LastError of a save that could not take the article lock.
inline constexpr std::string_view kArticleLockBusyMessage =
    "Записът на стоката е отказан: ресурс 4 (запис на стоки) е зает от друга връзка.";

// The catalogue record of one article: the ARTICLE row, the health-insurance row
// (ARTICLE_NZOK) with its change history, the measures (MEASURE), the substitute links and
// the additional information. Its data always arrives in the stored form; the database is
// only written.
//
// Every published property has a setter that stores the value and sets Modified;
// MAX_OVERRATE and DEFAULT_DISCOUNT are capped at 100 and BASE_PRICE recomputes the two
// price limits. ReadFrom stores the stream's values directly.
class TArticle : public TCatalogueObject<TArticle> {
 public:
  // `dm` may be null; the measure query is prepared on first use.
  explicit TArticle(TDM* dm);
  ~TArticle() override;
  const char* ClassName() const override { return "TArticle"; }

  // Every column and stored value of the article, named once, in stored-form order (block 0
  // up to NZOK_CODE, block 1 the health-insurance values, block 2 the state after them); the
  // table binds the ARTICLE and ARTICLE_NZOK statements by name.
  static const TFieldTable<TArticle>& Fields();

  // The source must be a TArticle, else kevrin::Exception
  // "Invalid assign operation on TArticle". Copies every property, the measure rows and the
  // non-published state, but not the substitutes, ActionRequestID or CentralNote.
  void Assign(const TNomenklatureObject& source) override;
  // Every property to its default; the measure list closed, the substitutes released.
  void Clear() override;
  // Applies the article to the database: barcodes taken from other articles, the producer
  // and shelf checks, the skip rule, then under resource lock 4 the history row, the ARTICLE
  // and ARTICLE_NZOK rows, additional information (insert only), measures, substitutes and
  // the default-measure repair. Never raises. A failure under the lock rolls back and
  // returns false with the message in LastError; a lock that cannot be taken writes
  // nothing more and returns false with kArticleLockBusyMessage; a failure before the lock
  // returns false without rolling back, its reason in LastError.
  bool Save() override;
  // True when no PARCEL and no DELIVERY_ORDER_ITEM row names the article. Raises database
  // errors.
  bool CanDelete(int32_t id) override;
  // The deletion's history row, then SP_DELETE_ARTICLE(AARTICLE_ID): "T" commits; a refusal
  // rolls back and removes the history row again; an error rolls back. Returns success; a
  // refusal or an error leaves its reason in LastError.
  bool Delete(TDM& dm, int32_t id) override;
  void ReadFrom(TQvReader& reader) override;
  void WriteTo(TQvWriter& writer) const override;

  // The substitute links, created on first use.
  TArticleSubstitudes& Substitudes();
  bool HasSubstitudes() const { return substitudes_ != nullptr; }

  // Measures -----------------------------------------------------------------------------
  TMeasureList& MeasureList() { return measure_list_; }
  const TMeasureList& MeasureList() const { return measure_list_; }
  // Whether the changed measure list may be applied to the stored article; false comes with
  // the message of the first rule that failed. Marks the list's atomic row as it checks.
  // Database errors raise. Of the dry run's failures those that judge the list (a measure
  // the database will not let go, a recalculation it refuses) answer false with their
  // message; one that says nothing about the list (IsTransientDatabaseError: a row held by
  // another transaction, a lost connection) raises, the dry run rolled back.
  bool CheckNewMeasuresConsistency(std::string& message);
  // Whether the stored delivery and sale quantities can follow a new atomic factor (true
  // without a changed list); sets HasDeliveries.
  bool CanRecalculateDeliveries(bool from_save);
  // SaveMeasures as an update, rolled back afterwards; true for an insert. A failure of the
  // save answers false with its message in `failure`, except a transient database error,
  // which raises (after the rollback).
  bool TrySaveMeasures(std::string& failure);
  void SaveMeasures();
  void RecalculateDeliveries();
  void RepairDefaultMeasures();

  // Barcodes, additional information, central lock ---------------------------------------
  void EnsureUniqueBarcodes();
  void SaveAdditionalInfo();
  // Records the central lock state of `article_id` through SP_UPD_ARTICLE_LOCK_INFO; neither
  // commits nor rolls back; raises database errors.
  static void UpdateLockInfo(TDM& dm, int32_t article_id, const std::string& lock_reason,
                             bool is_locked);

  // Health-insurance history --------------------------------------------------------------
  // Writes the history row of a save of `article` (or, without one, of the deletion of
  // `article_id`) when health-insurance-relevant values change; returns the row's ID or -1.
  // Never raises.
  static int32_t WriteNzokHistory(TDM& dm, TArticle* article, int32_t action_request_id,
                                  int32_t article_id);
  // True for the central notes of the health-insurance list actualization.
  static bool IsNzokActualizationNote(std::string_view text);

  // Published properties -----------------------------------------------------------------
#define KEVRIN_DIRECT(Type, Name) \
  const Type& Name() const {      \
    return Name##_;               \
  }                               \
  void Set##Name(Type value) {    \
    Name##_ = std::move(value);   \
  }
#define KEVRIN_SETTER(Type, Name) \
  const Type& Name() const {      \
    return Name##_;               \
  }                               \
  void Set##Name(Type value) {    \
    Name##_ = std::move(value);   \
    modified_ = true;             \
  }
#define KEVRIN_READ_ONLY(Type, Name) \
  const Type& Name() const {         \
    return Name##_;                  \
  }
  KEVRIN_DIRECT(int32_t, AtomicMeasureID)
  KEVRIN_DIRECT(int32_t, AtomicMeasureFactor)
  KEVRIN_DIRECT(std::string, AtomicMeasureName)
  KEVRIN_DIRECT(int32_t, PackMeasureID)
  KEVRIN_SETTER(bool, IS_SALABLE)
  KEVRIN_SETTER(int32_t, GROUP_ID)
  KEVRIN_SETTER(int32_t, PRODUCER_ID)
  KEVRIN_SETTER(int32_t, SALE_DEFAULT_MEASURE_ID)
  KEVRIN_SETTER(int32_t, SHELF_ID)
  KEVRIN_SETTER(std::string, ANAME)
  KEVRIN_SETTER(std::string, CYR_NAME)
  KEVRIN_SETTER(std::string, GENERICA)
  KEVRIN_SETTER(std::string, ATC_CODE)
  KEVRIN_SETTER(std::string, ACTIVE_QUANTITY)
  KEVRIN_SETTER(std::string, DESCRIPTION)
  KEVRIN_SETTER(double, VAT)
  KEVRIN_READ_ONLY(double, MAX_OVERRATE)
  void SetMAX_OVERRATE(double value);  // stores min(100, value)
  KEVRIN_READ_ONLY(double, BASE_PRICE)
  void SetBASE_PRICE(double value);  // also the price limits
  KEVRIN_SETTER(int32_t, MIN_RESERVE)
  KEVRIN_SETTER(int32_t, MAX_RESERVE)
  KEVRIN_SETTER(int32_t, MIN_RESERVE_MEASURE_ID)
  KEVRIN_SETTER(bool, IS_DRUG)
  KEVRIN_SETTER(int32_t, DRUG_TYPE_ID)
  KEVRIN_SETTER(bool, IS_MINISTRY_PRICE)
  KEVRIN_SETTER(bool, IS_INVENTORISED)
  KEVRIN_SETTER(std::string, BARCODE1)
  KEVRIN_SETTER(std::string, BARCODE2)
  KEVRIN_SETTER(bool, PRINT_BARCODE)
  KEVRIN_READ_ONLY(TCurrency, LAST_DELIVERY_ITEM_SALE_PRICE)
  KEVRIN_SETTER(int32_t, AUTO_DELIVERY_MEASURE_ID)
  KEVRIN_READ_ONLY(double, DEFAULT_DISCOUNT)
  void SetDEFAULT_DISCOUNT(double value);  // stores min(100, value)
  KEVRIN_READ_ONLY(double, DIRECT_SALE_MARGE)
  KEVRIN_READ_ONLY(std::string, DeliveryPriceLimit)
  KEVRIN_READ_ONLY(std::string, SalePriceLimit)
  KEVRIN_SETTER(bool, WITH_PRESCRIPTION_ONLY)
  KEVRIN_SETTER(TCurrency, DEFAULT_DIRECT_SALE_PRICE)
  KEVRIN_SETTER(TCurrency, DEFAULT_NZOK_SALE_PRICE)
  KEVRIN_SETTER(bool, IS_MEDICINE)
  KEVRIN_SETTER(double, DIRECT_SALE_MAX_PRICE)
  KEVRIN_SETTER(int32_t, PRESCRIPTION_TYPE_ID)
  KEVRIN_SETTER(std::string, NZOK_CODE)
  KEVRIN_SETTER(int32_t, NZOK_GROUP)
  KEVRIN_SETTER(int32_t, QUANTITY_PER_PACK)
  KEVRIN_SETTER(double, MAX_PRICE)
  KEVRIN_SETTER(double, REINBURSEMENT)
  KEVRIN_SETTER(double, MAX_PRICE_OLD)
  KEVRIN_SETTER(double, REINBURSEMENT_OLD)
  KEVRIN_SETTER(int32_t, MIN_RESERVE_NZOK)
  KEVRIN_SETTER(int32_t, MAX_RESERVE_NZOK)
  KEVRIN_SETTER(int32_t, MIN_RESERVE_NZOK_MEASURE_ID)
  KEVRIN_SETTER(int32_t, NZOK_SHELF_ID)
  KEVRIN_SETTER(bool, IS_FREE)
  KEVRIN_SETTER(bool, HAS_STICKER)
  KEVRIN_SETTER(bool, IS_DIVISIBLE)
  KEVRIN_SETTER(TCurrency, DAY_DOSE_ALLOWED)
  KEVRIN_SETTER(bool, IS_ACTIVE)
  KEVRIN_SETTER(bool, IS_STANDALONE)
  KEVRIN_SETTER(bool, IS_CONTROLLED_DOSE)
  KEVRIN_SETTER(double, MIN_AGE)
  KEVRIN_SETTER(double, MAX_AGE)
  KEVRIN_SETTER(double, DEFAULT_DISCOUNT_NZOK)
  KEVRIN_SETTER(int32_t, PRESCRIPTION_PERIOD)
  KEVRIN_SETTER(int32_t, PRODUCT_GROUP_ID)
  KEVRIN_SETTER(int32_t, MEDICAL_ARTICLE_TYPE_ID)
  KEVRIN_SETTER(bool, IS_FULLY_PAID)
  KEVRIN_SETTER(double, MAX_PATIENT_PRICE)
  KEVRIN_SETTER(bool, IS_CONTRACT_DISCOUNTED)
  KEVRIN_SETTER(std::string, ADDITIONAL_INFO)
  KEVRIN_SETTER(bool, SHOW_ADDITIONAL_INFO_IN_DIRECT_SALE)
  KEVRIN_SETTER(bool, SHOW_ADDITIONAL_INFO_IN_SALE_NZOK)

  // State that is not published ------------------------------------------------------------
  KEVRIN_DIRECT(bool, UpdateMode)
  KEVRIN_DIRECT(bool, HasDeliveries)
  KEVRIN_DIRECT(bool, MeasureNamesOnlyChanged)
  KEVRIN_DIRECT(bool, HasNzokData)
  KEVRIN_DIRECT(bool, NzokRowExists)
  KEVRIN_DIRECT(std::string, ExtraText1)
  KEVRIN_DIRECT(std::string, ExtraText2)
  KEVRIN_DIRECT(int32_t, ActionRequestID)
  KEVRIN_DIRECT(std::string, CentralNote)
#undef KEVRIN_DIRECT
#undef KEVRIN_SETTER
#undef KEVRIN_READ_ONLY
  bool Modified() const {
    return modified_;
  }
  void SetModified(bool value) {
    modified_ = value;
  }
  bool MeasuresModified() const {
    return MeasuresModified_;
  }
  // True also sets Modified.
  void SetMeasuresModified(bool value);

 private:
  static TValue DrugTypeParam(const TArticle& a);
  static TValue MinAgeParam(const TArticle& a);
  static TValue MaxAgeParam(const TArticle& a);
  static TValue ProductGroupParam(const TArticle& a);

  // The part of Save done while the article save lock is held: the history row, the
  // article's row and its NZOK row, the measures, the substitutes and the default measures.
  void SaveLocked(TDM& dm);
  TQuery& MeasureQuery();
  void NormalizeAtomicMeasure();
  void SaveMeasuresUpdate(TDM& dm);
  void SaveMeasuresInsert(TDM& dm);
  // FACTOR of "SELECT FACTOR FROM MEASURE WHERE ARTICLE_ID=... AND IS_ATOMIC='T'", 0 when
  // there is no such row.
  int32_t StoredAtomicFactor(TDM& dm, const std::string& sql);

  int32_t AtomicMeasureID_ = -1;
  int32_t AtomicMeasureFactor_ = 0;
  std::string AtomicMeasureName_;
  int32_t PackMeasureID_ = -1;
  bool IS_SALABLE_ = true;
  int32_t GROUP_ID_ = 0;
  int32_t PRODUCER_ID_ = 0;
  int32_t SALE_DEFAULT_MEASURE_ID_ = -1;
  int32_t SHELF_ID_ = 1;
  std::string ANAME_;
  std::string CYR_NAME_;
  std::string GENERICA_;
  std::string ATC_CODE_;
  std::string ACTIVE_QUANTITY_;
  std::string DESCRIPTION_;
  double VAT_ = 20;
  double MAX_OVERRATE_ = 0;
  double BASE_PRICE_ = 0;
  int32_t MIN_RESERVE_ = 1;
  int32_t MAX_RESERVE_ = 1;
  int32_t MIN_RESERVE_MEASURE_ID_ = -1;
  bool IS_DRUG_ = false;
  int32_t DRUG_TYPE_ID_ = 0;
  bool IS_MINISTRY_PRICE_ = false;
  bool IS_INVENTORISED_ = false;
  std::string BARCODE1_;
  std::string BARCODE2_;
  bool PRINT_BARCODE_ = false;
  TCurrency LAST_DELIVERY_ITEM_SALE_PRICE_;
  int32_t AUTO_DELIVERY_MEASURE_ID_ = -1;
  double DEFAULT_DISCOUNT_ = 0;
  double DIRECT_SALE_MARGE_ = 0;
  std::string DeliveryPriceLimit_;
  std::string SalePriceLimit_;
  bool WITH_PRESCRIPTION_ONLY_ = false;
  TCurrency DEFAULT_DIRECT_SALE_PRICE_;
  TCurrency DEFAULT_NZOK_SALE_PRICE_;
  bool IS_MEDICINE_ = false;
  double DIRECT_SALE_MAX_PRICE_ = 0;
  int32_t PRESCRIPTION_TYPE_ID_ = 1;
  std::string NZOK_CODE_;
  int32_t NZOK_GROUP_ = 0;
  int32_t QUANTITY_PER_PACK_ = 1;
  double MAX_PRICE_ = 0;
  double REINBURSEMENT_ = 0;
  double MAX_PRICE_OLD_ = 0;
  double REINBURSEMENT_OLD_ = 0;
  int32_t MIN_RESERVE_NZOK_ = 1;
  int32_t MAX_RESERVE_NZOK_ = 1;
  int32_t MIN_RESERVE_NZOK_MEASURE_ID_ = -1;
  int32_t NZOK_SHELF_ID_ = 1;
  bool IS_FREE_ = false;
  bool HAS_STICKER_ = true;
  bool IS_DIVISIBLE_ = false;
  TCurrency DAY_DOSE_ALLOWED_;
  bool IS_ACTIVE_ = true;
  bool IS_STANDALONE_ = false;
  bool IS_CONTROLLED_DOSE_ = false;
  double MIN_AGE_ = 0;
  double MAX_AGE_ = 0;
  double DEFAULT_DISCOUNT_NZOK_ = 0;
  int32_t PRESCRIPTION_PERIOD_ = 0;
  int32_t PRODUCT_GROUP_ID_ = 1;
  int32_t MEDICAL_ARTICLE_TYPE_ID_ = 0;
  bool IS_FULLY_PAID_ = false;
  double MAX_PATIENT_PRICE_ = 0;
  bool IS_CONTRACT_DISCOUNTED_ = false;
  std::string ADDITIONAL_INFO_;
  bool SHOW_ADDITIONAL_INFO_IN_DIRECT_SALE_ = false;
  bool SHOW_ADDITIONAL_INFO_IN_SALE_NZOK_ = false;

  bool modified_ = false;
  bool MeasuresModified_ = false;
  bool UpdateMode_ = false;
  bool HasDeliveries_ = false;
  bool MeasureNamesOnlyChanged_ = false;
  bool HasNzokData_ = false;
  bool NzokRowExists_ = false;
  std::string ExtraText1_;
  std::string ExtraText2_;
  int32_t ActionRequestID_ = 0;
  std::string CentralNote_;

  // Writing the stored form moves the list's cursor: the cursor is not part of the value.
  mutable TMeasureList measure_list_;
  std::unique_ptr<TQuery> measure_query_;
  std::unique_ptr<TArticleSubstitudes> substitudes_;
};

// The regulated price limit of a base price: the price times the factor of its band
// (delivery 1.12 / 1.10 / 1.09 / 1.07, sale 1.33 / 1.28 / 1.25 / 1.20 for up to 1, 7, 30 and
// above), 0 for a price of 0 or less.
enum class TPriceLimitKind { kDelivery, kSale };
double PriceLimit(TPriceLimitKind kind, double price);
// A currency amount with two decimals ("5.50").
std::string FormatPriceLimit(double amount);
// `value` rounded to `decimals` decimals, halves away from zero, as the value reads in
// decimal (2.345 gives 2.35).
double RoundDecimalHalfAway(double value, int decimals);

}  // namespace kevrin
