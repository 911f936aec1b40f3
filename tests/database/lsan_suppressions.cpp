// The Firebird client and engine keep process-wide caches (character set converters,
// big-number contexts, ICU objects) until exit; the leak checker of sanitized builds is
// told to leave allocations made inside them alone. Our own code is still checked.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfbclient.so\n"
         "leak:libEngine12.so\n"
         "leak:libtommath.so\n"
         "leak:libicuuc.so\n"
         "leak:libicui18n.so\n";
}
