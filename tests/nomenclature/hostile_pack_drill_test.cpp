// Drill: damaged work from the central server. A stored form cut off anywhere or declaring
// more than it holds, and data commands that are cut off, oversized or junk, each end in a
// clear error and change nothing in the database.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <memory>
#include <string>
#include <vector>

#include "base/errors.h"
#include "nomenclature/article_group.h"
#include "nomenclature/catalogue_db.h"
#include "nomenclature/measure_name.h"
#include "nomenclature/producer.h"
#include "nomenclature/sql_data_pack.h"
#include "nomenclature/supplier.h"
#include "protocol/packed_block.h"
#include "support/catalogue_samples.h"

namespace kevrin {
namespace {

using TBytes = std::vector<uint8_t>;

using testkit::SampleCatalogueObjects;

TEST(HostilePackDrill, AStoredFormCutOffAnywhereIsRefused) {
  for (const auto& sample : SampleCatalogueObjects()) {
    SCOPED_TRACE(sample->ClassName());
    TMemoryStream whole;
    SaveToStream(*sample, whole);
    const TBytes bytes = whole.Bytes();
    for (size_t length = 0; length < bytes.size(); ++length) {
      SCOPED_TRACE("cut at " + std::to_string(length));
      TMemoryStream cut(TBytes(bytes.begin(), bytes.begin() + static_cast<long>(length)));
      auto fresh = SampleCatalogueObjects();
      TNomenklatureObject* target = nullptr;
      for (auto& f : fresh) {
        if (std::string(f->ClassName()) == sample->ClassName()) target = f.get();
      }
      ASSERT_NE(target, nullptr);
      EXPECT_THROW(LoadFromStream(*target, cut), Exception);
    }
  }
}

TEST(HostilePackDrill, AValueDeclaringMoreThanTheFormHoldsIsRefusedWithoutTheAllocation) {
  // A pack whose remark claims 2 GiB (a long string), then 1,000,000 lines of script.
  const std::vector<TBytes> value_streams = {
      {12, 0xFF, 0xFF, 0xFF, 0x7F, 'a'},
      {6, 0, 4, 0x40, 0x42, 0x0F, 0x00, 6, 1, 'x'},
      {6, 0, 4, 0xFF, 0xFF, 0xFF, 0x7F},
  };
  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  for (const TBytes& values : value_streams) {
    TMemoryStream source(values);
    TMemoryStream stored;
    CompressStream(source, stored);
    stored.SetPosition(0);
    TSQLDataPack pack(nullptr);
    EXPECT_THROW(LoadFromStream(pack, stored), Exception);
  }
  rusage after{};
  ::getrusage(RUSAGE_SELF, &after);
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64 * 1024) << "peak kB grew by";
}

TEST(HostilePackDrill, DataCommandsCutOffOversizedOrJunkAreRefusedAndChangeNothing) {
  testkit::TCatalogueDatabase db;
  db.Exec({"INSERT INTO PAYMENT VALUES (907, 15, '2020-01-01', 1.5, 1)"});
  const std::string payments = db.Row("SELECT COUNT(*), SUM(AMOUNT) FROM PAYMENT");
  const std::string generator = db.Row("SELECT GEN_ID(PAYMENT_ID, 0) FROM DUMMY");

  const std::string good = "PAY:I:15:0:2:03.04.2021:12.50";
  std::vector<std::string> commands;
  // Cut off before its last field: too few fields.
  for (size_t length = 4; length <= good.rfind(':'); ++length)
    commands.push_back(good.substr(0, length));
  commands.push_back("PAY:I:15:0:2:03.04.2021:" + std::string(10u * 1024 * 1024, '9'));
  commands.push_back("PAY:U:" + std::string(1024 * 1024, ':'));
  std::string junk = "PAY:";
  for (int i = 1; i < 256; ++i) junk += static_cast<char>(i);
  commands.push_back(junk);
  commands.push_back(std::string("PAY:I:15:0:2:03.04.2021:1\0 2", 28));

  for (const std::string& command : commands) {
    SCOPED_TRACE(command.substr(0, 60));
    TSQLDataPack pack(&db.DM());
    pack.SQLFB().Add("<lvx_command>" + command + "</lvx_command>");
    EXPECT_FALSE(pack.Save());
    EXPECT_EQ(pack.LastError().rfind("Невалиден формат на команда ", 0), 0u)
        << pack.LastError().substr(0, 200);
    EXPECT_EQ(pack.ResponseData(), "");
  }
  // The tag itself cut off: the text is no data command and goes to the database as a
  // script, which refuses it.
  for (const std::string& text :
       {std::string("<lvx_command>") + good, std::string("<lvx_comm"), good + "</lvx_command>"}) {
    SCOPED_TRACE(text);
    TSQLDataPack pack(&db.DM());
    pack.SQLFB().Add(text);
    EXPECT_FALSE(pack.Save());
    EXPECT_FALSE(pack.LastError().empty());
  }
  EXPECT_EQ(db.Row("SELECT COUNT(*), SUM(AMOUNT) FROM PAYMENT"), payments);
  EXPECT_EQ(db.Row("SELECT GEN_ID(PAYMENT_ID, 0) FROM DUMMY"), generator);
}

}  // namespace
}  // namespace kevrin
