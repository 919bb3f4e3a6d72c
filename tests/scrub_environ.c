// Preloaded by the helper tests as a caller hiding its loader variables would: blanks the
// environment strings that /proc/<pid>/environ shows before the program runs.
#include <string.h>

extern char** environ;

__attribute__((constructor)) static void scrub_environ(void) {
  for (char** entry = environ; *entry != NULL; ++entry) memset(*entry, 0, strlen(*entry));
}
