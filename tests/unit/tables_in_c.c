/* The tables header as a C program uses it: compiled as C99 with -pedantic-errors, so that
 * nothing of C++ creeps into it. */
#include "tables_in_c.h"

#include "TavrinCommandLibTables.h"

const char* MessageInC(int family, int32_t code) {
#define MESSAGE_OF(name, value, rowFamily, message) \
  if (TAVRIN_FAMILY_##rowFamily == family && (value) == code) return message;
  TAVRIN_RESULT_CODES(MESSAGE_OF)
#undef MESSAGE_OF
  return "";
}

#define READ_WRITE(name, word, Getter, Setter) {name, word, Getter, Setter},
#define READ_ONLY(name, word, Getter) {name, word, Getter, 0},
#define WRITE_ONLY(name, word, Setter) {name, word, 0, Setter},
static const struct SettingInC kSettingsInC[] = {TAVRIN_READ_WRITE_SETTINGS(
    READ_WRITE) TAVRIN_READ_ONLY_SETTINGS(READ_ONLY) TAVRIN_WRITE_ONLY_SETTINGS(WRITE_ONLY)};

const struct SettingInC* SettingsInC(int* count) {
  *count = (int)(sizeof kSettingsInC / sizeof kSettingsInC[0]);
  return kSettingsInC;
}
