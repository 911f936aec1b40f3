#pragma once

#include <string>

#include "nomenclature/catalogue_object.h"
#include "protocol/variant.h"

namespace kevrin {

// An article group (table ARTICLE_GROUP). Properties are stored directly; amounts are
// TCurrency (counts of 1/10000). Fields() has the columns, the stored form's order and the
// statements.
class TArticleGroup : public TCatalogueObject<TArticleGroup> {
 public:
  explicit TArticleGroup(TDM* dm);
  const char* ClassName() const override { return "TArticleGroup"; }

  // The source must be a TArticleGroup, else kevrin::Exception
  // "Invalid assign operation on TArticleGroup".
  void Assign(const TNomenklatureObject& source) override;
  // Skips (true, nothing written) an update of a group unknown locally and an insert of one
  // that exists. An update writes only NAME; an insert draws a key from ARTICLE_GROUP_ID
  // when ID is -1 and writes every column. An error of the existence query raises; every
  // later failure rolls back and returns false with the message in LastError.
  bool Save() override;
  bool CanDelete(int32_t id) override;
  // SP_DELETE_ARTICLE_GROUP(AID): true when it answers "T". An error's message goes to
  // LastError.
  bool Delete(TDM& dm, int32_t id) override;

  const std::string& NAME() const { return name_; }
  void SetNAME(std::string value) { name_ = std::move(value); }
  TCurrency MAX_OVERRATE() const { return max_overrate_; }
  void SetMAX_OVERRATE(TCurrency value) { max_overrate_ = value; }
  TCurrency DEFAULT_DISCOUNT() const { return default_discount_; }
  void SetDEFAULT_DISCOUNT(TCurrency value) { default_discount_ = value; }
  int32_t TICKET_GROUP() const { return ticket_group_; }
  void SetTICKET_GROUP(int32_t value) { ticket_group_ = value; }
  TCurrency DEFAULT_NZOK_DISCOUNT() const { return default_nzok_discount_; }
  void SetDEFAULT_NZOK_DISCOUNT(TCurrency value) { default_nzok_discount_ = value; }
  TCurrency CUSTOM_CARDS_DISCOUNT() const { return custom_cards_discount_; }
  void SetCUSTOM_CARDS_DISCOUNT(TCurrency value) { custom_cards_discount_ = value; }

  // The fields, in stored-form order; the table binds the two statements below by name.
  static const TFieldTable<TArticleGroup>& Fields();
  static const TSqlStatement kInsertStatement;
  static const TSqlStatement kUpdateStatement;

 private:
  std::string name_;
  TCurrency max_overrate_;
  TCurrency default_discount_;
  int32_t ticket_group_ = 0;
  TCurrency default_nzok_discount_;
  TCurrency custom_cards_discount_;
};

}  // namespace kevrin
