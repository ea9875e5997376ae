/* What tables_in_c.c makes of the tables header in C. */
#ifndef TAVRIN_TESTS_TABLES_IN_C_H
#define TAVRIN_TESTS_TABLES_IN_C_H

#include "TavrinCommandLib.h"

#ifdef __cplusplus
extern "C" {
#endif

struct SettingInC {
  const char* name;
  const char* word;
  int32_t(TAVRIN_CALL* get)(int32_t, int32_t*);
  int32_t(TAVRIN_CALL* set)(int32_t, int32_t);
};

/* The message of the code in the family (TAVRIN_FAMILY_*), or "". */
const char* MessageInC(int family, int32_t code);
/* The settings as a C program's own table. */
const struct SettingInC* SettingsInC(int* count);

#ifdef __cplusplus
}
#endif

#endif /* TAVRIN_TESTS_TABLES_IN_C_H */
