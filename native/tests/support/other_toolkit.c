/* A stand-in for another release of the on-device speech toolkit: the same
   exported names, a different version. Only the version check looks at it. */
#include <stddef.h>

#ifndef OTHER_TOOLKIT_VERSION
/* The default holds unless the build defines its own value first; SherpaOnnxGetVersionStr returns
   whichever applies. */
#define OTHER_TOOLKIT_VERSION "1.13.8"
#endif

/* Handles are plain untyped pointers here, so none of the toolkit's headers are needed. The casts
   to void keep unused parameters from raising warnings, and a caller that asks for a recognizer
   gets null. */
const void* SherpaOnnxCreateOnlineRecognizer(const void* c) { (void)c; return NULL; }
const void* SherpaOnnxCreateOnlineStream(const void* r) { (void)r; return NULL; }
void SherpaOnnxOnlineStreamAcceptWaveform(const void* s, int rate, const float* x, int n) { (void)s; (void)rate; (void)x; (void)n; }
int SherpaOnnxIsOnlineStreamReady(const void* r, const void* s) { (void)r; (void)s; return 0; }
void SherpaOnnxDecodeOnlineStream(const void* r, const void* s) { (void)r; (void)s; }
const void* SherpaOnnxGetOnlineStreamResult(const void* r, const void* s) { (void)r; (void)s; return NULL; }
void SherpaOnnxDestroyOnlineRecognizerResult(const void* r) { (void)r; }
int SherpaOnnxOnlineStreamIsEndpoint(const void* r, const void* s) { (void)r; (void)s; return 0; }
void SherpaOnnxOnlineStreamReset(const void* r, const void* s) { (void)r; (void)s; }
void SherpaOnnxOnlineStreamInputFinished(const void* s) { (void)s; }
void SherpaOnnxDestroyOnlineRecognizer(const void* r) { (void)r; }
void SherpaOnnxDestroyOnlineStream(const void* s) { (void)s; }
const char* SherpaOnnxGetVersionStr(void) { return OTHER_TOOLKIT_VERSION; }
#ifndef OTHER_TOOLKIT_INCOMPLETE
/* Building with OTHER_TOOLKIT_INCOMPLETE leaves this symbol out, so looking it up by name fails
   while the names above still resolve. */
const char* SherpaOnnxGetOnnxruntimeVersionStr(void) { return "1.0.0"; }
#endif
