#include "responsegeneric.h"

#include "conversions.h"
#include "msgpackmap.h"
#include "packettype.h"

ResponseGeneric::ResponseGeneric()
{
    type = GenericResponse;
}

// The BasicPacket level is skipped on purpose: a command response carries no 101 and 102.
void ResponseGeneric::packFields(MsgPackMap &map) const
{
    map.put(501, unsignedObject(value501));
    map.put(502, unsignedObject(value502));
}

void ResponseGeneric::unpackFields(MsgPackMap &map)
{
    value501 = toUInt32(map.take(501));
    value502 = toUInt32(map.take(502));
}
