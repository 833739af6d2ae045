#pragma once

#include "basicpacket.h"

// The base of the device's answers to commands (ResponseGeneric); it adds no field of its own.
class BasicCommand : public BasicPacket {};
