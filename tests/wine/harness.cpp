/*
 * Runs a GoogleTest program that also takes its own --name=value options. GoogleTest reads its
 * flags first, the rest go into one shared map, and the tests look their values up there while
 * they run. The file option is turned into a test filter before the run. Bad arguments end with
 * code 2, and a run that selects no test ends with 1.
 */
#include "harness.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>

namespace wine_test {
namespace {

std::map<std::string, std::string>& Options() {
  // Made at first use, so it is ready whatever the order of static set-up.
  static std::map<std::string, std::string> options;
  return options;
}

}  // namespace

bool ParseOptions(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    size_t eq = arg.find('=');
    // The last condition refuses an empty name, as in --=x.
    if (arg.compare(0, 2, "--") != 0 || eq == std::string::npos || eq == 2) {
      std::fprintf(stderr, "unknown argument: %s (expected --name=value)\n", argv[i]);
      return false;
    }
    // For --late-port=COM3 the sign is at 11, so the name is the 9 characters from 2. A repeated
    // name keeps its last value.
    Options()[arg.substr(2, eq - 2)] = arg.substr(eq + 1);
  }
  return true;
}

bool HasOption(const std::string& name) {
  return Options().count(name) != 0;
}

std::string RequiredOption(const std::string& name) {
  auto it = Options().find(name);
  if (it == Options().end()) {
    // This does not stop the test; the caller goes on with an empty string.
    ADD_FAILURE() << "option --" << name << "= is required";
    return std::string();
  }
  return it->second;
}

}  // namespace wine_test

namespace {

// --file=NAME: only the tests written in the source file NAME (a program of many files).
std::string TestsOfFile(const std::string& name) {
  std::string filter;
  const ::testing::UnitTest& unit = *::testing::UnitTest::GetInstance();
  for (int i = 0; i < unit.total_test_suite_count(); ++i) {
    const ::testing::TestSuite& suite = *unit.GetTestSuite(i);
    for (int j = 0; j < suite.total_test_count(); ++j) {
      const ::testing::TestInfo& test = *suite.GetTestInfo(j);
      std::string file = test.file();
      size_t slash = file.find_last_of("/\\");
      // Compares the bare file name, since the recorded path may have either kind of slash or
      // none.
      if (file.substr(slash == std::string::npos ? 0 : slash + 1) != name) continue;
      filter += (filter.empty() ? "" : ":") + std::string(suite.name()) + "." + test.name();
    }
  }
  return filter;
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (!wine_test::ParseOptions(argc, argv)) return 2;
  if (wine_test::HasOption("file")) {
    std::string filter = TestsOfFile(wine_test::RequiredOption("file"));
    if (filter.empty()) {
      std::fprintf(stderr, "no test is written in %s\n", wine_test::RequiredOption("file").c_str());
      return 1;
    }
    // Replaces a filter given on the command line.
    GTEST_FLAG_SET(filter, filter);
  }
  int result = RUN_ALL_TESTS();
  // A filter that selects nothing would otherwise pass.
  if (::testing::UnitTest::GetInstance()->test_to_run_count() == 0) {
    std::fprintf(stderr, "no test selected\n");
    return 1;
  }
  return result;
}
