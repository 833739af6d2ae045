#pragma once

#include <cstddef>
#include <cstdio>

// The protocol's printf-style diagnostic lines ("Creating EventConnection\n", leftover keys,
// unknown types) go through this one sink: standard output unless pointed elsewhere.
// zvb-dump points it at standard error, since its records own standard output.
void setDiagnosticOutput(std::FILE *out);
std::FILE *diagnosticOutput();
// The command-line tools show them on request only (-v): a dump of a day's log would
// otherwise hold a line pair for every connection.
void setDiagnosticsShown(bool shown);
bool diagnosticsShown();
void diagnosticPrintf(const char *format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;
// Bytes as they are, NULs included.
void diagnosticWrite(const char *data, std::size_t size);
