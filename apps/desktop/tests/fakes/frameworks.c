/* Stand-ins for the private macOS frameworks the agent looks up at run time (login, MediaRemote), so the
   macOS machine services can be driven on Linux. Each call appends one line to the file named by
   ORVANTA_FAKE_FRAMEWORK_CALLS; when ORVANTA_FAKE_FRAMEWORK_WATCH names a file, the line also says how many
   lines that file held at the moment of the call. ORVANTA_FAKE_MEDIA_FAILS makes the media command fail. */
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

static long lines_in(const char* path) {
  FILE* f = fopen(path, "r");
  if (!f) return -1;
  long n = 0;
  for (int c; (c = fgetc(f)) != EOF;)
    if (c == '\n') ++n;
  fclose(f);
  return n;
}

static void record(const char* what) {
  const char* calls = getenv("ORVANTA_FAKE_FRAMEWORK_CALLS");
  if (!calls) return;
  FILE* f = fopen(calls, "a");
  if (!f) return;
  const char* watch = getenv("ORVANTA_FAKE_FRAMEWORK_WATCH");
  if (watch) {
    fprintf(f, "%s %ld\n", what, lines_in(watch));
  } else {
    fprintf(f, "%s\n", what);
  }
  fclose(f);
}

void SACLockScreenImmediate(void) {
  record("SACLockScreenImmediate");
}

bool MRMediaRemoteSendCommand(int32_t command, void* options) {
  (void)options;
  char line[64];
  snprintf(line, sizeof line, "MRMediaRemoteSendCommand %d", (int)command);
  record(line);
  return getenv("ORVANTA_FAKE_MEDIA_FAILS") == NULL;
}
