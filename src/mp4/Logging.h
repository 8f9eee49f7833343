// The one-time logging set-up.
//
// From the library's load on, spdlog's default logger is a logger named
// "msvc_logger" with a mutex-protected standard-error sink (the stand-in for
// the debugger output). Until the set-up has run it hands every line to
// spdlog's initial console logger instead. The set-up only flips that choice:
// the default logger, which every log line of the library reads without a
// lock, is never replaced while threads may log, so the set-up waits for no
// call running on another thread.
#pragma once

// Unless it has run already: logs the banner on the current default logger,
// then sends the library's lines to the standard-error sink and sets the
// UTF-8 locale. A thread that arrives while another runs it waits for that
// set-up only.
void SetupLogging();
