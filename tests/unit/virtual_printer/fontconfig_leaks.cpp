// Linked into every test that draws receipts: fontconfig keeps its caches until the process ends,
// and leak-checking builds should not report them.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n";
}
