/*
 * Throws BadCast on behalf of the field conversions and never returns.
 */
#include "errors.h"

void throwBadCast()
{
    throw BadCast();
}
