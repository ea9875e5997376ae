#include "harness.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>

namespace wine_test {
namespace {

std::map<std::string, std::string>& Options() {
  static std::map<std::string, std::string> options;
  return options;
}

}  // namespace

bool ParseOptions(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    size_t eq = arg.find('=');
    if (arg.compare(0, 2, "--") != 0 || eq == std::string::npos || eq == 2) {
      std::fprintf(stderr, "unknown argument: %s (expected --name=value)\n", argv[i]);
      return false;
    }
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
    ADD_FAILURE() << "option --" << name << "= is required";
    return std::string();
  }
  return it->second;
}

}  // namespace wine_test

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (!wine_test::ParseOptions(argc, argv)) return 2;
  int result = RUN_ALL_TESTS();
  // A filter that selects nothing would otherwise pass.
  if (::testing::UnitTest::GetInstance()->test_to_run_count() == 0) {
    std::fprintf(stderr, "no test selected\n");
    return 1;
  }
  return result;
}
