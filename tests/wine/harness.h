// Shared main of the Wine test programs; they take --name=value options after GoogleTest's.
#ifndef TAVRIN_WINE_HARNESS_H
#define TAVRIN_WINE_HARNESS_H

#include <string>

namespace wine_test {

// Keeps every --name=value argument; false (with a message) for anything else.
bool ParseOptions(int argc, char** argv);

bool HasOption(const std::string& name);

// The value of a required option; a missing one fails the calling test, never skips it.
std::string RequiredOption(const std::string& name);

}  // namespace wine_test

#endif  // TAVRIN_WINE_HARNESS_H
