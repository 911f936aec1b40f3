// Linked into every test program that uses the database: the database client ends after the
// last test, before the process exits, as it does in the service. Its threads then end before
// the exit handlers run (the leak checker of the sanitizer build runs among them).

#include <gtest/gtest.h>

#include "database/data_module.h"

namespace {

class TDatabaseClientShutdown : public ::testing::Environment {
 public:
  void TearDown() override { kevrin::ShutdownDatabaseClient(); }
};

[[maybe_unused]] ::testing::Environment* const kShutdown =
    ::testing::AddGlobalTestEnvironment(new TDatabaseClientShutdown);

}  // namespace
