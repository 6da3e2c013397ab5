/*
 * Preloaded into the AddressSanitizer build of the window program only. The sanitizer's own
 * regexec wrapper (GCC 12's runtime over glibc 2.36) never returns from the first match Mesa's
 * configuration reader makes while WebKit and GDK open their GL displays, so the window never
 * starts. This hands the three regex calls straight to the C library; nothing else changes.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <regex.h>
#include <stddef.h>

static void *c_library(void) {
  static void *handle;
  if (!handle) handle = dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
  return handle;
}

int regcomp(regex_t *re, const char *pattern, int flags) {
  int (*real)(regex_t *, const char *, int) = dlvsym(c_library(), "regcomp", "GLIBC_2.2.5");
  return real(re, pattern, flags);
}

int regexec(const regex_t *re, const char *text, size_t count, regmatch_t *matches, int flags) {
  int (*real)(const regex_t *, const char *, size_t, regmatch_t *, int) =
      dlvsym(c_library(), "regexec", "GLIBC_2.3.4");
  return real(re, text, count, matches, flags);
}

void regfree(regex_t *re) {
  void (*real)(regex_t *) = dlvsym(c_library(), "regfree", "GLIBC_2.2.5");
  real(re);
}
