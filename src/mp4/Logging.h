#pragma once

// Set once per process by the first mp4_create_file.
extern bool g_loggerReady;

// Logs the banner on the initial console logger, then makes a logger named
// "msvc_logger" (a mutex-protected standard-error sink, the stand-in for the
// debugger output) the default, and sets the UTF-8 locale.
void SetupLogging();
