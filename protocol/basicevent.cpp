/*
 * Stamps a newly made event with the system clock, split into whole seconds and milliseconds, and
 * carries its number and time through keys 103, 401 and 402 after the base level's keys.
 */
#include "basicevent.h"

#include "conversions.h"
#include "msgpackmap.h"

#include <chrono>

BasicEvent::BasicEvent()
{
    using namespace std::chrono;
    auto sinceEpoch = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    // floor division keeps the milliseconds in 0..999 for a clock before 1970 as well
    std::int64_t seconds = sinceEpoch / 1000;
    std::int64_t millis = sinceEpoch % 1000;
    // At -1 ms the division gives 0 seconds and remainder -1; this turns them into second -1 and
    // 999 ms.
    if (millis < 0) {
        millis += 1000;
        --seconds;
    }
    timeSec = seconds;
    timeMsec = static_cast<std::uint16_t>(millis);
}

void BasicEvent::packFields(MsgPackMap &map) const
{
    BasicPacket::packFields(map);
    map.put(103, unsignedObject(id));
    map.put(401, signedObject(timeSec));
    map.put(402, unsignedObject(timeMsec));
}

void BasicEvent::unpackFields(MsgPackMap &map)
{
    BasicPacket::unpackFields(map);
    id = toUInt32(map.take(103));
    timeSec = toInt64(map.take(401));
    timeMsec = toUInt16(map.take(402));
}
