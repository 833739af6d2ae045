/*
 * Writes formatted or raw diagnostic text to one stream, or drops it while showing is off. Both
 * writers look at the switch and the stream on each call, so a changed setting applies from the
 * next line.
 */
#include "diagnostics.h"

#include <cstdarg>

namespace {
std::FILE *output = nullptr; // null: standard output
bool shown = true;
} // namespace

void setDiagnosticOutput(std::FILE *out)
{
    output = out;
}

void setDiagnosticsShown(bool show)
{
    shown = show;
}

bool diagnosticsShown()
{
    return shown;
}

std::FILE *diagnosticOutput()
{
    return output ? output : stdout;
}

void diagnosticPrintf(const char *format, ...)
{
    if (!shown)
        return;
    std::va_list args;
    va_start(args, format);
    std::vfprintf(diagnosticOutput(), format, args);
    va_end(args);
}

void diagnosticWrite(const char *data, std::size_t size)
{
    if (shown)
        std::fwrite(data, 1, size, diagnosticOutput());
}
