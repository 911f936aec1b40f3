#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "database/data_module.h"
#include "protocol/value_stream.h"

namespace kevrin {

// One substitute link of an article (a row of SUBSTITUDE_ARTICLE).
struct TArticleSubstitude {
  int32_t ID = 0;
  int32_t SubstituteArticleID = 0;  // column SUBSTITUDE_ARTICLE_ID
  std::string CyrName;              // carried in the stored form only
  bool IsNew = false;               // not yet in the database
  friend bool operator==(const TArticleSubstitude&, const TArticleSubstitude&) = default;
};

// The ordered substitute links of one article.
class TArticleSubstitudes {
 public:
  int Count() const { return static_cast<int>(items_.size()); }
  const TArticleSubstitude& Item(int i) const { return items_.at(static_cast<size_t>(i)); }
  void Add(TArticleSubstitude link) { items_.push_back(std::move(link)); }
  void RemoveAll() { items_.clear(); }

  // Inserts every new link as a SUBSTITUDE_ARTICLE row of `article_id` with a key from
  // SUBSTITUDE_ARTICLE_ID, then marks it not new. Links already stored cause no statement;
  // stored links missing here are left. Raises database errors.
  void Save(TDM& dm, int32_t article_id);

  // The substitutes block: the count (Integer), then per link ID, SubstituteArticleID
  // (Integer), CyrName (String), IsNew (Boolean). Reading removes the links first; a
  // negative count reads as none.
  void WriteTo(TQvWriter& writer) const;
  void ReadFrom(TQvReader& reader);
  // The block of an article without substitutes.
  static void WriteEmpty(TQvWriter& writer) { writer.WriteInteger(0); }

 private:
  std::vector<TArticleSubstitude> items_;
};

}  // namespace kevrin
